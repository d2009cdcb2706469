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

/* Triangular band energies of X into Ex[nb]; the outer bands doubled. Only
 * bins eband[0] ... eband[nb - 1] - 1 are read; a band whose next edge is
 * not above its own adds nothing. */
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

/* The features of spectrum S into F: nb cepstral values, and with a ring
 * nd sums, nd first and nd second differences and the variability (nb +
 * 2 nd + 1 values). *pos is the ring row written next; it advances. */
void ysp_gainnet_bf4_frame_features(const ysp_gainnet_bf4_feat_t *f, const ysp_complex_t *S, int *pos, float *F);

#endif
