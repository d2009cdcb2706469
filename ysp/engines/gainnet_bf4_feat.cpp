/*
 * Reduces a spectrum to a neural suppressor's short input vector: band energies, floored logs, a
 * cosine transform and, given a ring, mixing with earlier frames. The band map and cosine table
 * must be filled first. One suppressor has a single pair of scratch arrays, so its signals are
 * processed one after the other. An echo spectrum is first capped in place at the level of the
 * spectrum it is compared with, and its features come from the capped values.
 */
#include "ysp/engines/gainnet_bf4_feat.h"

#include <math.h>
#include <string.h>

#include "ysp/bfio/bankfeat.h"
#include "ysp/engines/gainnet_bf4_aec.h"

void ysp_gainnet_bf4_xfilterbank_init(int *eband, int nb, int rate, int nbin)
{
    /* The band-feature layer builds the same map with the same rounding. */
    ysp_bankfeat_cfg_xfilterbank_init(eband, nb, rate, nbin);
}

void compute_band_energy(float *Ex, const int *eband, int nb, const ysp_complex_t *X)
{
    ysp_gainnet_band_fold(Ex, eband, nb, [X](int k) { return X[k].a * X[k].a + X[k].b * X[k].b; });
}

void ysp_gainnet_band_to_bin(float *out, const float *in, const int *eband, int nb, int nbin)
{
    // Clearing first covers the bins below eband[0] and from the last edge up, which the loop does
    // not reach. A band of width 4 between values 1 and 3 yields 1, 1.5, 2 and 2.5.
    memset(out, 0, sizeof(float) * (size_t)nbin);
    for (int b = 0; b + 1 < nb; ++b) {
        const int w = eband[b + 1] - eband[b];
        for (int j = 0; j < w; ++j) {
            const float f = (float)j / (float)w;
            out[eband[b] + j] = (1.0f - f) * in[b] + f * in[b + 1];
        }
    }
}

void ysp_gainnet_bf4_dct_init(float *table, int nb)
{
    // Together with the sqrt(2/nb) applied in ysp_gainnet_dct this makes the table's columns
    // orthonormal.
    const double half = sqrt(0.5);
    for (int i = 0; i < nb; ++i)
        for (int j = 0; j < nb; ++j) {
            double v = cos((i + 0.5) * j * M_PI / nb);
            if (j == 0)
                v *= half;
            table[i * nb + j] = (float)v;
        }
}

void ysp_gainnet_log_energy(const float *Ex, float *Ly, int nb)
{
    /* Rounding is monotonic, so the maxima of the rounded values equal the
     * rounded maxima taken in double. */
    float log_max = -2.0f, follow = -2.0f;
    for (int b = 0; b < nb; ++b) {
        // The 1e-2 keeps an empty band finite at -2. Energies 100, 0, 0, 0 give about 2, 0.5, -1
        // and -2: the floor drops by 1.5 a band until the real value lies above it.
        const float l = (float)log10((double)Ex[b] + 1e-2);
        Ly[b] = fmaxf(log_max - 7.0f, fmaxf(follow - 1.5f, l));
        log_max = fmaxf(log_max, Ly[b]);
        follow = fmaxf(follow - 1.5f, Ly[b]);
    }
}

void ysp_gainnet_dct(const float *table, int nb, const float *in, float *out)
{
    const double norm = sqrt(2.0 / nb);
    for (int i = 0; i < nb; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < nb; ++j)
            sum += in[j] * table[j * nb + i];
        out[i] = (float)(norm * sum);
    }
}

float ysp_gainnet_ceps_history(float **ring, int m, int nb, int nd, int *pos, float *F)
{
    F[0] -= 12.0f;
    if (nb > 1)
        F[1] -= 4.0f;
    const int p = *pos;
    float *c0 = ring[p];
    // Adding m before the second % is needed because % of a negative number is not positive: with
    // m = 8 and p = 0 the rows are 7 and 6.
    const float *c1 = ring[((p - 1) % m + m) % m];
    const float *c2 = ring[((p - 2) % m + m) % m];
    // Stored before F is overwritten below, so the ring keeps plain cepstra and not sums.
    memcpy(c0, F, sizeof(float) * (size_t)nb);
    *pos = p + 1 == m ? 0 : p + 1;
    for (int i = 0; i < nd; ++i) {
        F[i] = c0[i] + c1[i] + c2[i];
        F[nb + i] = c0[i] - c2[i];
        F[nb + nd + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }
    float spread = 0.0f;
    for (int i = 0; i < m; ++i) {
        // Squared distance to the nearest other row. Identical rows add nothing, so a steady
        // spectrum ends at -2.1.
        float mindist = 1e15f;
        for (int j = 0; j < m; ++j) {
            if (j == i)
                continue;
            float d = 0.0f;
            for (int k = 0; k < nb; ++k) {
                const float t = ring[i][k] - ring[j][k];
                d += t * t;
            }
            if (d < mindist)
                mindist = d;
        }
        spread += mindist;
    }
    return (float)((double)(spread / (float)m) - 2.1);
}

void ysp_gainnet_bf4_frame_features(const ysp_gainnet_bf4_feat_t *f, const ysp_complex_t *S, int *pos,
                                    float *F)
{
    const int nb = f->nb, nd = f->nd;
    if (nb < 1)
        return;
    compute_band_energy(f->Ex, f->eband, nb, S);
    ysp_gainnet_log_energy(f->Ex, f->Ly, nb);
    ysp_gainnet_dct(f->dct_table, nb, f->Ly, F);
    if (!f->ring)
        return;
    F[nb + 2 * nd] = ysp_gainnet_ceps_history(f->ring, f->ceps_mem, nb, nd, pos, F);
}

ysp_gainnet_bf4_feat_t ysp_gainnet_bf4_aec_feat(const ysp_gainnet_bf4_aec_t *a, float **ring)
{
    const ysp_gainnet_bf4_cfg_t *c = a->cfg;
    return ysp_gainnet_bf4_feat_t{a->eband, c->nb_bands, c->nb_delta_ceps, a->dct_table, a->Ex,
                                  a->Ly,    ring,        c->ceps_mem};
}

void ysp_gainnet_bf4_limit_echo(const ysp_complex_t *X, ysp_complex_t *Y, float *e, int nbin)
{
    for (int k = 0; k < nbin; ++k) {
        const float px = X[k].a * X[k].a + X[k].b * X[k].b;
        const float py = Y[k].a * Y[k].a + Y[k].b * Y[k].b;
        /* conj(X) Y */
        const float re = X[k].a * Y[k].a + X[k].b * Y[k].b;
        const float im = X[k].a * Y[k].b - X[k].b * Y[k].a;
        const float c = re * re + im * im;
        // As |conj(X) Y|^2 equals px py, r is about min(1, px/py). With |X| = 1 and |Y| = 2 it is
        // 4/16, so e becomes 1 and Y is halved; the 1e-9 avoids 0/0 in a silent bin.
        const float r = (float)(c / ((double)(fmaxf(px, py) * py) + 1e-9));
        e[k] = py * r;
        const float g = sqrtf(r);
        Y[k].a *= g;
        Y[k].b *= g;
    }
}

void compute_frame_gaec_features2(ysp_gainnet_bf4_aec_t *a, float *out, ysp_complex_t *X, ysp_complex_t *Y)
{
    float e[YSP_GAINNET_BF4_MAX_NBIN];
    ysp_gainnet_bf4_limit_echo(X, Y, e,
                               a->nbin < YSP_GAINNET_BF4_MAX_NBIN ? a->nbin : YSP_GAINNET_BF4_MAX_NBIN);
    if (a->prejmmse)
        ysp_jmmse_flush_mask(a->prejmmse, X, e);
    const ysp_gainnet_bf4_feat_t f = ysp_gainnet_bf4_aec_feat(a, a->cepstral_mem2);
    ysp_gainnet_bf4_frame_features(&f, Y, &a->memid2, out);
}
