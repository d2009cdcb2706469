#ifndef YSP_ENGINES_VBOXEBF4_CFG_H
#define YSP_ENGINES_VBOXEBF4_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/nnet/gainnet6_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

/* Configuration of the small voice engine, from a text file or a resource
 * pack. Each field is named by the key that sets it. The owner may overwrite
 * fields after loading and before building an engine; the engine writes only
 * the beamformer's step, every hop. A field's comment gives its unit in
 * brackets; "[Hz -> bin]" marks a key read in Hz that the update turns into
 * an FFT bin index in place. The comments and the defaults of the init make
 * docs/keys.md (keysdoc). */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* not a key: the pack loader that owns the record, or null */

    int wins;            /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;            /* [Hz] sample rate; the Hz keys are converted with it */
    int channel;         /* interleaved channels per input frame; raised to nmicchannel + nspchannel at
                          * update */
    int *mic_channel;    /* list: interleaved index of each microphone; its length sets nmicchannel */
    int nmicchannel;     /* not a key: microphones, the length of mic_channel */
    int *sp_channel;     /* list: interleaved index of each loudspeaker reference; its length sets
                          * nspchannel */
    int nspchannel;      /* not a key: references, the length of sp_channel */
    int nbfchannel;      /* beamformer channels; 0 means nmicchannel (set at update) */
    int mchannel;        /* microphone channels of the captured stream; the adapter derives its skip
                          * list from it */
    int schannel;        /* reference channels of the captured stream; likewise */
    const char *mdl_fn;  /* gain model file or pack item, of the kind use_gainnet6 picks */
    float theta;         /* [degrees] beam azimuth */
    float phi;           /* [degrees] beam elevation */
    float spenr_thresh;  /* [sample variance] variance of the first reference's hop above which
                          * the reference is active */
    int spenr_cnt;       /* [hops] quiet hops before the reference counts as silent */
    float micenr_thresh; /* [power] output power (bins 1 .. nbin-2) above which the near end is
                          * active */
    int micenr_cnt;      /* [hops] quiet hops before the near end counts as silent */
    float agc_a;         /* gain-map slope of the model's AGC output */
    float agc_a2;        /* gain-map scale of the model's AGC output */
    float agc_b;         /* gain-map offset of the model's AGC output */
    float ralpha;        /* decay factor of the band-gain floor while echo is not active */
    float gbias;         /* bias added to the echo-front gains while echo is not active */
    float bfmu;          /* beamformer weight-rule trade-off for hops without echo */
    float echo_bfmu;     /* beamformer weight-rule trade-off for hops with echo */
    int pframe_fs;       /* [Hz -> bin] lower edge of the speech-presence band; at least bin 1 */
    int pframe_fe;       /* [Hz -> bin] upper edge of the speech-presence band; at most bin wins/2 - 2 */
    float pframe_thresh; /* speech-presence value above which the model AGC gain applies while
                          * the reference is silent */
    float pframe_alpha;  /* smoothing weight of the speech-presence value; 1: no memory */
    int clip_s;          /* [Hz -> bin] lowest output bin kept */
    int clip_e;          /* [Hz -> bin] end of the output bins kept */
    int de_clip_s;       /* [Hz -> bin] lower edge of the output band limiter */
    int de_clip_e;       /* [Hz -> bin] upper edge (exclusive) of the output band limiter */
    float de_thresh;     /* [power] band energy above which the band limiter acts */
    float de_alpha;      /* [factor] band-limiter scale; 1 turns the limiter off */
    float sym;           /* comfort-noise level */

    ysp_bankfeat_cfg_t bankfeat; /* band features of the echo front */
    ysp_rls_cfg_t echo_rls;      /* per-bin RLS echo filter, one output per microphone */
    ysp_bf_cfg_t bf;             /* the beamformer */
    ysp_covm_cfg_t covm;         /* noise covariance estimator, unless use_fixtheta */
    ysp_covm_cfg_t echo_covm;    /* covariance estimator for echo hops, with use_echocovm */
    ysp_jmmse_cfg_t jmmse;       /* suppressor of the echo front, with use_jmmse; step forced to
                                  * wins/2 */
    ysp_equalizer_cfg_t eq;      /* output equalizer, with use_eq */
    ysp_ssl2_cfg_t ssl2;         /* localiser, with use_ssl */
    ysp_maskssl_cfg_t maskssl;   /* localiser, with use_maskssl */
    ysp_maskssl2_cfg_t maskssl2; /* localiser, with use_maskssl2 */

    ysp_gainnet5_cfg_t *gainnet5_cfg; /* derived: the gainnet5 model mdl_fn names, without
                                       * use_gainnet6 */
    ysp_gainnet6_cfg_t *gainnet6_cfg; /* derived: the gainnet6 model mdl_fn names, with
                                       * use_gainnet6 */

    unsigned int use_gainnet6 : 1;    /* the model is gainnet6 instead of gainnet5 */
    unsigned int use_epostsingle : 1; /* one echo-suppressor instance for all microphones
                                       * instead of one per microphone */
    unsigned int use_fixtheta : 1;    /* fixed beam: no noise-covariance estimator */
    unsigned int use_jmmse : 1;       /* run the jmmse suppressor in the echo front */
    unsigned int use_eq : 1;          /* output equalizer */
    unsigned int use_ssl : 1;         /* localiser ssl2 */
    unsigned int use_maskssl : 1;     /* localiser maskssl */
    unsigned int use_maskssl2 : 1;    /* localiser maskssl2 */
    unsigned int use_ssl_delay : 1;   /* build the localiser later, through
                                       * ysp_vboxebf4_ssl_delay_new */
    unsigned int use_fftsbf : 1;      /* echo-front gains on the microphone spectra while echo
                                       * suppression is on and the reference is silent */
    unsigned int use_efftsbf : 1;     /* the same while echo suppression is on and the reference is
                                       * active */
    unsigned int use_aecmmse : 1;     /* while echo is active, a lower jmmse mask value replaces the
                                       * gain */
    unsigned int use_demmse : 1;      /* while echo is not active, a lower jmmse mask value is
                                       * averaged with the gain */
    unsigned int use_phaseo : 1;      /* negate the output spectrum before synthesis */
    unsigned int use_echocovm : 1;    /* second covariance estimator for echo hops */
    unsigned int use_cnon : 1;        /* comfort noise */
    unsigned int from_pack : 1;       /* not a key: the model was read from a pack (picks its delete) */
} ysp_vboxebf4_cfg_t;

/* From a text file; mdl_fn is a model pack file. Null on failure. */
ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new(const char *path);
int ysp_vboxebf4_cfg_delete(ysp_vboxebf4_cfg_t *cfg);
/* From the item "./cfg" of a resource pack; mdl_fn is an item of the same
 * pack. Null on failure. */
ysp_vboxebf4_cfg_t *ysp_vboxebf4_cfg_new_bin(const char *pack_path);
int ysp_vboxebf4_cfg_delete_bin(ysp_vboxebf4_cfg_t *cfg);

int ysp_vboxebf4_cfg_init(ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_cfg_clean(ysp_vboxebf4_cfg_t *cfg);
/* Reads one section: 0, -1 with a diagnostic, or a sub-section's error. */
int ysp_vboxebf4_cfg_update_local(ysp_vboxebf4_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the model and derives the rest: 0, -1, or a sub-section's error. */
int ysp_vboxebf4_cfg_update(ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_cfg_update2(ysp_vboxebf4_cfg_t *cfg, ysp_source_loader_t *loader);

#endif
