#ifndef YSP_ENGINES_GAINNET_BF6_CFG_H
#define YSP_ENGINES_GAINNET_BF6_CFG_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/masknet_cfg.h"
#include "ysp/ssl/aspec.h"

/* Settings of the gain-net bf6 engine: framing, the mask network's feature
 * sizes and model, the target sector and direction scan, the least-squares
 * beam design, the output's frequency limits, and four embedded block
 * configurations. Loading checks nothing the engine indexes with; the
 * engine's creation does.
 *
 * Read and stored, used by no operation: micnenr, agc_a, agc_b, the
 * specsum bins, use_premask, use_nbands.
 *
 * A field's comment gives its unit in brackets; "[Hz -> bin]" marks a key
 * read in Hz that the update turns into an FFT bin index in place. The
 * comments and the defaults of the init make docs/keys.md (keysdoc). */
typedef struct {
    ysp_main_cfg_t *main_cfg;         /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg;         /* not a key: the pack loader that owns the record, or null */
    int wins;                         /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;                         /* [Hz] sample rate */
    int nb_bands;                     /* bands of the mask-network features */
    int ceps_mem;                     /* [frames] cepstral history per feature stream */
    int nb_delta_ceps;                /* cepstral delta features */
    int nb_features;                  /* derived: features per stream, nb_bands + 2 nb_delta_ceps + 1 with
                                       * use_ceps, else nb_bands */
    int feat_len;                     /* derived: mask-network input length, nb_bands + 2 nb_features */
    float micnenr;                    /* read and stored; no operation uses it */
    const char *mdl_fn;               /* mask model: file or pack item */
    ysp_gainnet2_cfg_t *gainnet2_cfg; /* derived: the gainnet2 model loaded from mdl_fn, without
                                       * use_masknet */
    ysp_masknet_cfg_t *masknet_cfg;   /* derived: the mask-net model loaded from mdl_fn, with
                                       * use_masknet */
    float agc_a;                      /* read and stored; no operation uses it */
    float agc_b;                      /* read and stored; no operation uses it */
    int channel;                      /* input channels, all microphones */
    ysp_aspec_cfg_t aspec;            /* angular-spectrum estimator */
    ysp_covm_cfg_t covm;              /* covariance estimator */
    ysp_bf_cfg_t bf;               /* beamformer and microphone geometry; the beam design reads its speed of
                                    * sound and positions */
    int thstep;                    /* [degrees] step of the direction grid */
    int theta_range;               /* [degrees] half width of the target sector around the start direction */
    int lf;                        /* [bins] half width of the frequency smoothing of the covariance scan */
    float ls_eye;                  /* diagonal loading of the least-squares beam design */
    int specsum_fs;                /* [Hz -> bin] converted; no operation uses it */
    int specsum_fe;                /* [Hz -> bin] converted; no operation uses it */
    int clip_s;                    /* [Hz -> bin] output bins 1 .. clip_s are zeroed */
    int clip_e;                    /* [Hz -> bin] output bins clip_e .. nbin-2 are zeroed */
    ysp_jmmse_cfg_t jmmse;         /* noise suppressor, with use_jmmse; step set to wins/2 at update */
    unsigned int use_line : 1;     /* linear array: directions 0 .. 180 degrees instead of 0 .. 359 */
    unsigned int from_pack : 1;    /* not a key: models came from a pack and are freed with the
                                    * pack deleters */
    unsigned int use_preemph : 1;  /* input DC removal and pre-emphasis, output de-emphasis */
    unsigned int use_ceps : 1;     /* cepstral features in each stream (sizes nb_features) */
    unsigned int use_spec2 : 1;    /* third feature block from the masked spectrum instead of the
                                    * mask itself */
    unsigned int use_jmmse : 1;    /* noise suppressor */
    unsigned int use_premask : 1;  /* read and stored; no operation uses it */
    unsigned int use_specmean : 1; /* the direction scan compares mean scores instead of sums */
    unsigned int use_nbands : 1;   /* read and stored; no operation uses it */
    unsigned int use_masknet : 1;  /* the model is a mask net instead of a gainnet2 */
    unsigned int use_lsbf : 1;     /* least-squares beam design instead of plain steering vectors */
} ysp_gainnet_bf6_cfg_t;

int ysp_gainnet_bf6_cfg_init(ysp_gainnet_bf6_cfg_t *cfg);
int ysp_gainnet_bf6_cfg_clean(ysp_gainnet_bf6_cfg_t *cfg);
/* 0, the first error of the "aspec" or "covm" section, or the result of
 * the "jmmse" section; a "bf" section that is not read in full is ignored
 * with a diagnostic. */
int ysp_gainnet_bf6_cfg_update_local(ysp_gainnet_bf6_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives the feature sizes and bins, loads the model from the file mdl_fn
 * and updates the embedded configurations. */
int ysp_gainnet_bf6_cfg_update(ysp_gainnet_bf6_cfg_t *cfg);
/* The same with the model taken from the pack behind loader. */
int ysp_gainnet_bf6_cfg_update2(ysp_gainnet_bf6_cfg_t *cfg, ysp_source_loader_t *loader);

ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new(const char *path);
int ysp_gainnet_bf6_cfg_delete(ysp_gainnet_bf6_cfg_t *cfg);
/* The text is the pack's item "./cfg". */
ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new_bin(const char *path);
int ysp_gainnet_bf6_cfg_delete_bin(ysp_gainnet_bf6_cfg_t *cfg);

#endif
