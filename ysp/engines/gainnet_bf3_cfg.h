#ifndef YSP_ENGINES_GAINNET_BF3_CFG_H
#define YSP_ENGINES_GAINNET_BF3_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet4_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Settings of the gain-net bf3 engine: framing, the two neural models
 * (denoise: gainnet7, gainnet2 or gainnet4; AGC: gainnet), the gain maps,
 * the silence gate, the beam output's frequency limits and the optional
 * stages, with the configurations of the blocks it embeds. Loaded once
 * from a text file or a resource pack; engines only read it. A field's
 * comment gives its unit in brackets; "[Hz -> bin]" marks a key read in Hz
 * that the update turns into an FFT bin index in place. The comments and
 * the defaults of the init make docs/keys.md (keysdoc). */
typedef struct {
    ysp_main_cfg_t *main_cfg;         /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg;         /* not a key: the pack loader that owns the record, or null */
    int wins;                         /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;                         /* [Hz] sample rate, used for the Hz-to-bin conversions */
    ysp_covm_cfg_t covm;              /* covariance estimator */
    ysp_bf_cfg_t bf;                  /* beamformer settings and microphone geometry */
    ysp_jmmse_cfg_t jmmse;            /* noise suppressor, with use_jmmse */
    ysp_bankfeat_cfg_t bankfeat;      /* band features; nb_bands and nb_features size the neural
                                       * stage */
    float micenr_thresh;              /* [power] silence gate: beam-output energy threshold */
    int micenr_cnt;                   /* [hops] silence gate: quiet hops before the silent flag is set */
    const char *mdl_fn;               /* denoise model: file (text path) or pack item (pack path) */
    ysp_gainnet7_cfg_t *gainnet7_cfg; /* derived: the gainnet7 denoise model */
    ysp_gainnet2_cfg_t *gainnet2_cfg; /* derived: the gainnet2 denoise model, with use_gainnet2 */
    ysp_gainnet4_cfg_t *gainnet4_cfg; /* derived: the gainnet4 denoise model, with use_gainnet4 */
    int xv_len;                       /* [floats] length of the x-vector input of the gainnet4 model */
    ysp_maskssl_cfg_t maskssl;        /* first mask localiser, with use_maskssl */
    ysp_maskssl2_cfg_t maskssl2;      /* second mask localiser, with use_maskssl2 */
    int channel;                      /* interleaved input channels, all microphones */
    float g_min;                      /* lower clamp of the denoise band gains before the sigmoid map */
    float g_max;                      /* upper clamp of the denoise band gains before the sigmoid map */
    float g2_min;                     /* lower clamp of the AGC band outputs before their map */
    float g2_max;                     /* upper clamp of the AGC band outputs before their map */
    float g_minthresh;                /* bin gains at or below it count as zero in the AGC ratio */
    float g_a;                        /* slope of the denoise sigmoid map */
    float g_b;                        /* offset of the denoise sigmoid map */
    float agc_a;                      /* slope of the AGC map */
    float agc_b;                      /* offset of the AGC map */
    float agce_thresh;                /* [power] the AGC gains apply only above this summed band energy of the
                                       * beam output */
    const char *agcmdl_fn;            /* AGC model (gainnet), optional: file or pack item */
    ysp_gainnet_cfg_t *agc_gainnet_cfg; /* derived: the AGC model loaded from agcmdl_fn */
    float ralpha;                       /* release factor of the band-gain smoothing */
    float theta;                        /* [degrees] read and stored; no stage of this engine uses it */
    float phi;                          /* [degrees] read and stored; no stage of this engine uses it */
    int pframe_fs;                      /* [Hz -> bin] converted; no stage uses it */
    int pframe_fe;                      /* [Hz -> bin] converted; no stage uses it */
    float pframe_thresh;                /* read and stored; no stage uses it */
    float pframe_alpha;                 /* read and stored; no stage uses it */
    int clip_s;             /* [Hz -> bin] beam-output bins 1 .. clip_s are zeroed; the first beamformed bin
                             * is clip_s + 1 */
    int clip_e;             /* [Hz -> bin] beam-output bins from clip_e up are zeroed */
    int save_s;             /* [Hz -> bin] beam-output bins save_s .. nbin-2 take the first channel's
                             * spectrum */
    ysp_equalizer_cfg_t eq; /* output equalizer, with use_eq */
    float gbias;            /* bias added to the bin gains when positive */
    int featm_lm;           /* [frames] feature history of a gainnet2 model; kept only above 2 */
    float ptpr_thresh;      /* read and stored; no stage uses it */
    float papr_thresh;      /* read and stored; no stage uses it */
    float pnpr_thresh;      /* read and stored; no stage uses it */
    int LM;                 /* read and stored; no stage uses it */
    int LD;                 /* read and stored; no stage uses it */
    float howllms_palpha;   /* read and stored; no stage uses it */
    float howllms_mufb;     /* read and stored; no stage uses it */
    int howl_cnt;           /* read as a real number and truncated; no stage uses it */
    int howl_lf;            /* read as a real number and truncated; no stage uses it */
    unsigned int from_pack : 1;          /* not a key: the models came from a pack and are freed with the
                                          * pack deleters */
    unsigned int use_fixtheta : 1;       /* no covariance estimator; the beamformer's current weights
                                          * on the mask-weighted input */
    unsigned int use_jmmse : 1;          /* a noise suppressor processes the first channel's spectrum and
                                          * limits the bin gains */
    unsigned int use_eq : 1;             /* output equalizer after synthesis */
    unsigned int use_maskssl : 1;        /* localisation with the first mask localiser */
    unsigned int use_maskssl2 : 1;       /* localisation with the second mask localiser (not with
                                          * use_maskssl) */
    unsigned int use_gainnet2 : 1;       /* the denoise model is a gainnet2 model */
    unsigned int use_gainnet4 : 1;       /* the denoise model is a gainnet4 model */
    unsigned int use_fftsbf : 1;         /* the beamformer filters the mask-weighted spectra instead of
                                          * the raw ones */
    unsigned int use_xvector : 1;        /* an x-vector input of xv_len floats for the gainnet4 model */
    unsigned int use_gsigmoid : 1;       /* denoise band gains pass the inverse-sigmoid map */
    unsigned int use_agcmean : 1;        /* one mean AGC gain for all bins instead of per-bin gains */
    unsigned int use_howl_detection : 1; /* read and stored; no stage depends on it */
} ysp_gainnet_bf3_cfg_t;

int ysp_gainnet_bf3_cfg_init(ysp_gainnet_bf3_cfg_t *cfg);
int ysp_gainnet_bf3_cfg_clean(ysp_gainnet_bf3_cfg_t *cfg);
/* The keys, then the sections "bankfeat", "bf", "covm", "jmmse", "eq",
 * "maskssl", "maskssl2"; the first failure is returned. The suppressor's
 * step and the localisers' wins follow the engine's wins, section or not. */
int ysp_gainnet_bf3_cfg_update_local(ysp_gainnet_bf3_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the models from files, then derives the blocks' settings and the
 * bins of the Hz limits. */
int ysp_gainnet_bf3_cfg_update(ysp_gainnet_bf3_cfg_t *cfg);
/* The same with the models taken from the pack the loader holds. */
int ysp_gainnet_bf3_cfg_update2(ysp_gainnet_bf3_cfg_t *cfg, ysp_source_loader_t *loader);

/* From a configuration file; null on failure. */
ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new(const char *path);
int ysp_gainnet_bf3_cfg_delete(ysp_gainnet_bf3_cfg_t *cfg);
/* From a resource pack whose "./cfg" item holds the text; null on failure. */
ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new_bin(const char *path);
int ysp_gainnet_bf3_cfg_delete_bin(ysp_gainnet_bf3_cfg_t *cfg);

#endif
