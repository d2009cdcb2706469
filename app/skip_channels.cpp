#include "app/skip_channels.h"

#include <stdlib.h>

#include "ysp/core/debug.h"

int *jrn_skip_channels_keep(const int *skip, int n_skip, int channel)
{
    const int total = channel + n_skip;
    if (channel < 1 || n_skip < 0)
        return nullptr;
    char *skipped = (char *)calloc((size_t)total, 1);
    int *keep = (int *)malloc(sizeof(int) * (size_t)channel);
    if (!skipped || !keep) {
        free(skipped);
        free(keep);
        return nullptr;
    }
    for (int i = 0; i < n_skip; ++i) {
        const int c = skip[i];
        if (c < 0 || c >= total || skipped[c]) {
            ysp_debug("skip_channels invalid at %d\n", i);
            free(skipped);
            free(keep);
            return nullptr;
        }
        skipped[c] = 1;
    }
    for (int c = 0, j = 0; c < total; ++c)
        if (!skipped[c])
            keep[j++] = c;
    free(skipped);
    return keep;
}

int jrn_skip_channels_compact(short *pcm, int bytes, const int *keep, int channel, int n_skip)
{
    const int total = channel + n_skip;
    const int frames = bytes / (total * 2);
    for (int f = 0; f < frames; ++f) {
        const short *in = pcm + (size_t)f * total;
        short *out = pcm + (size_t)f * channel;
        for (int j = 0; j < channel; ++j)
            out[j] = in[keep[j]];
    }
    return frames * channel * 2;
}
