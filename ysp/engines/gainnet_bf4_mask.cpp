#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/gainnet_bf4.h"

/* The spatial stage: frame records, the per-bin speech/noise mask from the
 * angular-spectrum scores at the steering and side azimuths, the frame
 * score, and the hand-over of each decided frame to the output stage. */

namespace {

using Cfg = ysp_gainnet_bf4_cfg_t;

ysp_gainnet_bf4_fft_t *take(ysp_gainnet_bf4_t *e) { return (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&e->fft_hoard); }
void give_back(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r) { ysp_hoard_push(&e->fft_hoard, r); }

void decide(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r, float score)
{
    (void)score;
    ysp_gainnet_bf4_flush(e, r);
}

} // namespace

float ysp_gainnet_bf4_mark(const float *s, int n, int k, int fs, int fe, float *mask)
{
    *mask = 1.0f;
    for (int g = 1; g < n; ++g)
        if (s[g] >= s[0]) *mask = -1.0f;
    const float s1 = n > 1 ? s[1] : 0.0f, s2 = n > 2 ? s[2] : 0.0f;
    if (k >= fs && k <= fe && s[0] > s1 && s[0] > s2) return 2.0f * s[0] - s1 - s2;
    return 0.0f;
}

void *ysp_gainnet_bf4_fft_new(void *user)
{
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    ysp_gainnet_bf4_fft_t *r = ysp_zalloc<ysp_gainnet_bf4_fft_t>(1);
    if (!r) return NULL;
    r->fft = ysp_complex_new_p2(e->nbin, e->nmic);
    r->mask = ysp_zalloc<float>(e->nbin);
    if (!r->fft || !r->mask) {
        ysp_gainnet_bf4_fft_delete(e, r);
        return NULL;
    }
    ++e->fft_created;
    return r;
}

int ysp_gainnet_bf4_fft_delete(void *user, void *record)
{
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    ysp_gainnet_bf4_fft_t *r = (ysp_gainnet_bf4_fft_t *)record;
    ysp_complex_delete_p2(r->fft, e->nbin);
    free(r->mask);
    free(r);
    return 0;
}

int ysp_gainnet_bf4_spatial_init(ysp_gainnet_bf4_t *e)
{
    if (e->aspec->need_cov) {
        ysp_debug("the aspec estimator needs a covariance\n");
        return -1;
    }
    return 0;
}

void ysp_gainnet_bf4_spatial_clean(ysp_gainnet_bf4_t *e)
{
    /* The pool frees every record it made, queued or held. */
    if (e->fft_hoard.new_f) ysp_hoard_clean(&e->fft_hoard);
}

void ysp_gainnet_bf4_spatial_reset(ysp_gainnet_bf4_t *e)
{
    if (e->aspec) ysp_aspec_reset(e->aspec);
}

int ysp_gainnet_bf4_grid(float theta, float range, int use_line, float *az)
{
    az[0] = theta;
    if (!use_line) {
        float u = theta + 2.0f * range, l = theta - 2.0f * range;
        if (u >= 360.0f) u -= 360.0f;
        if (l < 0.0f) l += 360.0f;
        az[1] = u;
        az[2] = l;
        return 3;
    }
    if (theta == 0.0f || theta == 180.0f) {
        const float s = theta + 2.0f * range;
        az[1] = s > 180.0f ? 360.0f - s : s;
        return 2;
    }
    float u = theta + 2.0f * range, l = theta - 2.0f * range;
    bool has_u = true, has_l = true;
    if (u > 180.0f) {
        if (theta + range < 180.0f)
            u = 180.0f;
        else
            has_u = false;
    }
    if (l < 0.0f) {
        if (theta - range > 0.0f)
            l = 0.0f;
        else
            has_l = false;
    }
    int n = 1;
    if (has_u) az[n++] = u;
    if (has_l) az[n++] = l;
    if (n == 1) az[n++] = -1.0f;
    return n;
}

int ysp_gainnet_bf4_start_aspec2(ysp_aspec_t *aspec, float theta, float phi, float range)
{
    (void)phi;
    float az[3];
    const int n = ysp_gainnet_bf4_grid(theta, range, 1, az);
    for (int g = 0; g < n; ++g) ysp_aspec_start(aspec, g, az[g], 0.0f);
    aspec->ngrid = n;
    return 0;
}

void ysp_gainnet_bf4_spatial_start(ysp_gainnet_bf4_t *e)
{
    const Cfg *c = e->cfg;
    const float r = (float)c->theta_range;
    if (c->use_line) {
        ysp_gainnet_bf4_start_aspec2(e->aspec, c->theta, c->phi, r);
    } else {
        float az[3];
        const int n = ysp_gainnet_bf4_grid(c->theta, r, 0, az);
        for (int g = 0; g < n; ++g) ysp_aspec_start(e->aspec, g, az[g], 0.0f);
        e->aspec->ngrid = n;
    }
}

void ysp_gainnet_bf4_feed_bf(ysp_gainnet_bf4_t *e, ysp_complex_t **aec_fft)
{
    ysp_gainnet_bf4_fft_t *r = take(e);
    if (!r) {
        ysp_debug("no frame record\n");
        return;
    }
    ysp_complex_cpy_p2(r->fft, aec_fft, e->nbin, e->nmic);
    ysp_gainnet_bf4_flush_aspec(e, r);
    give_back(e, r);
}

void ysp_gainnet_bf4_flush_aspec(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r)
{
    const int n = e->aspec->ngrid, nmic = e->nmic;
    float score = 0.0f;
    for (int k = 1; k < e->nbin - 1; ++k) {
        const ysp_complex_t *x = r->fft[k];
        float p = 0.0f;
        for (int m = 0; m < nmic; ++m) p += x[m].a * x[m].a + x[m].b * x[m].b;
        e->scores[0] = e->scores[1] = e->scores[2] = 0.0f;
        for (int g = 0; g < n; ++g) e->scores[g] = ysp_aspec_flush_spec_k(e->aspec, r->fft, NULL, NULL, k, g, p, 0.0f);
        score += ysp_gainnet_bf4_mark(e->scores, n, k, e->cfg->specsum_fs, e->cfg->specsum_fe, &r->mask[k]);
    }
    decide(e, r, score);
}
