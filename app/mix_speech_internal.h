#ifndef APP_MIX_SPEECH_INTERNAL_H
#define APP_MIX_SPEECH_INTERNAL_H

/* For tests only: the daemon never calls these. The limiter scale is one
 * value for the whole process and is otherwise never reset. */
float ysp_mix_speech_limiter(void);
void ysp_mix_speech_limiter_reset(void);

#endif
