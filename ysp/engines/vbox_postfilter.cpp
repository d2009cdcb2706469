#include "ysp/engines/vbox_postfilter.h"

#include <string.h>

void ysp_vbox_mask_smooth(float *hist, int n, int nbin, float *mu, const float *g, int s, int e, float ta,
                          float fa)
{
    if (n < 1 || nbin < 1)
        return;
    memmove(hist, hist + nbin, sizeof(float) * (size_t)(n - 1) * nbin);
    memcpy(hist + (size_t)(n - 1) * nbin, g, sizeof(float) * (size_t)nbin);
    memcpy(mu, g, sizeof(float) * (size_t)nbin);
    /* Band edges come from Hz and may lie past the last bin. An empty time
     * band leaves the frequency step's edge where it is. */
    e = e < 0 ? 0 : (e > nbin ? nbin : e);
    s = s < 0 ? 0 : s;
    for (int k = s; k < e; ++k) {
        int best = 0;
        float top = hist[k];
        for (int r = 1; r < n; ++r) {
            const float v = hist[(size_t)r * nbin + k];
            if (v >= top) {
                top = v;
                best = r;
            }
        }
        if (best != n - 1)
            mu[k] = (1.0f - ta) * g[k] + ta * top;
    }
    /* Each bin is read before it is written, so the maximum runs over the
     * values the time step left. */
    float top = mu[0];
    for (int k = 1; k < e; ++k)
        if (mu[k] > top)
            top = mu[k];
    for (int k = e; k < nbin; ++k) {
        if (mu[k] > top)
            top = mu[k];
        else
            mu[k] = (1.0f - fa) * g[k] + fa * top;
    }
}
