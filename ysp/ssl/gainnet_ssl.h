#ifndef YSP_SSL_GAINNET_SSL_H
#define YSP_SSL_GAINNET_SSL_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet7.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Gain-net localisation front end: talker directions from interleaved
 * 16-bit PCM of microphones and loudspeaker references. Per hop of wins/2
 * samples it cancels the echo in every bin with an RLS filter, makes a
 * per-bin speech mask from the band gains of a gain net (the
 * echo-suppression net while the loudspeaker plays, else the denoise net,
 * optionally capped by the jmmse suppressor) and feeds the cancelled
 * spectra with the mask to a mask localiser, whose reports it passes on. */

/* Fixed per-bin gathering buffers of the echo stage. */
#define YSP_GAINNET_SSL_MAX_MIC 64
#define YSP_GAINNET_SSL_MAX_SP 10

typedef struct {
    ysp_main_cfg_t *main_cfg; /* owner of a text configuration */
    ysp_mbin_cfg_t *mbin_cfg; /* owner of a pack configuration */
    int wins;                 /* FFT size; the hop is wins/2 */
    int rate;
    ysp_rls_cfg_t echo_rls;
    ysp_jmmse_cfg_t jmmse;
    float spenr_thresh; /* on the variance of a reference hop's raw samples */
    int spenr_cnt;
    float micenr_thresh; /* on the masked energy of microphone 0 */
    int micenr_cnt;
    ysp_bankfeat_cfg_t bankfeat;
    const char *mdl_fn; /* points into the parsed text */
    ysp_gainnet7_cfg_t *ns_cfg;
    const char *aecmdl_fn;
    ysp_gainnet2_cfg_t *aec_cfg;
    ysp_maskssl_cfg_t maskssl;
    ysp_maskssl2_cfg_t maskssl2;
    int channel; /* channels per interleaved frame */
    int *mic_channel;
    int nmic;
    int *sp_channel;
    int nsp;
    float theta; /* read, no effect */
    float phi;
    int pframe_fs; /* Hz, then a bin; no effect on the output */
    int pframe_fe;
    float pframe_alpha;
    float ralpha; /* a band gain never falls below ralpha times its last value */
    unsigned int from_pack : 1;
    unsigned int use_erlssingle : 1;
    unsigned int use_firstds : 1;
    unsigned int use_maskssl : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_jmmse : 1;
} ysp_gainnet_ssl_cfg_t;

/* Loaders; null (after a diagnostic) when the file, a model or a value is
 * refused. */
ysp_gainnet_ssl_cfg_t *ysp_gainnet_ssl_cfg_new(const char *path);
int ysp_gainnet_ssl_cfg_delete(ysp_gainnet_ssl_cfg_t *cfg);
/* From the item "./cfg" of a resource pack; the model names are items of
 * the same pack. */
ysp_gainnet_ssl_cfg_t *ysp_gainnet_ssl_cfg_new_bin(const char *path);
int ysp_gainnet_ssl_cfg_delete_bin(ysp_gainnet_ssl_cfg_t *cfg);

int ysp_gainnet_ssl_cfg_init(ysp_gainnet_ssl_cfg_t *cfg);
/* Accepts a zero-filled record. */
int ysp_gainnet_ssl_cfg_clean(ysp_gainnet_ssl_cfg_t *cfg);
int ysp_gainnet_ssl_cfg_update_local(ysp_gainnet_ssl_cfg_t *cfg, ysp_local_cfg_t *section);
/* -1 with a diagnostic for a missing or unloadable model, a framing the
 * front end cannot run (odd wins or wins < 2, a band table on another
 * framing), 0 or more than 64 microphones, more than 10 references, a
 * channel index outside the frame; an embedded section's error is passed
 * on. Both localiser sections are always updated. */
int ysp_gainnet_ssl_cfg_update(ysp_gainnet_ssl_cfg_t *cfg);
int ysp_gainnet_ssl_cfg_update2(ysp_gainnet_ssl_cfg_t *cfg, ysp_source_loader_t *loader);

typedef struct {
    ysp_gainnet_ssl_cfg_t *cfg; /* not owned */
    int nbin;
    ysp_bankfeat_t *err_feat;
    ysp_bankfeat_t *echo_feat;
    float *gain;      /* [nb_bands] last delivered by either net */
    float *gain_last; /* [nb_bands] after the decay floor */
    float *mask;      /* [nbin] speech mask of the hop */
    ysp_gainnet2_t *aec_net;
    ysp_gainnet7_t *ns_net;
    ysp_jmmse_t *jmmse;          /* null without use_jmmse */
    unsigned int width_told : 1; /* a net's output width mismatch was reported */
} ysp_gainnet_ssl_edra_t;

typedef void (*ysp_gainnet_ssl_notify_f)(void *user, ysp_ssl_extp_t *list, int count, float start_ms,
                                         float end_ms);

typedef struct {
    ysp_gainnet_ssl_cfg_t *cfg; /* not owned */
    ysp_strbuf_t **mic_bufs;    /* [nmic] queued samples */
    ysp_strbuf_t **sp_bufs;     /* [nsp] */
    float *window;              /* [wins] */
    ysp_drft_t *drft;
    float *frame; /* [wins] */
    int nbin;
    float **mic_hist;        /* [nmic][wins/2] */
    float **sp_hist;         /* [nsp][wins/2] */
    ysp_complex_t **mic_fft; /* [nmic][nbin] */
    ysp_complex_t **sp_fft;  /* [nsp][nbin] */
    ysp_rls_t *erls;         /* [nbin]; null without references */
    ysp_complex_t **fft_bin; /* [nbin][nmic] cancelled spectra for the localiser */
    ysp_complex_t *echo_fft; /* [nbin] */
    ysp_gainnet_ssl_edra_t *edra;
    ysp_complex_t *err_fft; /* [nbin] */
    ysp_maskssl_t *maskssl;
    ysp_maskssl2_t *maskssl2;
    void *user;
    ysp_gainnet_ssl_notify_f notify;
    int sp_cnt;
    int mic_cnt;
    unsigned int sp_silent : 1;
    unsigned int mic_silent : 1;
    unsigned int echo_enable : 1;
} ysp_gainnet_ssl_t;

/* Null, with one diagnostic, when a part cannot be built (a localiser over
 * more microphones than the front end has included) or memory runs out. */
ysp_gainnet_ssl_t *ysp_gainnet_ssl_new(ysp_gainnet_ssl_cfg_t *cfg);
int ysp_gainnet_ssl_delete(ysp_gainnet_ssl_t *obj);
int ysp_gainnet_ssl_reset(ysp_gainnet_ssl_t *obj);
int ysp_gainnet_ssl_start(ysp_gainnet_ssl_t *obj);
int ysp_gainnet_ssl_set_ssl_notify(ysp_gainnet_ssl_t *obj, void *user, ysp_gainnet_ssl_notify_f fn);
/* Only the lowest bit counts; acts from the next hop. */
int ysp_gainnet_ssl_set_echoenable(ysp_gainnet_ssl_t *obj, int enable);
/* n interleaved frames of channel samples; a remainder short of a hop
 * stays queued. is_end is accepted for callers that pass one and ignored:
 * a call without data changes nothing. */
int ysp_gainnet_ssl_feed(ysp_gainnet_ssl_t *obj, const short *data, int n, int is_end = 0);

/* Internal steps, exposed for the owner's tests. */
void ysp_gainnet_ssl_on_ssl2(void *user, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms);
int ysp_gainnet_ssl_edra_init(ysp_gainnet_ssl_edra_t *edra, ysp_gainnet_ssl_cfg_t *cfg);
void ysp_gainnet_ssl_edra_clean(ysp_gainnet_ssl_edra_t *edra);
void ysp_gainnet_ssl_edra_reset(ysp_gainnet_ssl_edra_t *edra);
/* The echo stage on every bin, then the gain stage; mic_fft is cancelled
 * in place. */
void ysp_gainnet_ssl_feed_edra(ysp_gainnet_ssl_t *obj, ysp_complex_t **mic_fft, ysp_complex_t **sp_fft);
/* The gain stage: echo is scaled in place, mask written; s = 1 runs the
 * denoise net, 0 the echo-suppression net. */
void ysp_gainnet_ssl_edra_feed(ysp_gainnet_ssl_edra_t *edra, ysp_complex_t *err, ysp_complex_t *echo, int s);
void ysp_gainnet_ssl_aec_on_gainnet(void *user, float *gains, int len, int is_end);
void ysp_gainnet_ssl_denoise_on_gainnet(void *user, float *gains, int len, int is_end);

#endif
