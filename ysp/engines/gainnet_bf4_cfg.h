#ifndef YSP_ENGINES_GAINNET_BF4_CFG_H
#define YSP_ENGINES_GAINNET_BF4_CFG_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jenvelope.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/maskssl2.h"

/* Settings of the gain-net bf4 engine: framing, channel maps, the neural
 * echo suppressor's model and feature layout, gates, comfort noise,
 * steering and the spatial mask, with eight embedded block configurations
 * and a table of direction-dependent envelope thresholds. Loading checks
 * nothing the engine indexes with; the engine's creation does. A field's
 * comment gives its unit in brackets; "[Hz -> bin]" marks a key read in Hz
 * that the update turns into an FFT bin index in place. The comments and
 * the defaults of the init make docs/keys.md (keysdoc). */

/* One row of theta_range_jenvelope: azimuth (-1: any), theta_range, unused,
 * envelope_thresh, min_speccrest, right_min_thresh. */
enum { YSP_GAINNET_BF4_ROW = 6 };

typedef struct {
    ysp_main_cfg_t *main_cfg; /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* not a key: the pack loader that owns the record, or null */
    int wins;                 /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;                 /* [Hz] sample rate, for the Hz-to-bin conversions and the Bark band map */
    int nb_bands;             /* Bark bands of the echo-suppressor features and gains; the default 0 leaves
                               * it without bands */
    int ceps_mem;             /* [frames] rows of each cepstral history ring */
    int nb_delta_ceps;        /* cepstral coefficients that get first and second differences (at most
                               * nb_bands) */
    int nb_features_total;    /* derived: length of the model's input, 2 nb_features */
    int nb_features;          /* derived: features per signal, nb_bands plus 2 nb_delta_ceps + 1 with
                               * use_ceps */
    float spenr_thresh;       /* [mean square] of the first reference's new samples above which the
                               * reference is active */
    int spenr_cnt;            /* [hops] hangover before the reference counts as silent */
    float micenr_thresh;      /* [power] summed bin power of the first microphone above which the
                               * microphones are active */
    int micenr_cnt;           /* [hops] hangover before the microphones count as silent */
    float micnenr;            /* comfort-noise amplitude added to each microphone bin, with use_miccnon */
    float spnenr;             /* comfort-noise amplitude added to each echo-estimate bin, with use_spcnon */
    const char *mdl_fn;       /* gainnet5 echo-suppressor model: file (text path) or pack item (pack
                               * path) */
    ysp_gainnet5_cfg_t *gainnet5_cfg; /* derived: the model loaded from mdl_fn */
    ysp_jmmse_cfg_t prejmmse;         /* pre-suppressor inside each echo suppressor, with use_prejmmse */
    float agc_a;                      /* slope of the map on the model's AGC outputs */
    float agc_b;                      /* offset of the map on the model's AGC outputs */
    int channel;            /* channels per interleaved input frame; raised to nmicchannel + nspchannel at
                             * update */
    int *mic_channel;       /* list: position of each microphone in an input frame, in processing
                             * order */
    int nmicchannel;        /* not a key: the length of mic_channel */
    int *sp_channel;        /* list: position of each loudspeaker reference in an input frame, in
                             * processing order */
    int nspchannel;         /* not a key: the length of sp_channel */
    float fft_scale;        /* [factor] on every bin of every spectrum after the forward transform */
    float theta;            /* [degrees] steering azimuth */
    float phi;              /* [degrees] steering elevation */
    ysp_aspec_cfg_t aspec;  /* angular-spectrum estimator of the spatial voice-activity mask */
    ysp_covm_cfg_t covm;    /* covariance estimator of the beamformer */
    ysp_bf_cfg_t bf;        /* beamformer and microphone geometry */
    ysp_rls_cfg_t echo_rls; /* per-bin RLS echo canceller; channel and N set to nmicchannel and
                             * nspchannel at update */
    ysp_jenvelope_cfg_t jenvelope; /* envelope tracker, also read by the simple tracker */
    ysp_jmmse_cfg_t jmmse;         /* post-filter on the beam output, with use_jmmse */
    ysp_maskssl2_cfg_t maskssl2;   /* localiser, with use_maskssl2 */
    int theta_range;               /* [degrees] side directions lie at theta +- 2 theta_range; real text,
                                    * truncated */
    int lf;                       /* [bins] half-width of the frequency smoothing of the spatial covariance */
    int lt;                       /* [frames] half-width of the time smoothing of the spatial covariance */
    int specsum_fs;               /* [Hz -> bin] first bin of the frame score */
    int specsum_fe;               /* [Hz -> bin] last bin of the frame score */
    int pframe_fs;                /* [Hz -> bin] converted; no stage uses it */
    int pframe_fe;                /* [Hz -> bin] converted; no stage uses it */
    float pframe_thresh;          /* read; no stage uses it */
    float pframe_alpha;           /* read; no stage uses it */
    float *theta_range_jenvelope; /* rows of YSP_GAINNET_BF4_ROW floats from the section of that
                                   * name, with use_t_r_jenvelope */
    int ntheta_range_jenvelope;   /* not a key: rows of theta_range_jenvelope */
    float jenvel_alpha;           /* decay factor of the simple tracker's envelope */
    unsigned int use_line : 1;    /* the microphones form a line: directions fold into 0 .. 180
                                   * degrees */
    unsigned int from_pack : 1;   /* not a key: the model came from a pack and is freed with the
                                   * pack deleter */
    unsigned int use_preemph : 1; /* DC removal and pre-emphasis on every input channel,
                                   * de-emphasis on the output */
    unsigned int use_postsingle : 1;       /* one echo suppressor on the first microphone; its gains
                                            * go to all microphones */
    unsigned int use_miccnon : 1;          /* comfort noise of amplitude micnenr on the microphone
                                            * spectra */
    unsigned int use_spcnon : 1;           /* comfort noise of amplitude spnenr on the echo estimates */
    unsigned int use_ceps : 1;             /* cepstral history, differences and variability in the features */
    unsigned int use_prejmmse : 1;         /* each echo suppressor owns a pre-suppressor built from
                                            * prejmmse */
    unsigned int use_jmmse : 1;            /* post-filter on the beam output built from jmmse */
    unsigned int use_jenvelope : 1;        /* frames pass the envelope tracker before output */
    unsigned int use_sjenvelope : 1;       /* when the simple tracker decides speech, every bin of the
                                            * frame is speech */
    unsigned int use_t_r_jenvelope : 1;    /* read theta_range_jenvelope; start picks a row */
    unsigned int use_simple_jenvelope : 1; /* the simple ring tracker replaces the envelope
                                            * tracker */
    unsigned int use_fftsbf : 1;           /* read; no stage uses it */
    unsigned int use_maskssl2 : 1;         /* localisation with the maskssl2 localiser */
    unsigned int use_ssl_delay : 1;        /* the localiser is built later, by
                                            * ysp_gainnet_bf4_ssl_delay_new */
} ysp_gainnet_bf4_cfg_t;

int ysp_gainnet_bf4_cfg_init(ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_cfg_clean(ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_cfg_update_local(ysp_gainnet_bf4_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives the feature counts and bins, loads the model from the file
 * mdl_fn and updates the embedded configurations. */
int ysp_gainnet_bf4_cfg_update(ysp_gainnet_bf4_cfg_t *cfg);
/* The same with the model taken from the pack behind loader. */
int ysp_gainnet_bf4_cfg_update2(ysp_gainnet_bf4_cfg_t *cfg, ysp_source_loader_t *loader);

ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new(const char *path);
int ysp_gainnet_bf4_cfg_delete(ysp_gainnet_bf4_cfg_t *cfg);
/* The text is the pack's item "./cfg". */
ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new_bin(const char *path);
int ysp_gainnet_bf4_cfg_delete_bin(ysp_gainnet_bf4_cfg_t *cfg);

#endif
