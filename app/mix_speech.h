#ifndef APP_MIX_SPEECH_H
#define APP_MIX_SPEECH_H
#include "ysp/core/main_cfg.h"
#include "ysp/core/strbuf.h"

/* Mixes chosen microphone channels into one 16-bit stream. Each channel's
 * gain drifts toward its target scale while the first channel carries
 * speech and back toward 1.0 while it is quiet; a limiter with slow
 * recovery keeps the sum in range. Output comes in blocks of wins / 2. */

/* Mixed channels at most; and the largest window, whose half is allocated
 * at creation (2^20 samples, over a minute of audio per output block). */
enum { YSP_MIX_SPEECH_MAX_CHANNEL = 32, YSP_MIX_SPEECH_MAX_WINS = 1 << 20 };

typedef struct {
    int wins;    /* the output block is wins / 2 samples */
    int channel; /* samples per input frame and mixed buffers */
    int rate;    /* informational */
    int max_1;   /* hard clamps of an output sample */
    int min_1;
    int max_2; /* levels past which the limiter scale drops */
    int min_2;
    int f_win;           /* limiter recovery constant, in samples */
    int mix_type;        /* 0 mixes; anything else skips the mixing step */
    int scale_cnt;       /* half windows for a gain to travel from 1.0 to its scale */
    float micenr_thresh; /* speech threshold on the first channel's variance */
    int micenr_cnt;      /* quiet half windows before the mixer counts as silent */
    int *mic_channel;    /* input channel of each mixed buffer */
    int n_mic_channel;
    float *mic_scale;  /* channel target gains, mean 1 */
    float *scale_step; /* channel steps |mic_scale - 1| / scale_cnt */
    float n_mic_scale; /* number of mic_scale entries given */
    ysp_main_cfg_t *main_cfg;
    ysp_mbin_cfg_t *mbin_cfg;
    /* The mic_scale entries as read, so that the targets can be rebuilt when
     * the channel count is raised afterwards. */
    float *scale_given;
} ysp_mix_speech_cfg_t;

typedef void (*ysp_mix_speech_notify_f)(void *user, short *pcm, int n);

typedef struct {
    ysp_mix_speech_cfg_t *cfg;
    ysp_strbuf_t **fifo; /* one sample queue per channel */
    short *mix_out;      /* wins / 2 samples */
    float *gain;
    int sil_count;
    unsigned int is_sil : 1;
    void *notify_ths;
    ysp_mix_speech_notify_f notify;
} ysp_mix_speech_t;

int ysp_mix_speech_cfg_init(ysp_mix_speech_cfg_t *cfg);
int ysp_mix_speech_cfg_clean(ysp_mix_speech_cfg_t *cfg);
/* Reads the keys; a number no int holds, a channel count outside 0..32, a
 * scale_cnt below 1 or a negative micenr_cnt is refused (-1 after
 * "invalid <key>=<text>"). */
int ysp_mix_speech_cfg_update_local(ysp_mix_speech_cfg_t *cfg, ysp_local_cfg_t *section);
/* Raises channel to the number of mic_channel entries and builds the
 * targets and steps for it. */
int ysp_mix_speech_cfg_update(ysp_mix_speech_cfg_t *cfg);
int ysp_mix_speech_cfg_update2(ysp_mix_speech_cfg_t *cfg, ysp_source_loader_t *loader);

ysp_mix_speech_cfg_t *ysp_mix_speech_cfg_new(const char *path);
int ysp_mix_speech_cfg_delete(ysp_mix_speech_cfg_t *cfg);
/* From the pack item "./cfg". */
ysp_mix_speech_cfg_t *ysp_mix_speech_cfg_new_bin(const char *pack);
int ysp_mix_speech_cfg_delete_bin(ysp_mix_speech_cfg_t *cfg);

/* n channels mixed in order 0..n-1, the first with target s before
 * normalisation, the others 1.0. n outside 1..32 is refused (-1). */
int ysp_mix_speech_cfg_set_channel(ysp_mix_speech_cfg_t *cfg, int n, float s);

/* Null (with a message naming the field) for a configuration that would
 * index outside its buffers or divide by zero. */
ysp_mix_speech_t *ysp_mix_speech_new(ysp_mix_speech_cfg_t *cfg);
int ysp_mix_speech_delete(ysp_mix_speech_t *mix);
int ysp_mix_speech_start(ysp_mix_speech_t *mix);
int ysp_mix_speech_set_notify(ysp_mix_speech_t *mix, void *user, ysp_mix_speech_notify_f fn);
/* Interleaved frames of channel samples; the callback runs once per whole
 * half window held. is_end is not used: a partial block stays buffered. */
int ysp_mix_speech_feed(ysp_mix_speech_t *mix, const short *data, int frames, int is_end);

#endif
