/*
 * Builds, resets, starts and frees the engine, and stores its callbacks and switches.
 * ysp_vboxebf4_new checks the settings before it allocates, then build fills a zeroed object piece
 * by piece; on failure ysp_vboxebf4_delete frees whatever exists so far. ysp_vboxebf4_reset
 * completes construction, since it also computes the windows and the starting flags. The
 * configuration is kept by pointer and not freed here, so it must stay valid while the engine is
 * in use. Localiser results return through ysp_vboxebf4_on_ssl2 to the caller's callback.
 */
#include "ysp/engines/vboxebf4.h"

#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

namespace {

using E = ysp_vboxebf4_t;
using Cfg = ysp_vboxebf4_cfg_t;

// Zeroed rows, each its own allocation, to be freed with floats_delete_p2 and the same row count.
// Returns null with nothing left allocated if a row fails.
float **floats_p2(int rows, int cols)
{
    float **p = ysp_zalloc<float *>(rows);
    if (!p)
        return nullptr;
    for (int i = 0; i < rows; ++i) {
        if (!(p[i] = ysp_zalloc<float>(cols))) {
            for (int j = 0; j < i; ++j)
                free(p[j]);
            free(p);
            return nullptr;
        }
    }
    return p;
}

void floats_delete_p2(float **p, int rows)
{
    // Null rows and a null p are both accepted, so a partly built engine can be passed through.
    for (int i = 0; p && i < rows; ++i)
        free(p[i]);
    free(p);
}

/* The localiser settings the engine does not write: its frame and its
 * microphone count, which must match the nbin x nbfchannel arrays it is
 * fed. */
int check_ssl(const Cfg *c, int nbf)
{
    // Only the first enabled localiser is checked, in the same order as build_ssl picks one; the
    // two orders must stay equal, or an unchecked localiser would be built.
    if (c->use_ssl) {
        if (ysp_engine_check_same("ssl2 wins", c->ssl2.wins, c->wins) != 0 ||
            ysp_engine_check_same("ssl2 microphones", c->ssl2.aspec.nmic, nbf) != 0)
            return -1;
        // No end marks reach it: without online windows it never reports.
        if (!c->ssl2.use_online)
            ysp_debug("ssl2 without use_online reports nothing in this engine\n");
        return 0;
    }
    if (c->use_maskssl)
        return ysp_engine_check_same("maskssl wins", c->maskssl.wins, c->wins) != 0 ||
                       ysp_engine_check_same("maskssl microphones", c->maskssl.maskaspec.nmic, nbf) != 0
                   ? -1
                   : 0;
    if (c->use_maskssl2)
        return ysp_engine_check_same("maskssl2 wins", c->maskssl2.wins, c->wins) != 0 ||
                       ysp_engine_check_same("maskssl2 microphones", c->maskssl2.maskaspec.nmic, nbf) != 0
                   ? -1
                   : 0;
    // Running without a localiser is a valid setup.
    return 0;
}

/* The first enabled localiser with the engine's callback: 1 built, 0 none
 * enabled, -1 it cannot be built. */
int build_ssl(E *e, void **ssl, const ysp_engine_ssl_ops_t **ops)
{
    Cfg *c = e->cfg;
    *ssl = nullptr;
    if (c->use_ssl) {
        ysp_ssl2_t *s = ysp_ssl2_new(&c->ssl2);
        if (!s)
            return -1;
        // The engine itself is the callback's user pointer, so the localiser must not outlive it.
        ysp_ssl2_set_notify(s, e, ysp_vboxebf4_on_ssl2);
        *ssl = s;
        *ops = &ysp_engine_ssl_ssl2_ops;
    } else if (c->use_maskssl) {
        ysp_maskssl_t *s = ysp_maskssl_new(&c->maskssl);
        if (!s)
            return -1;
        ysp_maskssl_set_notify(s, e, ysp_vboxebf4_on_ssl2);
        *ssl = s;
        *ops = &ysp_engine_ssl_maskssl_ops;
    } else if (c->use_maskssl2) {
        ysp_maskssl2_t *s = ysp_maskssl2_new(&c->maskssl2);
        if (!s)
            return -1;
        ysp_maskssl2_set_notify(s, e, ysp_vboxebf4_on_ssl2);
        *ssl = s;
        *ops = &ysp_engine_ssl_maskssl2_ops;
    } else {
        // ops is left untouched here, which is why callers set it to null beforehand.
        return 0;
    }
    return 1;
}

/* What the settings must satisfy before anything is built. */
int check_cfg(const Cfg *c)
{
    // The counts are checked first, because the channel checks below use them as list lengths.
    if (ysp_engine_check_counts(c->nmicchannel, c->nspchannel) != 0)
        return -1;
    if (c->nspchannel < 1) {
        ysp_debug("no reference channel: the reference gate needs one\n");
        return -1;
    }
    if (ysp_engine_check_channels("mic_channel", c->mic_channel, c->nmicchannel, c->channel) != 0 ||
        ysp_engine_check_channels("sp_channel", c->sp_channel, c->nspchannel, c->channel) != 0)
        return -1;
    // The beamformer may use fewer microphones than the engine has, but at least one.
    if (c->nbfchannel < 1 || c->nbfchannel > c->nmicchannel) {
        ysp_debug("nbfchannel %d outside 1 ... %d\n", c->nbfchannel, c->nmicchannel);
        return -1;
    }
    // The hop is half a frame and there are wins / 2 + 1 bins: 512 gives a hop of 256 and 257
    // bins. An odd frame would not split into two equal hops.
    if (c->wins < 4 || c->wins % 2 != 0) {
        ysp_debug("wins %d: an even frame of 4 or more is needed\n", c->wins);
        return -1;
    }
    // The sub-configurations carry their own copies of these sizes. They must agree with the
    // engine's, whose arrays are allocated from its own values.
    if (ysp_engine_check_same("bankfeat wins", c->bankfeat.wins, c->wins) != 0 ||
        ysp_engine_check_same("bankfeat rate", c->bankfeat.rate, c->rate) != 0 ||
        ysp_engine_check_same("echo_rls channel", c->echo_rls.channel, c->nmicchannel) != 0 ||
        ysp_engine_check_same("echo_rls N", c->echo_rls.N, c->nspchannel) != 0 ||
        ysp_engine_check_same("bf microphones", c->bf.nmic, c->nbfchannel) != 0)
        return -1;
    if (c->use_jmmse && ysp_engine_check_same("jmmse step", c->jmmse.step, c->wins / 2) != 0)
        return -1;
    return check_ssl(c, c->nbfchannel);
}

/* The model's inputs against what the echo front feeds: gainnet5 takes
 * the features of E and, beside its first chain's output, those of Y;
 * gainnet6 one convolution row of both. */
int check_model(const ysp_vboxebf4_aec_t *a, int nf)
{
    // A missing network counts as width 0, so it takes part in the comparison instead of being
    // dereferenced.
    auto in = [](const ysp_dnnnet_t *net) { return net ? net->layer->in : 0; };
    auto out = [](const ysp_dnnnet_t *net) { return net ? net->layer->out : 0; };
    if (a->gainnet6)
        return ysp_engine_check_width("gainnet6", a->gainnet6->de_cnn->width, 2 * nf);
    // Reached only without a gainnet6, so ysp_vboxebf4_aec_init must have supplied a gainnet5 by
    // now.
    const ysp_gainnet5_t *g = a->gainnet5;
    if (ysp_engine_check_width("gainnet5", in(g->ns.dnn), nf) != 0 ||
        ysp_engine_check_width("gainnet5 second chain", in(g->de.dnn), nf + out(g->ns.odnn) + nf) != 0)
        return -1;
    return 0;
}

// Returns -1 at the first failure and frees nothing itself: the caller passes the half-built
// engine to ysp_vboxebf4_delete, which relies on members not yet reached being zero.
int build(E *e)
{
    Cfg *c = e->cfg;
    const int wins = c->wins, nbin = e->nbin, hop = e->hop, nmic = e->nmic, nsp = e->nsp, nbf = e->nbf;
    if (!(e->mic_fifo = ysp_strbufs_new(nmic)) || !(e->sp_fifo = ysp_strbufs_new(nsp)))
        return -1;
    if (!(e->window = ysp_zalloc<float>(wins)) || !(e->synth_window = ysp_zalloc<float>(wins)) ||
        !(e->frame = ysp_zalloc<float>(wins)) || !(e->synth_mem = ysp_zalloc<float>(hop)) ||
        !(e->out = ysp_zalloc<float>(hop)) || !(e->pcm = ysp_zalloc<short>(hop)))
        return -1;
    if (!(e->fft = ysp_drft_new(wins)))
        return -1;
    if (!(e->mic_prev = floats_p2(nmic, hop)) || !(e->sp_prev = floats_p2(nsp, hop)))
        return -1;
    // Microphone, echo and reference spectra have one row per channel; speech, noise and ssl_spec
    // have one row per bin. The delete and zero calls must use the same row counts.
    if (!(e->mic_spec = ysp_complex_new_p2(nmic, nbin)) || !(e->echo_spec = ysp_complex_new_p2(nmic, nbin)) ||
        !(e->sp_spec = ysp_complex_new_p2(nsp, nbin)) || !(e->y = ysp_zalloc<ysp_complex_t>(nbin)) ||
        !(e->bf_x = ysp_zalloc<ysp_complex_t>(nbf)) || !(e->speech = ysp_complex_new_p2(nbin, nbf)) ||
        !(e->noise = ysp_complex_new_p2(nbin, nbf)) || !(e->ssl_spec = ysp_complex_new_p2(nbin, nbf)))
        return -1;
    if (!(e->rls = ysp_zalloc<ysp_rls_t>(nbin)))
        return -1;
    for (int k = 0; k < nbin; ++k) {
        // Each bin has its own filter. After a failure the later ones are still all zero, and
        // ysp_vboxebf4_delete passes them to ysp_rls_clean as well.
        if (ysp_rls_init(&e->rls[k], &c->echo_rls) != 0) {
            ysp_debug("RLS filter of bin %d cannot be built\n", k);
            return -1;
        }
    }
    // One echo stage serves all microphones with use_epostsingle; otherwise each microphone has
    // its own.
    const int naec = c->use_epostsingle ? 1 : nmic;
    if (!(e->aec = ysp_zalloc<ysp_vboxebf4_aec_t>(naec)))
        return -1;
    for (int i = 0; i < naec; ++i) {
        if (ysp_vboxebf4_aec_init(&e->aec[i], c) != 0)
            return -1;
        // Raised only after a successful init, so ysp_vboxebf4_delete cleans just the stages that
        // were completed.
        e->naec = i + 1;
    }
    // Checking the first stage is enough, as all are initialised from the same configuration.
    if (check_model(&e->aec[0], c->bankfeat.nb_features) != 0)
        return -1;
    // With a fixed direction no covariance is kept, so covm and echo_covm may be null and are
    // tested wherever they are used.
    if (!c->use_fixtheta) {
        if (!(e->covm = ysp_covm_new(&c->covm, nbin, nbf)))
            return -1;
        if (c->use_echocovm && !(e->echo_covm = ysp_covm_new(&c->echo_covm, nbin, nbf)))
            return -1;
    }
    if (!(e->bf = ysp_bf_new(&c->bf, wins)))
        return -1;
    if (c->use_eq && !(e->eq = ysp_equalizer_new(&c->eq))) {
        ysp_debug("equalizer cannot be built\n");
        return -1;
    }
    // With use_ssl_delay the localiser is left for ysp_vboxebf4_ssl_delay_new to build.
    if (!c->use_ssl_delay) {
        void *ssl;
        const ysp_engine_ssl_ops_t *ops = nullptr;
        if (build_ssl(e, &ssl, &ops) < 0)
            return -1;
        // Stored directly, since the engine has not yet been returned to any caller. Both stay
        // null if no localiser is enabled.
        e->ssl.ssl = ssl;
        e->ssl.ops = ops;
    }
    return 0;
}

} // namespace

ysp_vboxebf4_t *ysp_vboxebf4_new(ysp_vboxebf4_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (check_cfg(cfg) != 0)
        return nullptr;
    E *e = ysp_zalloc<E>(1);
    if (!e)
        return nullptr;
    if (ysp_engine_ssl_init(&e->ssl) != 0) {
        // A plain free is enough here: nothing else has been built, and ysp_vboxebf4_delete would
        // clean an ssl slot that failed to initialise.
        free(e);
        return nullptr;
    }
    e->cfg = cfg;
    // The sizes are set before build, because it allocates by them and ysp_vboxebf4_delete needs
    // them as row counts even after a failure.
    e->nbin = cfg->wins / 2 + 1;
    e->hop = cfg->wins / 2;
    e->nmic = cfg->nmicchannel;
    e->nsp = cfg->nspchannel;
    e->nbf = cfg->nbfchannel;
    if (build(e) != 0) {
        ysp_vboxebf4_delete(e);
        return nullptr;
    }
    ysp_vboxebf4_reset(e);
    return e;
}

int ysp_vboxebf4_delete(ysp_vboxebf4_t *e)
{
    if (!e)
        return 0;
    // The localiser goes first, while the engine its callback points to still exists.
    ysp_engine_ssl_clean(&e->ssl);
    if (e->mic_fifo)
        ysp_strbufs_delete(e->mic_fifo, e->nmic);
    if (e->sp_fifo)
        ysp_strbufs_delete(e->sp_fifo, e->nsp);
    for (void *p : {(void *)e->window, (void *)e->synth_window, (void *)e->frame, (void *)e->synth_mem,
                    (void *)e->out, (void *)e->pcm, (void *)e->y, (void *)e->bf_x})
        free(p);
    if (e->fft)
        ysp_drft_delete(e->fft);
    floats_delete_p2(e->mic_prev, e->nmic);
    floats_delete_p2(e->sp_prev, e->nsp);
    ysp_complex_delete_p2(e->mic_spec, e->nmic);
    ysp_complex_delete_p2(e->echo_spec, e->nmic);
    ysp_complex_delete_p2(e->sp_spec, e->nsp);
    ysp_complex_delete_p2(e->speech, e->nbin);
    ysp_complex_delete_p2(e->noise, e->nbin);
    ysp_complex_delete_p2(e->ssl_spec, e->nbin);
    for (int k = 0; e->rls && k < e->nbin; ++k)
        ysp_rls_clean(&e->rls[k]);
    free(e->rls);
    // naec counts finished stages, so this loop is skipped if the array was never allocated.
    for (int i = 0; i < e->naec; ++i)
        ysp_vboxebf4_aec_clean(&e->aec[i]);
    free(e->aec);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->echo_covm)
        ysp_covm_delete(e->echo_covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    if (e->eq)
        ysp_equalizer_delete(e->eq);
    free(e);
    return 0;
}

// Needs a completely built engine: only the covariances are tested for null. Callbacks are kept.
int ysp_vboxebf4_reset(ysp_vboxebf4_t *e)
{
    if (!e)
        return -1;
    const int wins = e->cfg->wins, nbin = e->nbin, hop = e->hop;
    ysp_strbufs_reset(e->mic_fifo, e->nmic);
    ysp_strbufs_reset(e->sp_fifo, e->nsp);
    // The half-sample offset makes the window symmetric and free of zeros. For wins 4 it is about
    // 0.383, 0.924, 0.924, 0.383, and squares half a frame apart add up to 1: 0.146 + 0.854.
    for (int i = 0; i < wins; ++i)
        e->window[i] = (float)sin((i + 0.5) * M_PI / wins);
    // Derived from the analysis window, so it has to follow the loop above.
    ysp_drft_init_synthesis_window(e->synth_window, e->window, wins);
    for (int i = 0; i < e->nmic; ++i)
        memset(e->mic_prev[i], 0, sizeof(float) * (size_t)hop);
    for (int i = 0; i < e->nsp; ++i)
        memset(e->sp_prev[i], 0, sizeof(float) * (size_t)hop);
    memset(e->synth_mem, 0, sizeof(float) * (size_t)hop);
    memset(e->out, 0, sizeof(float) * (size_t)hop);
    ysp_complex_zero_p2(e->mic_spec, e->nmic, nbin);
    ysp_complex_zero_p2(e->echo_spec, e->nmic, nbin);
    ysp_complex_zero_p2(e->sp_spec, e->nsp, nbin);
    ysp_complex_zero_p2(e->speech, nbin, e->nbf);
    ysp_complex_zero_p2(e->noise, nbin, e->nbf);
    ysp_complex_zero_p2(e->ssl_spec, nbin, e->nbf);
    memset(e->y, 0, sizeof(ysp_complex_t) * (size_t)nbin);
    if (e->covm)
        ysp_covm_reset(e->covm);
    if (e->echo_covm)
        ysp_covm_reset(e->echo_covm);
    ysp_bf_reset(e->bf);
    for (int k = 0; k < nbin; ++k)
        ysp_rls_reset(&e->rls[k]);
    for (int i = 0; i < e->naec; ++i)
        ysp_vboxebf4_aec_reset(&e->aec[i]);
    ysp_engine_ssl_reset(&e->ssl);
    ysp_engine_rand_reset(&e->rand);
    // Both sides start as silent, with AGC, echo handling and denoising on. This overrides earlier
    // calls of the setters, as does the volume below, so callers must repeat them after a reset.
    e->flags = YSP_VBOXEBF4_SP_SIL | YSP_VBOXEBF4_MIC_SIL | YSP_VBOXEBF4_AGC | YSP_VBOXEBF4_ECHO |
               YSP_VBOXEBF4_DENOISE;
    e->volume = 1.0f;
    e->bs_scale = e->bs_last = 1.0f;
    e->bs_hold = 0;
    e->ref_count = e->mic_count = 0;
    e->pframe_value = 0.0f;
    return 0;
}

// Gives the beamformer the configured theta and phi before its weights are initialised.
// ysp_vboxebf4_new leaves this step to the caller.
int ysp_vboxebf4_start(ysp_vboxebf4_t *e)
{
    if (!e)
        return -1;
    ysp_bf_update_ovec(e->bf, e->cfg->theta, e->cfg->phi);
    ysp_bf_init_w(e->bf);
    return 0;
}

int ysp_vboxebf4_set_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_notify_f fn)
{
    // Unlike reset and start, the setters do not test e, so it must not be null.
    e->notify = fn;
    e->notify_user = user;
    return 0;
}

int ysp_vboxebf4_set_ssl_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_ssl_notify_f fn)
{
    e->ssl_notify = fn;
    e->ssl_notify_user = user;
    return 0;
}

int ysp_vboxebf4_set_eng_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_eng_notify_f fn)
{
    e->eng_notify = fn;
    e->eng_notify_user = user;
    return 0;
}

int ysp_vboxebf4_set_micvolume(ysp_vboxebf4_t *e, float volume)
{
    e->volume = volume;
    return 0;
}

static int set_flag(ysp_vboxebf4_t *e, unsigned bit, int v)
{
    // Only the lowest bit of v counts: 1 and 3 switch on, 0 and 2 switch off.
    e->flags = (v & 1) ? (e->flags | bit) : (e->flags & ~bit);
    return 0;
}

int ysp_vboxebf4_set_agcenable(ysp_vboxebf4_t *e, int v)
{
    return set_flag(e, YSP_VBOXEBF4_AGC, v);
}
int ysp_vboxebf4_set_echoenable(ysp_vboxebf4_t *e, int v)
{
    return set_flag(e, YSP_VBOXEBF4_ECHO, v);
}
int ysp_vboxebf4_set_denoiseenable(ysp_vboxebf4_t *e, int v)
{
    return set_flag(e, YSP_VBOXEBF4_DENOISE, v);
}

// Builds the localiser that use_ssl_delay postponed. Its settings were already checked in
// ysp_vboxebf4_new, which does so whether or not the build is delayed.
int ysp_vboxebf4_ssl_delay_new(ysp_vboxebf4_t *e)
{
    if (!e)
        return -1;
    void *ssl;
    const ysp_engine_ssl_ops_t *ops = nullptr;
    const int r = build_ssl(e, &ssl, &ops);
    if (r <= 0) {
        if (r == 0)
            ysp_debug("no localiser is enabled\n");
        return -1;
    }
    // Installed only once completely built, so a failure above leaves the engine's present
    // localiser in place.
    ysp_engine_ssl_install(&e->ssl, ssl, ops);
    return 0;
}

void ysp_vboxebf4_on_ssl2(void *user, ysp_ssl_extp_t *items, int count, int start, int end)
{
    E *e = (E *)user;
    // Results are dropped while no callback is set.
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_user, items, count, (float)start, (float)end);
}
