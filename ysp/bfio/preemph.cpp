/*
 * Filters float blocks in place; the caller carries the filter memory between calls, so a signal
 * may be split anywhere.
 */
#include "ysp/bfio/preemph.h"

void ysp_preemph_dc(float *samples, float *state, int n)
{
    for (int i = 0; i < n; ++i) {
        float x = samples[i];
        float s = x + state[0];
        // For a constant x the input terms cancel (x - 2x + x), leaving s = 0.9994492 s, so the
        // output decays to 0.
        float y = 0.982f * s;
        state[0] = 2.0f * (y - x) + state[1];
        state[1] = x - 0.9645508f * s;
        samples[i] = y;
    }
}

float ysp_preemph_asis(float *samples, int n, float mem)
{
    for (int i = 0; i < n; ++i) {
        float x = samples[i];
        samples[i] = x - 0.9f * mem;
        mem = x;
    }
    return mem;
}

float ysp_preemph_asis2(float *samples, int n, float mem)
{
    for (int i = 0; i < n; ++i) {
        mem = samples[i] + 0.9f * mem;
        samples[i] = mem;
    }
    return mem;
}
