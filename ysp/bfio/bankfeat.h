#ifndef YSP_BFIO_BANKFEAT_H
#define YSP_BFIO_BANKFEAT_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Band features of one spectrum stream: triangular band energies on a
 * Bark-like scale, the orthonormal DCT of their floored logarithm, and with
 * use_ceps the sums and deltas over the last three frames plus the spread of
 * the recent cepstra. The same bands carry gains back onto the bins. */

/* Largest band count: the log energies of a frame live on the stack. */
#define YSP_BANKFEAT_MAX_BANDS 256

/* Bit of ysp_bankfeat_t.flags: the last frame was near silent. */
#define YSP_BANKFEAT_SILENCE 1

typedef struct {
    int rate;
    int wins;          /* the spectrum has wins/2 + 1 bins */
    int nb_bands;      /* N */
    int ceps_mem;      /* frames of cepstrum history */
    int nb_delta_ceps; /* D */
    int *eband;        /* N first bins of the bands, set by the update */
    int nb_features;   /* set by the update */
    unsigned use_ceps : 1;
} ysp_bankfeat_cfg_t;

typedef struct {
    ysp_bankfeat_cfg_t *cfg;
    float *Ex;       /* N band energies of the last frame */
    float *dct;      /* N x N; row = input band, column = coefficient */
    float **ceps;    /* ceps_mem x N cepstrum history; null without use_ceps */
    int ceps_idx;    /* the row the next cepstrum goes into */
    float *features; /* nb_features */
    unsigned flags;
} ysp_bankfeat_t;

int ysp_bankfeat_cfg_init(ysp_bankfeat_cfg_t *cfg);
int ysp_bankfeat_cfg_clean(ysp_bankfeat_cfg_t *cfg);
/* Reads "rate", "wins", "nb_bands", "ceps_mem", "nb_delta_ceps" and
 * "use_ceps". */
int ysp_bankfeat_cfg_update_local(ysp_bankfeat_cfg_t *cfg, ysp_local_cfg_t *section);
/* Builds eband and nb_features. -1 with a diagnostic when a size is out of
 * range (N outside 1..256, ceps_mem < 2, D outside 0..N, rate < 2,
 * wins outside 2..2^25) or when some band would own no bin. */
int ysp_bankfeat_cfg_update(ysp_bankfeat_cfg_t *cfg);
/* Band edges for nbins bins from 0 to rate/2. Entries whose band no bin
 * falls into stay -1; the last one is always nbins - 1. */
void ysp_bankfeat_cfg_xfilterbank_init(int *eband, int nb_bands, int rate, int nbins);

/* Null with a diagnostic when cfg has no valid band table (not updated) or an
 * allocation fails. */
ysp_bankfeat_t *ysp_bankfeat_new(ysp_bankfeat_cfg_t *cfg);
void ysp_bankfeat_delete(ysp_bankfeat_t *bf);
void ysp_bankfeat_reset(ysp_bankfeat_t *bf);
/* E: N band energies of X (wins/2 + 1 bins). Bins from eband[N-1] up do not
 * count. */
void ysp_bankfeat_compute_band_energy(ysp_bankfeat_t *bf, float *E, const ysp_complex_t *X);
/* g_bins: nbins gains interpolated between the N band gains; bins from
 * eband[N-1] up get 0. */
void ysp_bankfeat_interp_band_gain(ysp_bankfeat_t *bf, int nbins, float *g_bins, const float *band_gains);
/* Band energies of X into Ex, then features and the silence flag. */
void ysp_bankfeat_flush_frame_features(ysp_bankfeat_t *bf, const ysp_complex_t *X);

#endif
