/*
 * Builds, resets, tunes and frees the engine object; the signal work behind its output calls sits
 * in the shared templates of the vbox headers. Construction checks the configuration, sizes the
 * engine from it, builds the blocks in a fixed order and then resets them, while deletion undoes
 * any prefix of that order. The engine works on the caller's configuration record itself, and
 * several run-time controls write into that record. Gain models and localiser report through
 * callbacks: the models' gains land in the post-filter object, the localiser's results pass on to
 * the user's function.
 */
#include "ysp/engines/vboxebf3.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/window.h"
#include "ysp/engines/vbox_out.h"
#include "ysp/engines/vbox_stage.h"

namespace {

using E = ysp_vboxebf3_t;
using Cfg = ysp_vboxebf3_cfg_t;

// Does nothing for a null pointer or a count below 1, so ysp_vboxebf3_reset can pass buffers that
// exist only under some configuration keys.
template <class T> void zero(T *p, int n)
{
    if (p && n > 0)
        memset(p, 0, sizeof(T) * (size_t)n);
}

/* What the engine's fixed work vectors, queues and transforms cannot run
 * with: refused before anything is built. */
int check_cfg(const Cfg *c)
{
    // The hop is wins / 2 and the spectrum has wins / 2 + 1 bins, so wins has to be even: 512
    // gives a hop of 256 and 257 bins.
    if (c->wins < 4 || c->wins % 2 || c->rate < 1) {
        ysp_debug("wins %d must be even and at least 4, rate %d positive\n", c->wins, c->rate);
        return -1;
    }
    const int nmic = c->nmicchannel, nsp = c->nspchannel;
    if (ysp_engine_check_counts(nmic, nsp))
        return -1;
    if (nsp < 1) {
        ysp_debug("no reference channel (sp_channel): the engine reads reference 0 every hop\n");
        return -1;
    }
    // Runs after the count checks because nmic and nsp are the lengths of these lists.
    if (ysp_engine_check_channels("mic_channel", c->mic_channel, nmic, c->channel) ||
        ysp_engine_check_channels("sp_channel", c->sp_channel, nsp, c->channel) ||
        (c->mic_channel2 && ysp_engine_check_channels("mic_channel2", c->mic_channel2, nmic, c->channel)))
        return -1;
    // refchannel is a position among the nmic microphones, not a channel number of the input
    // stream.
    if (c->refchannel < 0 || c->refchannel >= nmic) {
        ysp_debug("refchannel %d outside 0 ... %d\n", c->refchannel, nmic - 1);
        return -1;
    }
    // The beams read the first nbfchannel rows of the microphone spectra, and there are only nmic
    // rows.
    if (c->nbfchannel < 1 || c->nbfchannel > nmic) {
        ysp_debug("nbfchannel %d outside 1 ... %d\n", c->nbfchannel, nmic);
        return -1;
    }
    if (c->use_sp_align && c->mic_channel2) {
        ysp_debug("use_sp_align with mic_channel2: the alignment front fills no mic_channel2 queues\n");
        return -1;
    }
    if (c->use_sp_align && c->one_align_cnt < 2) {
        ysp_debug("use_sp_align needs one_align_cnt of at least 2, not %d\n", c->one_align_cnt);
        return -1;
    }
    if (c->use_sp_align && c->rate < 500) {
        ysp_debug("use_sp_align needs a rate of at least 500 Hz, not %d\n", c->rate);
        return -1;
    }
    // The product is taken in 64 bits so that it cannot wrap before the comparison. With wins 512
    // (257 bins) and 4-byte floats, up to 2088991 rows pass. ysp_vboxebf3_reset multiplies the
    // same two numbers as int and relies on this bound. A value of 0 or less passes too and means
    // no mask history.
    if ((int64_t)c->n_mask_mu * (c->wins / 2 + 1) > INT_MAX / (int)sizeof(float)) {
        ysp_debug("n_mask_mu %d too long\n", c->n_mask_mu);
        return -1;
    }
    if (c->use_kalman && ysp_engine_check_same("echo_kalman wins", c->echo_kalman.wins, c->wins))
        return -1;
    if (c->use_mask_bf && ysp_engine_check_same("mask_bf wins", c->mask_bf.wins, c->wins))
        return -1;
    if (c->comp_filter && c->ncomp_filter < nmic) {
        ysp_debug("%d phase compensations for %d microphones\n", c->ncomp_filter, nmic);
        return -1;
    }
    // The equaliser gains are counted per bin, hence wins / 2 + 1 of them.
    if ((c->use_in_eq || c->use_out_eq) && (!c->eq_gains || c->eq_len < c->wins / 2 + 1)) {
        ysp_debug("use_in_eq or use_out_eq needs %d eq gains\n", c->wins / 2 + 1);
        return -1;
    }
    // ysp_vbox_feed_agc2 looks the weights up by band, up to index nb_bands - 1, so a shorter
    // table would be read past its end.
    if (c->agc_gainnet_cfg && c->use_freq_mask && (!c->freq_mask || c->nfreq_mask < c->bankfeat.nb_bands)) {
        ysp_debug("use_freq_mask needs a freq_mask of %d band weights\n", c->bankfeat.nb_bands);
        return -1;
    }
    return 0;
}

/* The localiser of the configuration's kind, calling back into e; null
 * with a diagnostic when it cannot be built or reads more microphones than
 * the engine has. */
void *new_ssl(E *e, const ysp_engine_ssl_ops_t **ops)
{
    Cfg *c = e->cfg;
    void *ssl = nullptr;
    int nmic = 0;
    // With both keys set, use_maskssl wins. Both kinds report to the same callback, with the
    // engine as its user pointer.
    if (c->use_maskssl) {
        ysp_maskssl_t *m = ysp_maskssl_new(&c->maskssl);
        if (m) {
            ysp_maskssl_set_notify(m, e, ysp_vboxebf3_on_ssl2);
            nmic = m->nmic;
        }
        ssl = m;
        *ops = &ysp_engine_ssl_maskssl_ops;
    } else if (c->use_maskssl2) {
        ysp_maskssl2_t *m = ysp_maskssl2_new(&c->maskssl2);
        if (m) {
            ysp_maskssl2_set_notify(m, e, ysp_vboxebf3_on_ssl2);
            nmic = m->nmic;
        }
        ssl = m;
        *ops = &ysp_engine_ssl_maskssl2_ops;
    }
    // Also reached when neither key is set. *ops may already be written at this point, so a caller
    // must test the returned pointer and not ops.
    if (!ssl) {
        ysp_debug("localiser cannot be built\n");
        return nullptr;
    }
    // The localiser is fed the engine's microphone spectra, which have e->nmic rows; one built for
    // more would read past them. It is deleted here because the caller never gets to see it.
    if (nmic > e->nmic) {
        ysp_debug("localiser reads %d microphones, the engine has %d\n", nmic, e->nmic);
        (*ops)->del(ssl);
        return nullptr;
    }
    return ssl;
}

/* Blocks in the documented order; false at the first that fails. */
bool build(E *e)
{
    Cfg *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp, hop = e->hop, nbin = e->nbin, wins = c->wins;
    // Each result is stored in e within its own test. On a failure the blocks built so far are
    // therefore all reachable from e, and ysp_vboxebf3_delete frees them; the fields not reached
    // are still null from the zeroed allocation.
    if (!(e->mic_queues = ysp_strbufs_new(nmic)) || !(e->sp_queues = ysp_strbufs_new(nsp)))
        return false;
    if (c->mic_channel2 && !(e->mic2_queues = ysp_strbufs_new(nmic)))
        return false;
    if (!(e->analysis_window = ysp_zalloc<float>(wins)) || !(e->synthesis_window = ysp_zalloc<float>(wins)) ||
        !(e->mic_overlap = ysp_float_new_p2(nmic, hop)) || !(e->sp_overlap = ysp_float_new_p2(nsp, hop)) ||
        !(e->out_overlap = ysp_zalloc<float>(hop)))
        return false;
    if (!(e->drft = ysp_drft_new(wins)) || !(e->drft_buf = ysp_zalloc<float>(wins)))
        return false;
    if (!(e->fft = ysp_complex_new_p2(nmic, nbin)) || !(e->fft_sp = ysp_complex_new_p2(nsp, nbin)))
        return false;

    // At most one echo filter is built: use_nlms goes before use_rls, and use_rls before
    // use_kalman.
    if (c->use_nlms) {
        if (!(e->enlms = ysp_vbox_filters_new(nbin, &c->echo_nlms, ysp_nlms_init, ysp_nlms_clean)))
            return false;
    } else if (c->use_rls) {
        if (!(e->erls = ysp_vbox_filters_new(nbin, &c->echo_rls, ysp_rls_init, ysp_rls_clean)))
            return false;
    } else if (c->use_kalman) {
        if (!(e->kalman = ysp_kalman_new(&c->echo_kalman)))
            return false;
    }
    if (c->use_kalman &&
        (!(e->kalman_mic = ysp_float_new_p2(nmic, hop)) || !(e->kalman_sp = ysp_zalloc<float>(hop))))
        return false;
    if (!(e->out = ysp_zalloc<ysp_complex_t>(nbin)) || !(e->echo = ysp_zalloc<ysp_complex_t>(nbin)))
        return false;
    // Recorded once here; the AGC level functions use it to choose which gain control a level
    // belongs to.
    e->agc_model = c->agc_gainnet_cfg != nullptr;
    if (!(e->edra = ysp_vboxebf3_edra_init(c)))
        return false;

    // A fixed direction needs no covariance estimates, so with use_fixtheta both estimators stay
    // null, whatever use_echocovm says.
    if (!c->use_fixtheta) {
        if (!(e->covm = ysp_covm_new(&c->covm, nbin, c->nbfchannel)))
            return false;
        if (c->use_echocovm && !(e->echo_covm = ysp_covm_new(&c->echo_covm, nbin, c->nbfchannel)))
            return false;
    }
    if (!(e->bf = ysp_bf_new(&c->bf, wins)))
        return false;
    // The beamformer takes its size from its own configuration record, while the covariances and
    // the vectors handed to it have nbfchannel entries; the two have to agree.
    if (ysp_engine_check_same("bf microphones", e->bf->nmic, c->nbfchannel))
        return false;
    if (c->use_mask_bf && !(e->mask_bf = ysp_mask_bf_new(&c->mask_bf)))
        return false;
    if (c->use_simple_bf) {
        if (!(e->sbf_speech = ysp_zalloc<float>(nbin)) || !(e->sbf_noise = ysp_zalloc<float>(nbin)) ||
            !(e->sbf_count = ysp_zalloc<int>(nbin)))
            return false;
        if (c->use_echocovm &&
            (!(e->sbf_echo_speech = ysp_zalloc<float>(nbin)) ||
             !(e->sbf_echo_noise = ysp_zalloc<float>(nbin)) || !(e->sbf_echo_count = ysp_zalloc<int>(nbin))))
            return false;
    }
    // One row of nbin values per remembered frame, the layout ysp_vbox_mask_smooth shifts and
    // searches.
    if (c->n_mask_mu > 0 && (!(e->mask_mu_hist = ysp_zalloc<float>((int64_t)c->n_mask_mu * nbin)) ||
                             !(e->mask_mu = ysp_zalloc<float>(nbin))))
        return false;
    if (!(e->entropy_pow = ysp_zalloc<float>(nbin)) || !(e->entropy_band = ysp_zalloc<float>(wins)))
        return false;
    if (!(e->out_pcm = ysp_zalloc<float>(hop)) || !(e->out_short = ysp_zalloc<short>(hop)))
        return false;
    if (c->use_eq && !(e->equalizer = ysp_equalizer_new(&c->eq)))
        return false;
    // With use_ssl_delay the slot stays empty until ysp_vboxebf3_ssl_delay_new fills it. Here the
    // engine has not been handed out yet, so the slot is written directly instead of through
    // ysp_engine_ssl_install.
    if (!c->use_ssl_delay && (c->use_maskssl || c->use_maskssl2)) {
        const ysp_engine_ssl_ops_t *ops = nullptr;
        void *ssl = new_ssl(e, &ops);
        if (!ssl)
            return false;
        e->ssl.ssl = ssl;
        e->ssl.ops = ops;
    }
    if (c->use_jmmse2 && !(e->jmmse2 = ysp_jmmse_new(&c->jmmse2)))
        return false;
    if (c->use_gc) {
        // The controller is stored before its mode is set, so a refused mode still leaves it where
        // ysp_vboxebf3_delete finds it.
        if (!(e->gc = jrn_gain_controller_new(&c->gc)) || jrn_gain_controller_set_mode(e->gc, 0))
            return false;
        // Only the starting target comes from gc_gain; ysp_vboxebf3_set_agclevel later writes
        // gc->target and leaves the configuration as it is.
        e->gc->target = c->gc_gain;
    }
    // ysp_vbox_block_scale fades between two hops' factors with the first half of this window; a
    // null window means the factor changes at once.
    if (c->use_bs_win && !(e->bs_window = ysp_math_create_hanning_window2(hop)))
        return false;
    if (c->use_sp_align) {
        if (!(e->align_mic_queues = ysp_strbufs_new(nmic)) || !(e->align_sp_queues = ysp_strbufs_new(nsp)) ||
            !(e->align_est = ysp_zalloc<int>(c->one_align_cnt)))
            return false;
        // Four seconds at the configured rate: 64000 at 16000 Hz.
        e->align_keep = 4 * c->rate;
    }
    return true;
}

} // namespace

// Returns null on any failure, with everything freed. The engine keeps the pointer to cfg, not a
// copy, and never frees it: the record has to outlive the engine, and since the level controls
// write into it, two engines sharing one record would change each other's settings.
ysp_vboxebf3_t *ysp_vboxebf3_new(ysp_vboxebf3_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (check_cfg(cfg))
        return nullptr;
    E *e = ysp_zalloc<E>(1);
    if (!e)
        return nullptr;
    // These sizes have to be set before build, and also before any call of ysp_vboxebf3_delete,
    // which uses them to count the rows and filters to free.
    e->cfg = cfg;
    e->nmic = cfg->nmicchannel;
    e->nsp = cfg->nspchannel;
    e->hop = cfg->wins / 2;
    e->nbin = cfg->wins / 2 + 1;
    // Only the bare object is freed here: ysp_vboxebf3_delete would clean a localiser slot that
    // was never set up.
    if (ysp_engine_ssl_init(&e->ssl)) {
        free(e);
        return nullptr;
    }
    if (!build(e)) {
        ysp_debug("engine cannot be built\n");
        ysp_vboxebf3_delete(e);
        return nullptr;
    }
    // Zeroed memory is not yet a valid start: the windows, the enable flags, the scale factors and
    // the volume have non-zero start values.
    ysp_vboxebf3_reset(e);
    return e;
}

// Accepts null and a partly built engine. The configuration stays with the caller.
void ysp_vboxebf3_delete(ysp_vboxebf3_t *e)
{
    if (!e)
        return;
    const int nmic = e->nmic, nsp = e->nsp;
    // The localiser goes first, since it calls back into this engine and is fed from the spectra
    // and the post-filter freed below.
    ysp_engine_ssl_clean(&e->ssl);
    for (ysp_strbuf_t **q : {e->mic_queues, e->mic2_queues, e->align_mic_queues})
        if (q)
            ysp_strbufs_delete(q, nmic);
    for (ysp_strbuf_t **q : {e->sp_queues, e->align_sp_queues})
        if (q)
            ysp_strbufs_delete(q, nsp);
    ysp_float_delete_p2(e->mic_overlap, nmic);
    ysp_float_delete_p2(e->sp_overlap, nsp);
    ysp_float_delete_p2(e->kalman_mic, nmic);
    ysp_complex_delete_p2(e->fft, nmic);
    ysp_complex_delete_p2(e->fft_sp, nsp);
    if (e->drft)
        ysp_drft_delete(e->drft);
    // A filter array is either null or complete, because ysp_vbox_filters_new frees a partial one
    // itself, so cleaning all nbin entries is right.
    ysp_vbox_filters_delete(e->erls, e->nbin, ysp_rls_clean);
    ysp_vbox_filters_delete(e->enlms, e->nbin, ysp_nlms_clean);
    if (e->kalman)
        ysp_kalman_delete(e->kalman);
    ysp_vboxebf3_edra_clean(e->edra);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->echo_covm)
        ysp_covm_delete(e->echo_covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    if (e->mask_bf)
        ysp_mask_bf_delete(e->mask_bf);
    if (e->equalizer)
        ysp_equalizer_delete(e->equalizer);
    if (e->jmmse2)
        ysp_jmmse_delete(e->jmmse2);
    if (e->gc)
        jrn_gain_controller_delete(e->gc);
    for (void *p : {(void *)e->analysis_window,
                    (void *)e->synthesis_window,
                    (void *)e->out_overlap,
                    (void *)e->drft_buf,
                    (void *)e->kalman_sp,
                    (void *)e->out,
                    (void *)e->echo,
                    (void *)e->sbf_speech,
                    (void *)e->sbf_noise,
                    (void *)e->sbf_count,
                    (void *)e->sbf_echo_speech,
                    (void *)e->sbf_echo_noise,
                    (void *)e->sbf_echo_count,
                    (void *)e->mask_mu_hist,
                    (void *)e->mask_mu,
                    (void *)e->entropy_pow,
                    (void *)e->entropy_band,
                    (void *)e->out_pcm,
                    (void *)e->out_short,
                    (void *)e->bs_window,
                    (void *)e->align_est})
        free(p);
    free(e);
}

// Returns signal state and run-time switches to their start without allocating. The registered
// callbacks stay, and so do values that level controls wrote into the configuration.
void ysp_vboxebf3_reset(ysp_vboxebf3_t *e)
{
    const Cfg *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp, hop = e->hop, nbin = e->nbin, wins = c->wins;
    ysp_strbufs_reset(e->mic_queues, nmic);
    if (e->mic2_queues)
        ysp_strbufs_reset(e->mic2_queues, nmic);
    ysp_strbufs_reset(e->sp_queues, nsp);

    const double pi = 3.14159265358979323846;
    // A sine window sampled at half steps: the squares of entries i and i + wins / 2 add up to 1.
    // For wins 4 the entries are 0.383, 0.924, 0.924, 0.383, and 0.146 + 0.854 = 1.
    for (int i = 0; i < wins; ++i)
        e->analysis_window[i] = (float)sin((i + 0.5) * pi / wins);
    // Derived from the analysis window, so that one has to be filled first.
    ysp_drft_init_synthesis_window(e->synthesis_window, e->analysis_window, wins);

    ysp_float_zero_p2(e->mic_overlap, nmic, hop);
    ysp_float_zero_p2(e->sp_overlap, nsp, hop);
    zero(e->out_overlap, hop);
    zero(e->drft_buf, wins);
    ysp_complex_zero_p2(e->fft, nmic, nbin);
    ysp_complex_zero_p2(e->fft_sp, nsp, nbin);
    zero(e->out, nbin);
    zero(e->echo, nbin);
    if (e->kalman_mic)
        ysp_float_zero_p2(e->kalman_mic, nmic, hop);
    zero(e->kalman_sp, hop);
    for (float *a :
         {e->sbf_speech, e->sbf_noise, e->sbf_echo_speech, e->sbf_echo_noise, e->mask_mu, e->entropy_pow})
        zero(a, nbin);
    zero(e->sbf_count, nbin);
    zero(e->sbf_echo_count, nbin);
    if (e->mask_mu_hist)
        zero(e->mask_mu_hist, c->n_mask_mu * nbin);
    zero(e->entropy_band, wins);
    zero(e->out_pcm, hop);
    zero(e->out_short, hop);

    if (e->covm)
        ysp_covm_reset(e->covm);
    if (e->echo_covm)
        ysp_covm_reset(e->echo_covm);
    ysp_bf_reset(e->bf);
    if (e->mask_bf)
        ysp_mask_bf_reset(e->mask_bf);
    for (int k = 0; e->erls && k < nbin; ++k)
        ysp_rls_reset(&e->erls[k]);
    for (int k = 0; e->enlms && k < nbin; ++k)
        ysp_nlms_reset(&e->enlms[k]);
    if (e->kalman)
        ysp_kalman_reset(e->kalman);
    ysp_vboxebf3_edra_reset(e->edra);
    ysp_engine_ssl_reset(&e->ssl);
    if (e->jmmse2)
        ysp_jmmse_reset(e->jmmse2);
    if (e->gc)
        jrn_gain_controller_reset(e->gc);

    // Both sides count as silent until a hop says otherwise; while mic_sil is set, block scaling
    // keeps its factor at 1.
    e->sp_sil = 1;
    e->mic_sil = 1;
    // ysp_vbox_covariance_beam flushes when the count equals bfflush_cnt, so the first hop after a
    // reset may update the weights. With a period of 3 the count runs 3, 2, 1, 3, which flushes on
    // every third hop.
    e->bfflush_count = c->bfflush_cnt;
    e->sp_sil_cnt = e->mic_sil_cnt = 0;
    ysp_vboxebf3_set_3A_level(e);
    e->agc_enable = e->echo_enable = e->denoise_enable = 1;
    e->gate_cnt = 0;
    e->eng_cnt_left = c->eng_cnt;
    e->mu_entropy_count = e->gf_mask_count = e->trick1_count = 0;
    ysp_vbox_bs_reset(e);
    e->micvolume = 1.0f;
    ysp_engine_rand_reset(&e->cnon_rand);
}

// Hands the configured direction to the beamformer, then initialises the weights. Neither
// ysp_vboxebf3_new nor ysp_vboxebf3_reset does this, so it is a separate step after them; theta
// and phi are read at the time of the call.
void ysp_vboxebf3_start(ysp_vboxebf3_t *e)
{
    ysp_bf_update_ovec(e->bf, e->cfg->theta, e->cfg->phi);
    ysp_bf_init_w(e->bf);
}

// ysp_vbox_hop_end calls fn once per hop with hop 16-bit samples. They lie in the engine's own
// out_short, which the next hop overwrites, so a receiver that needs them longer must copy them.
// With a null fn the hop is computed but not delivered.
void ysp_vboxebf3_set_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_notify_f fn)
{
    e->notify = fn;
    e->notify_ths = user;
}

void ysp_vboxebf3_set_ssl_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_ssl_notify_f fn)
{
    e->ssl_notify = fn;
    e->ssl_notify_ths = user;
}

void ysp_vboxebf3_set_eng_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_eng_notify_f fn)
{
    e->eng_notify = fn;
    e->eng_notify_ths = user;
}

/* ---- run-time controls ---- */

void ysp_vboxebf3_set_micvolume(ysp_vboxebf3_t *e, float v)
{
    e->micvolume = v;
}
// Only bit 0 of v counts, here and in the next two switches: 1 and 3 turn the stage on, 0 and 2
// turn it off.
void ysp_vboxebf3_set_agcenable(ysp_vboxebf3_t *e, int v)
{
    e->agc_enable = v & 1;
}
void ysp_vboxebf3_set_echoenable(ysp_vboxebf3_t *e, int v)
{
    e->echo_enable = v & 1;
}
void ysp_vboxebf3_set_denoiseenable(ysp_vboxebf3_t *e, int v)
{
    e->denoise_enable = v & 1;
}

// Levels count from 1, so level l reads table entry l - 1. The value goes to the first control
// present: AGC model, then jmmse2, then gc. Without a level table the clamped level is recorded
// and no gain changes.
void ysp_vboxebf3_set_agclevel(ysp_vboxebf3_t *e, int l)
{
    Cfg *c = e->cfg;
    e->agclevel = l = ysp_engine_level_clamp(l, c->n_agc_level);
    if (c->n_agc_level < 1)
        return;
    if (e->agc_model) {
        // agc_a2 is the factor ysp_vbox_edra_gains puts on the AGC model's output.
        c->agc_a2 = c->agc_model_level[l - 1];
    } else if (e->jmmse2) {
        c->jmmse2.agc_level = c->jmmse_agc_level[l - 1];
        c->jmmse2.max_gain = c->jmmse_max_gain[l - 1];
    } else if (e->gc) {
        e->gc->target = c->gc_gain_level[l - 1];
    }
}

void ysp_vboxebf3_set_denoiselevel(ysp_vboxebf3_t *e, int l)
{
    Cfg *c = e->cfg;
    e->denoiselevel = l = ysp_engine_level_clamp(l, c->n_ans_level);
    if (c->n_ans_level < 1)
        return;
    if (e->jmmse2)
        c->jmmse2.noise_suppress = c->jmmse_noise_suppress[l - 1];
    // gbias_level holds suppression strengths, not biases: an entry of 0.3 sets gbias to 0.7 and
    // turns use_fftsbf off.
    ysp_vboxebf3_set_denoisesuppress(e, c->gbias_level[l - 1]);
}

void ysp_vboxebf3_set_echolevel(ysp_vboxebf3_t *e, int l)
{
    e->echolevel = ysp_engine_level_clamp(l, e->cfg->n_aec_level);
}

// Stronger suppression means a smaller mask bias, and from 0.5 on also use_fftsbf: 0.8 gives a
// bias of 0.2 with use_fftsbf on.
void ysp_vboxebf3_set_denoisesuppress(ysp_vboxebf3_t *e, float f)
{
    e->cfg->use_fftsbf = f >= 0.5f;
    e->cfg->gbias = 1.0f - f;
}

void ysp_vboxebf3_set_sslenable(ysp_vboxebf3_t *e, int v)
{
    ysp_engine_ssl_set_enable(&e->ssl, v);
}

// Builds the localiser after construction. The new one is complete and checked before it is
// installed, so on failure (-1) the slot is left as it was. On success the slot owns it.
int ysp_vboxebf3_ssl_delay_new(ysp_vboxebf3_t *e)
{
    if (!e->cfg->use_maskssl && !e->cfg->use_maskssl2) {
        ysp_debug("no localiser configured (use_maskssl, use_maskssl2)\n");
        return -1;
    }
    const ysp_engine_ssl_ops_t *ops = nullptr;
    void *ssl = new_ssl(e, &ops);
    if (!ssl)
        return -1;
    ysp_engine_ssl_install(&e->ssl, ssl, ops);
    return 0;
}

// Only records level numbers that fit the present settings; it changes no gain. The AGC level is
// the nearest table entry, searched in the same order of controls as ysp_vboxebf3_set_agclevel,
// and 1 when there is none. Denoise and echo start at their highest level.
void ysp_vboxebf3_set_3A_level(ysp_vboxebf3_t *e)
{
    const Cfg *c = e->cfg;
    if (e->agc_model)
        e->agclevel = ysp_engine_level_nearest(c->agc_model_level, c->n_agc_level, c->agc_a2);
    else if (e->jmmse2)
        e->agclevel = ysp_engine_level_nearest(c->jmmse_agc_level, c->n_agc_level, c->jmmse2.agc_level);
    else if (e->gc)
        e->agclevel = ysp_engine_level_nearest(c->gc_gain_level, c->n_agc_level, e->gc->target);
    else
        e->agclevel = 1;
    e->denoiselevel = c->n_ans_level;
    e->echolevel = c->n_aec_level;
}

void ysp_vboxebf3_on_ssl2(void *engine, ysp_ssl_extp_t *items, int count, int t0, int t1)
{
    E *e = (E *)engine;
    // engine is the pointer new_ssl registered. The two int times become float for the user's
    // function, which is exact up to 16777216.
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_ths, items, count, (float)t0, (float)t1);
}

/* ---- post-filter object ---- */

void ysp_vboxebf3_aec_on_gainnet(void *edra, float *gains, int len, int)
{
    // Called by the echo model with the post-filter object as user pointer. ysp_vbox_edra_gains
    // reads band_gain right after feeding the model, so the gains have to arrive before that feed
    // returns.
    auto *d = (ysp_vboxebf3_edra_t *)edra;
    ysp_vbox_edra_copy(d->band_gain, d->nb_bands, gains, len);
}

// Writes the same band_gain as the echo model's callback. One frame feeds only one of the two
// models, so the later steps need not know which one ran.
void ysp_vboxebf3_denoise_on_gainnet(void *edra, float *gains, int len, int)
{
    auto *d = (ysp_vboxebf3_edra_t *)edra;
    ysp_vbox_edra_copy(d->band_gain, d->nb_bands, gains, len);
}

// Has its own array because band_gain is still needed: it is an input of the AGC model and
// replaces any AGC gain that comes out negative.
void ysp_vboxebf3_agc_on_gainnet(void *edra, float *gains, int len, int)
{
    auto *d = (ysp_vboxebf3_edra_t *)edra;
    ysp_vbox_edra_copy(d->agc_band_gain, d->nb_bands, gains, len);
}

ysp_vboxebf3_edra_t *ysp_vboxebf3_edra_init(ysp_vboxebf3_cfg_t *cfg)
{
    // The callbacks are given in the order echo, denoise, AGC. The first two have the same
    // signature and target, so the compiler would not notice a swap.
    return ysp_vbox_edra_new(
        cfg, {ysp_vboxebf3_aec_on_gainnet, ysp_vboxebf3_denoise_on_gainnet, ysp_vboxebf3_agc_on_gainnet});
}

void ysp_vboxebf3_edra_reset(ysp_vboxebf3_edra_t *edra)
{
    ysp_vbox_edra_reset(edra);
}
void ysp_vboxebf3_edra_clean(ysp_vboxebf3_edra_t *edra)
{
    ysp_vbox_edra_delete(edra);
}

/* ---- output stage ---- */

void ysp_vboxebf3_feed_agc2(ysp_vboxebf3_t *e, ysp_complex_t *out)
{
    ysp_vbox_feed_agc2(e, out);
}
void ysp_vboxebf3_feed_cnon(ysp_vboxebf3_t *e, ysp_complex_t *out)
{
    // Uses bin_gain, the mask with bias and limits applied, and not the raw copy the localiser
    // gets.
    ysp_vbox_feed_cnon(e, out, e->edra->bin_gain);
}
// Scales x in place and moves the hold and recovery state by one step per call, so it has to run
// exactly once per hop. With max_out 30000 a peak of 40000 gives 0.75 for that hop and the next
// four, then 0.825, 0.9075, 0.99825 and 1 if no further peak comes.
void ysp_vboxebf3_control_bs(ysp_vboxebf3_t *e, float *x, int n)
{
    ysp_vbox_control_bs(e, x, n);
}
// Keeps no state, unlike block scaling, so n is free. With max_out 32768 and a threshold of 0.8,
// samples up to about 26214 pass unchanged and 32768 becomes about 27402.
void ysp_vboxebf3_limiter(ysp_vboxebf3_t *e, float *x, int n)
{
    ysp_vbox_limiter(x, n, e->cfg->max_out, e->cfg->limiter_thresh);
}
