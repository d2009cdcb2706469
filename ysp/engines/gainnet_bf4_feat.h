#ifndef YSP_ENGINES_GAINNET_BF4_FEAT_H
#define YSP_ENGINES_GAINNET_BF4_FEAT_H
#include "ysp/core/complex.h"

/* Band features of the gain-net engines' neural suppressors: a Bark band
 * map, triangular band energies, the cepstrum of the floored log energies
 * and, with a history ring, its sums, differences and variability. The
 * rounding of every step is part of the features the models were trained
 * on. */

/* First bin of each of nb Bark bands over nbin bins up to rate/2; -1 for a
 * band no bin falls into, eband[nb - 1] = nbin - 1. */
void ysp_gainnet_bf4_xfilterbank_init(int *eband, int nb, int rate, int nbin);

/* Triangular band sums of value(k) into E[nb]: bin eband[b] + j of a band
 * of width n adds (1 - j/n) to band b and j/n to band b + 1; the outer
 * bands doubled. Only bins eband[0] ... eband[nb - 1] - 1 are read; a band
 * whose next edge is not above its own adds nothing. */
template <class V> void ysp_gainnet_band_fold(float *E, const int *eband, int nb, V value)
{
    if (nb < 1)
        return;
    for (int b = 0; b < nb; ++b)
        E[b] = 0.0f;
    for (int b = 0; b + 1 < nb; ++b) {
        const int n = eband[b + 1] - eband[b];
        if (n <= 0)
            continue;
        const float step = 1.0f / (float)n;
        for (int j = 0; j < n; ++j) {
            const float frac = (float)j * step;
            const float p = value(eband[b] + j);
            E[b] += (1.0f - frac) * p;
            E[b + 1] += frac * p;
        }
    }
    E[0] *= 2.0f;
    E[nb - 1] *= 2.0f;
}

/* Band values spread to bins: out[eband[b] + j] = (1 - j/n) in[b] + (j/n)
 * in[b + 1] for a band of width n; every other bin of the nbin, from
 * eband[nb - 1] on included, is 0. */
void ysp_gainnet_band_to_bin(float *out, const float *in, const int *eband, int nb, int nbin);

/* Triangular band energies |X[k]|^2 into Ex[nb] (ysp_gainnet_band_fold). */
void compute_band_energy(float *Ex, const int *eband, int nb, const ysp_complex_t *X);

/* table[i * nb + j] = cos((i + 0.5) j pi / nb), column 0 times sqrt(0.5). */
void ysp_gainnet_bf4_dct_init(float *table, int nb);

/* What the features of one signal are computed with. ring is null without
 * cepstral history; otherwise ceps_mem rows of nb floats. */
typedef struct {
    const int *eband;
    int nb;
    int nd; /* coefficients with differences */
    const float *dct_table;
    float *Ex; /* scratch, nb */
    float *Ly; /* scratch, nb */
    float **ring;
    int ceps_mem;
} ysp_gainnet_bf4_feat_t;

/* Floored log10 band energies: the floor follows the spectrum downward, at
 * most 1.5 per band and never more than 7 below the loudest band so far. */
void ysp_gainnet_log_energy(const float *Ex, float *Ly, int nb);

/* out[i] = sqrt(2/nb) sum_j in[j] table[j * nb + i]: the sum in single, the
 * scale in double precision. */
void ysp_gainnet_dct(const float *table, int nb, const float *in, float *out);

/* The cepstrum F[0 .. nb - 1] (offsets -12 and -4 applied here) enters ring
 * row *pos, which advances; F[i], F[nb + i] and F[nb + nd + i] become the
 * sum, first and second difference over the last three rows (i < nd).
 * Returns the spectral variability / ceps_mem - 2.1. */
float ysp_gainnet_ceps_history(float **ring, int ceps_mem, int nb, int nd, int *pos, float *F);

/* The features of spectrum S into F: nb cepstral values, and with a ring
 * nd sums, nd first and nd second differences and the variability (nb +
 * 2 nd + 1 values). *pos is the ring row written next; it advances. */
void ysp_gainnet_bf4_frame_features(const ysp_gainnet_bf4_feat_t *f, const ysp_complex_t *S, int *pos,
                                    float *F);

#endif
