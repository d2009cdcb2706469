#ifndef APP_SKIP_CHANNELS_H
#define APP_SKIP_CHANNELS_H

/* Dropping capture channels before an engine: the adapters' shared frame
 * compaction. */

/* A new array (free()) holding, per engine channel, its index in a captured
 * frame of channel + n_skip samples; null after a message when the skip
 * list repeats an entry or names one outside the frame, which would
 * misalign every frame, or when memory runs out. */
int *jrn_skip_channels_keep(const int *skip, int n_skip, int channel);

/* Keeps, frame by frame and in order, the engine's channels of the whole
 * frames in bytes; returns the compacted length in bytes. Writing never
 * overtakes reading, so it works in place. */
int jrn_skip_channels_compact(short *pcm, int bytes, const int *keep, int channel, int n_skip);

#endif
