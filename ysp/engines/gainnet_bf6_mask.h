#ifndef YSP_ENGINES_GAINNET_BF6_MASK_H
#define YSP_ENGINES_GAINNET_BF6_MASK_H
#include "ysp/core/complex.h"
#include "ysp/engines/gainnet_bf6.h"
#include "ysp/engines/gainnet_bf6_cfg.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/masknet.h"

/* The mask networks of the gain-net bf6 engine. After the direction scan,
 * one block rewrites the engine's mask of bins 1 ... nbin - 2 from a
 * network's output, optionally capped by the suppressor's gains:
 * - the gain-mask block describes a frame by the band features of the
 *   fixed beam and of the first channel and by the band-folded spatial
 *   mask, and spreads the network's nb band gains back to bins;
 * - the per-bin block feeds per-bin log magnitudes of the first channel
 *   and of the fixed beam with the mask, and takes nbin - 2 values back.
 * The network's output width chooses the block when the engine is made. */

struct ysp_gainnet_bf6_mask {
    ysp_gainnet_bf6_cfg_t *cfg; /* not owned */
    int nbin;
    int *eband;           /* nb: first bin of each band */
    float *Ex;            /* nb: band energies of the first channel */
    float *dct_table;     /* nb x nb */
    float **cepstral_mem; /* ceps_mem x nb, with use_ceps */
    int memid;
    float *Ex_beam;
    float **cepstral_mem_beam;
    int memid_beam;
    float *band_gain; /* nb: the network's last output */
    float *bin_mask;  /* nbin */
    float *Ly;        /* nb, scratch */
    float *feat;      /* feat_len */
    ysp_gainnet2_t *gainnet2;
    ysp_masknet_t *masknet;
    unsigned int silent : 1;
    float *Em;         /* nb: band energies of the masked spectrum (use_spec2) */
    ysp_complex_t *Xm; /* nbin: the masked spectrum (use_spec2) */
};

struct ysp_gainnet_bf6_mask2 {
    int nbin;
    float *bin_out; /* nbin - 2: the network's last output */
    float *feat;    /* 3 (nbin - 2) */
    int feat_len;
    ysp_gainnet2_t *gainnet2;
    ysp_masknet_t *masknet;
};

/* The arrays, the band map, the DCT table, both cepstral rings with
 * use_ceps, and the configuration's network with its output delivered into
 * band_gain. -1 with a diagnostic (what was built stays for clean) for
 * nb_bands < 2, a band without bins, ceps_mem < 2 with use_ceps,
 * nb_delta_ceps outside 0 ... nb_bands, no model, or a network whose input
 * is not feat_len values or whose output is not nb_bands values. */
int ysp_gainnet_bf6_mask_init(ysp_gainnet_bf6_mask_t *m, ysp_gainnet_bf6_cfg_t *cfg, int nbin);
int ysp_gainnet_bf6_mask_clean(ysp_gainnet_bf6_mask_t *m);
/* Zeroes the rings, positions and band gains and resets the network. */
int ysp_gainnet_bf6_mask_reset(ysp_gainnet_bf6_mask_t *m);
/* feat_len = 3 (nbin - 2); the network's output goes to bin_out. -1 with a
 * diagnostic for no model, or a network whose input is not feat_len values
 * or whose output is not nbin - 2 values. */
int ysp_gainnet_bf6_mask2_init(ysp_gainnet_bf6_mask2_t *m, ysp_gainnet_bf6_cfg_t *cfg, int nbin);
int ysp_gainnet_bf6_mask2_clean(ysp_gainnet_bf6_mask2_t *m);
int ysp_gainnet_bf6_mask2_reset(ysp_gainnet_bf6_mask2_t *m);

/* The values per frame the configuration's network gives; -1 without one.
 * A mask net's first convolution takes width values per row. */
int ysp_gainnet_bf6_model_out_width(ysp_gainnet_bf6_cfg_t *cfg, int width);

/* One frame: fft the engine's channel-major spectra, mask its mask. */
void ysp_gainnet_bf6_mask_feed(ysp_gainnet_bf6_t *e, ysp_complex_t **fft, float *mask);
void ysp_gainnet_bf6_mask2_feed(ysp_gainnet_bf6_t *e, ysp_complex_t **fft, float *mask);

#endif
