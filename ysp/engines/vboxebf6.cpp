/*
 * Builds, resets, tunes and frees the engine, and holds the callbacks that bring model gains and
 * localiser results back to it. ysp_vboxebf6_new checks the configuration, fills a zeroed record
 * block by block, and on failure passes it half built to ysp_vboxebf6_delete, so null members must
 * be expected there. Success ends in ysp_vboxebf6_reset; ysp_vboxebf6_start then has to steer the
 * beamformer before audio flows. The configuration is borrowed and also written by the level
 * setters, so it must outlive the engine, and engines sharing one record would share those values.
 */
#include "ysp/engines/vboxebf6.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "ysp/core/alloc.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/window.h"
#include "ysp/engines/vbox_out.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

using cfg_t = ysp_vboxebf6_cfg_t;

/* ---- post-filter object ---- */

void ysp_vboxebf6_aec_on_gainnet(void *edra, float *gains, int len, int)
{
    ysp_vboxebf6_edra_t *d = (ysp_vboxebf6_edra_t *)edra;
    ysp_vbox_edra_copy(d->band_gain, d->nb_bands, gains, len);
}

void ysp_vboxebf6_denoise_on_gainnet(void *edra, float *gains, int len, int)
{
    // Shares band_gain with the echo model's callback, so the order in which the two models report
    // decides whose gains stay.
    ysp_vboxebf6_edra_t *d = (ysp_vboxebf6_edra_t *)edra;
    ysp_vbox_edra_copy(d->band_gain, d->nb_bands, gains, len);
}

void ysp_vboxebf6_agc_on_gainnet(void *edra, float *gains, int len, int)
{
    ysp_vboxebf6_edra_t *d = (ysp_vboxebf6_edra_t *)edra;
    ysp_vbox_edra_copy(d->agc_band_gain, d->nb_bands, gains, len);
}

ysp_vboxebf6_edra_t *ysp_vboxebf6_edra_init(cfg_t *cfg)
{
    // The initialiser is positional: echo, denoise, AGC. Swapped entries would still compile, as
    // all three functions have the same signature.
    return ysp_vbox_edra_new(cfg, ysp_vbox_edra_notify_t{ysp_vboxebf6_aec_on_gainnet,
                                                         ysp_vboxebf6_denoise_on_gainnet,
                                                         ysp_vboxebf6_agc_on_gainnet});
}

void ysp_vboxebf6_edra_reset(ysp_vboxebf6_edra_t *edra)
{
    ysp_vbox_edra_reset(edra);
}

void ysp_vboxebf6_edra_clean(ysp_vboxebf6_edra_t *edra)
{
    ysp_vbox_edra_delete(edra);
}

/* ---- localiser ---- */

void ysp_vboxebf6_on_ssl2(void *engine, ysp_ssl_extp_t *items, int count, int t0, int t1)
{
    ysp_vboxebf6_t *e = (ysp_vboxebf6_t *)engine;
    // The listener is looked up at each result, so it can be set after the localiser was built;
    // results that come without one are dropped.
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_ths, items, count, (float)t0, (float)t1);
}

namespace {

/* The localiser the switches ask for (maskssl first), or null with ops
 * null when they ask for none. *fail is set when one was asked for and
 * cannot be built or listens to more microphones than the engine has. */
void *make_ssl(ysp_vboxebf6_t *e, const ysp_engine_ssl_ops_t **ops, bool *fail)
{
    cfg_t *c = e->cfg;
    *ops = nullptr;
    *fail = false;
    int nmic = 0;
    void *ssl = nullptr;
    if (c->use_maskssl) {
        ysp_maskssl_t *s = ysp_maskssl_new(&c->maskssl);
        if (s) {
            ysp_maskssl_set_notify(s, e, ysp_vboxebf6_on_ssl2);
            nmic = s->nmic;
            *ops = &ysp_engine_ssl_maskssl_ops;
        }
        ssl = s;
    } else if (c->use_maskssl2) {
        ysp_maskssl2_t *s = ysp_maskssl2_new(&c->maskssl2);
        if (s) {
            ysp_maskssl2_set_notify(s, e, ysp_vboxebf6_on_ssl2);
            nmic = s->nmic;
            *ops = &ysp_engine_ssl_maskssl2_ops;
        }
        ssl = s;
    } else {
        // Asking for no localiser is a valid choice, so *fail stays false; callers must test it to
        // tell this null from an error.
        return nullptr;
    }
    if (!ssl) {
        ysp_debug("localiser cannot be built\n");
        *fail = true;
        return nullptr;
    }
    // For example, a four-microphone localiser on a two-microphone engine is refused. It is
    // deleted through *ops, so *ops may be cleared only afterwards.
    if (nmic > e->nmic) {
        ysp_debug("localiser listens to %d microphones, the engine has %d\n", nmic, e->nmic);
        (*ops)->del(ssl);
        *ops = nullptr;
        *fail = true;
        return nullptr;
    }
    return ssl;
}

/* What the engine cannot run is refused before anything is built. */
int check_cfg(const cfg_t *c)
{
    if (!c->gainnet2_cfg) {
        ysp_debug("no echo model loaded (aecmdl_fn)\n");
        return -1;
    }
    if (ysp_engine_check_counts(c->nmicchannel, c->nspchannel))
        return -1;
    /* The entropy measure works in two stack arrays of 1024 floats. */
    if (c->wins < 2 || c->wins > YSP_VBOXEBF6_MAX_WINS || c->wins % 2) {
        ysp_debug("wins %d must be even and in 2 ... %d\n", c->wins, YSP_VBOXEBF6_MAX_WINS);
        return -1;
    }
    if (c->rate <= 0) {
        ysp_debug("rate %d must be positive\n", c->rate);
        return -1;
    }
    /* The echo stage reads the leak rows whenever the reference plays. */
    if (c->leak_frame < 1) {
        ysp_debug("leak_frame %d must be at least 1\n", c->leak_frame);
        return -1;
    }
    if (ysp_engine_check_channels("mic_channel", c->mic_channel, c->nmicchannel, c->channel) ||
        (c->mic_channel2 &&
         ysp_engine_check_channels("mic_channel2", c->mic_channel2, c->nmicchannel, c->channel)) ||
        ysp_engine_check_channels("mix_channel", c->mix_channel, c->nmixchannel, c->channel) ||
        ysp_engine_check_channels("sp_channel", c->sp_channel, c->nspchannel, c->channel))
        return -1;
    if (c->nbfchannel < 1 || c->nbfchannel > c->nmicchannel) {
        ysp_debug("nbfchannel %d must be in 1 ... %d\n", c->nbfchannel, c->nmicchannel);
        return -1;
    }
    // The covariances are sized by nbfchannel and the beamformer by its own record, so the two
    // counts have to agree.
    if (c->bf.nmic != c->nbfchannel) {
        ysp_debug("beamformer has %d microphones, nbfchannel is %d\n", c->bf.nmic, c->nbfchannel);
        return -1;
    }
    return 0;
}

} // namespace

void ysp_vboxebf6_delete(ysp_vboxebf6_t *e)
{
    if (!e)
        return;
    // Sizes are those stored at build time and not the configuration's, so an owner's later edits
    // cannot make the row counts wrong.
    const int L = e->nleak;
    ysp_strbufs_delete(e->mic_queues, e->nmic);
    ysp_strbufs_delete(e->mix_queues, e->nmix);
    if (e->mic2_queues)
        ysp_strbufs_delete(e->mic2_queues, e->nmic);
    ysp_strbufs_delete(e->sp_queues, e->nsp);
    if (e->drft)
        ysp_drft_delete(e->drft);
    ysp_float_delete_p2(e->mic_overlap, e->nmic + 1);
    ysp_float_delete_p2(e->sp_overlap, e->nsp);
    ysp_complex_delete_p2(e->fft, e->nmic + 1);
    ysp_complex_delete_p2(e->fft_sp, e->nsp);
    ysp_vbox_filters_delete(e->erls, e->nbin, ysp_rls_clean);
    ysp_vbox_filters_delete(e->enlms, e->nbin, ysp_nlms_clean);
    if (e->edra)
        ysp_vboxebf6_edra_clean(e->edra);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->echo_covm)
        ysp_covm_delete(e->echo_covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    if (e->equalizer)
        ysp_equalizer_delete(e->equalizer);
    ysp_engine_ssl_clean(&e->ssl);
    for (ysp_jmmse_t *j : {e->jmmse2, e->jmmse3, e->jmmse4, e->jmmse5})
        if (j)
            ysp_jmmse_delete(j);
    if (e->gc)
        jrn_gain_controller_delete(e->gc);
    ysp_complex_delete_p2(e->echo_hist, L);
    ysp_float_delete_p2(e->echo_pow_hist, L);
    ysp_float_delete_p2(e->leak_gain, L + 1);
    ysp_float_delete_p2(e->leak_pow, L + 1);
    // free accepts null, so blocks that were never built need no test.
    for (void *p : {(void *)e->analysis_window, (void *)e->synthesis_window, (void *)e->drft_buf,
                    (void *)e->out_overlap, (void *)e->out, (void *)e->echo, (void *)e->out_pcm,
                    (void *)e->out_short, (void *)e->alg_fft, (void *)e->alg_fft_save, (void *)e->echo_pow,
                    (void *)e->out_pow, (void *)e->preemph, (void *)e->bs_window})
        free(p);
    free(e);
}

ysp_vboxebf6_t *ysp_vboxebf6_new(cfg_t *c)
{
    if (!c) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (check_cfg(c))
        return nullptr;
    // Zeroed, so that ysp_vboxebf6_delete can tell built blocks from missing ones.
    ysp_vboxebf6_t *e = ysp_zalloc<ysp_vboxebf6_t>(1);
    if (!e)
        return nullptr;
    e->cfg = c;
    e->nmic = c->nmicchannel;
    e->nsp = c->nspchannel;
    // With wins 512 the hop is 256 and there are 257 bins, from zero to the Nyquist frequency.
    // check_cfg refuses odd wins, which keeps wins equal to 2 * hop; the reset relies on that.
    e->hop = c->wins / 2;
    e->nbin = c->wins / 2 + 1;
    e->nmix = c->nmixchannel;
    e->nleak = c->leak_frame;
    // The slot is not set up yet, so this failure frees the bare record and does not go through
    // ysp_vboxebf6_delete, which would clean the slot.
    if (ysp_engine_ssl_init(&e->ssl)) {
        free(e);
        return nullptr;
    }
    const int wins = c->wins, hop = e->hop, nbin = e->nbin, nmic = e->nmic, nsp = e->nsp, L = e->nleak;
    bool ok = (e->mic_queues = ysp_strbufs_new(nmic)) && (e->mix_queues = ysp_strbufs_new(e->nmix)) &&
              (!c->mic_channel2 || (e->mic2_queues = ysp_strbufs_new(nmic))) &&
              (e->sp_queues = ysp_strbufs_new(nsp)) && (e->analysis_window = ysp_zalloc<float>(wins)) &&
              (e->synthesis_window = ysp_zalloc<float>(wins)) &&
              (e->mic_overlap = ysp_float_new_p2(nmic + 1, hop)) &&
              (e->sp_overlap = ysp_float_new_p2(nsp, hop)) && (e->out_overlap = ysp_zalloc<float>(hop)) &&
              (e->drft = ysp_drft_new(wins)) && (e->drft_buf = ysp_zalloc<float>(wins)) &&
              (e->fft = ysp_complex_new_p2(nmic + 1, nbin)) && (e->fft_sp = ysp_complex_new_p2(nsp, nbin));
    /* Without references no filter is configured (nor needed). */
    if (ok && nsp > 0 && c->use_nlms)
        ok = (e->enlms = ysp_vbox_filters_new(nbin, &c->echo_nlms, ysp_nlms_init, ysp_nlms_clean));
    else if (ok && nsp > 0 && c->use_rls)
        ok = (e->erls = ysp_vbox_filters_new(nbin, &c->echo_rls, ysp_rls_init, ysp_rls_clean));
    ok = ok && (e->out = ysp_zalloc<ysp_complex_t>(nbin)) && (e->echo = ysp_zalloc<ysp_complex_t>(nbin)) &&
         (e->alg_fft = ysp_zalloc<ysp_complex_t>(nbin)) &&
         (e->alg_fft_save = ysp_zalloc<ysp_complex_t>(nbin));
    // Fixed for the engine's life: the reset keeps it, and the AGC level functions choose by it.
    // It must be set before the reset at the end.
    e->agc_model = c->agc_gainnet_cfg != nullptr;
    ok = ok && (e->edra = ysp_vboxebf6_edra_init(c));
    // With a fixed direction no covariance is tracked, so both stay null; the beamformer itself is
    // still built.
    if (ok && !c->use_fixtheta) {
        ok = (e->covm = ysp_covm_new(&c->covm, nbin, c->nbfchannel)) &&
             (!c->use_echocovm || (e->echo_covm = ysp_covm_new(&c->echo_covm, nbin, c->nbfchannel)));
    }
    ok = ok && (e->bf = ysp_bf_new(&c->bf, wins)) &&
         (!c->use_eq || (e->equalizer = ysp_equalizer_new(&c->eq)));
    // Under use_ssl_delay the slot stays empty until ysp_vboxebf6_ssl_delay_new fills it.
    if (ok && !c->use_ssl_delay) {
        const ysp_engine_ssl_ops_t *ops;
        bool fail;
        void *ssl = make_ssl(e, &ops, &fail);
        if (fail)
            ok = false;
        else if (ssl)
            ysp_engine_ssl_install(&e->ssl, ssl, ops);
    }
    ok = ok && (e->out_pcm = ysp_zalloc<float>(hop)) && (e->out_short = ysp_zalloc<short>(hop));
    // A block that is switched off counts as success and keeps its null pointer, by which later
    // code knows to skip it.
    ok = ok && (!c->use_jmmse2 || (e->jmmse2 = ysp_jmmse_new(&c->jmmse2))) &&
         (!c->use_jmmse3 || (e->jmmse3 = ysp_jmmse_new(&c->jmmse3))) &&
         (!c->use_jmmse4 || (e->jmmse4 = ysp_jmmse_new(&c->jmmse4))) &&
         (!c->use_jmmse5 || (e->jmmse5 = ysp_jmmse_new(&c->jmmse5)));
    if (ok && c->use_gc) {
        ok = (e->gc = jrn_gain_controller_new(&c->gc)) && jrn_gain_controller_set_mode(e->gc, 0) == 0;
        if (ok)
            e->gc->target = c->gc_gain;
    }
    // The echo histories have one row per leak frame, the leak tables one more: leak_frame 4 gives
    // 4 and 5 rows. ysp_vboxebf6_delete and the reset use the same counts, so change all three
    // together.
    ok = ok && (!c->use_bs_win || (e->bs_window = ysp_math_create_hanning_window2(hop))) &&
         (e->echo_pow = ysp_zalloc<float>(nbin)) && (e->echo_hist = ysp_complex_new_p2(L, nbin)) &&
         (e->echo_pow_hist = ysp_float_new_p2(L, nbin)) && (e->leak_gain = ysp_float_new_p2(L + 1, nbin)) &&
         (e->leak_pow = ysp_float_new_p2(L + 1, nbin)) && (e->out_pow = ysp_zalloc<float>(nbin)) &&
         (!c->use_freq_preemph || (e->preemph = ysp_zalloc<float>(nbin)));
    if (!ok) {
        ysp_debug("engine cannot be built\n");
        ysp_vboxebf6_delete(e);
        return nullptr;
    }
    ysp_vboxebf6_reset(e);
    return e;
}

void ysp_vboxebf6_reset(ysp_vboxebf6_t *e)
{
    const cfg_t *c = e->cfg;
    /* Sizes as built: the owner may not resize a running engine's record. */
    const int hop = e->hop, wins = 2 * hop, nbin = e->nbin, L = e->nleak;
    ysp_strbufs_reset(e->mic_queues, e->nmic);
    ysp_strbufs_reset(e->mix_queues, e->nmix);
    if (e->mic2_queues)
        ysp_strbufs_reset(e->mic2_queues, e->nmic);
    ysp_strbufs_reset(e->sp_queues, e->nsp);
    // The squares of points half a window apart add to 1: for wins 4 the values are 0.383, 0.924,
    // 0.924, 0.383, and 0.146 + 0.854 = 1. The half-sample offset keeps the window symmetric and
    // free of zeros.
    for (int i = 0; i < wins; ++i)
        e->analysis_window[i] = (float)sin((i + 0.5) * 3.14159265358979 / wins);
    ysp_drft_init_synthesis_window(e->synthesis_window, e->analysis_window, wins);

    ysp_float_zero_p2(e->mic_overlap, e->nmic + 1, hop);
    ysp_float_zero_p2(e->sp_overlap, e->nsp, hop);
    memset(e->out_overlap, 0, sizeof(float) * (size_t)hop);
    ysp_complex_zero_p2(e->fft, e->nmic + 1, nbin);
    ysp_complex_zero_p2(e->fft_sp, e->nsp, nbin);
    if (e->covm)
        ysp_covm_reset(e->covm);
    if (e->echo_covm)
        ysp_covm_reset(e->echo_covm);
    ysp_bf_reset(e->bf);
    for (int k = 0; e->erls && k < nbin; ++k)
        ysp_rls_reset(&e->erls[k]);
    for (int k = 0; e->enlms && k < nbin; ++k)
        ysp_nlms_reset(&e->enlms[k]);
    for (ysp_complex_t *a : {e->echo, e->out, e->alg_fft, e->alg_fft_save})
        memset(a, 0, sizeof(*a) * (size_t)nbin);
    memset(e->echo_pow, 0, sizeof(float) * (size_t)nbin);
    memset(e->out_pow, 0, sizeof(float) * (size_t)nbin);
    ysp_complex_zero_p2(e->echo_hist, L, nbin);
    ysp_float_zero_p2(e->echo_pow_hist, L, nbin);
    ysp_float_zero_p2(e->leak_gain, L + 1, nbin);
    ysp_float_zero_p2(e->leak_pow, L + 1, nbin);

    ysp_vboxebf6_edra_reset(e->edra);
    for (ysp_jmmse_t *j : {e->jmmse2, e->jmmse3, e->jmmse4, e->jmmse5})
        if (j)
            ysp_jmmse_reset(j);
    if (e->gc)
        jrn_gain_controller_reset(e->gc);
    if (e->equalizer)
        ysp_equalizer_reset(e->equalizer);

    // From bin s up the weight follows 1 + (m - 1) * ((k - s) / (nbin - s))^p, going from 1 at k =
    // s towards m. With s = 57, nbin = 257, p = 2 and m = 3, bin 157 gets 1 + 2 * 0.25 = 1.5.
    if (e->preemph) {
        const double s = c->pre_clip_s, p = c->pre_pow_ratio, m = c->pre_mul_ratio;
        const double f = (m - 1.0) * pow(nbin - s, -p);
        for (int k = 0; k < nbin; ++k)
            e->preemph[k] = (float)(1.0 + f * pow(k - s, p));
    }

    e->sp_sil_cnt = e->sp_sil_long_cnt = e->mic_sil_cnt = 0;
    // Both directions start out as silent until a detector says otherwise.
    e->sp_sil = e->sp_sil_long = e->mic_sil = 1;
    ysp_engine_ssl_reset(&e->ssl);
    e->bfflush_count = c->bfflush_cnt;
    // Follows the gain controller's reset, since the level may be read from its target.
    ysp_vboxebf6_set_3A_level(e);
    e->noise_state_aec = 0;
    // Switches and volume set at run time go back to their start values in this reset, so the
    // owner has to apply them again; the notify callbacks are kept.
    e->agc_enable = e->echo_enable = e->denoise_enable = 1;
    e->gate_cnt = 0;
    e->entropy_count = e->entropy_in_count = e->entropy_speech = e->entropy_restart = 0;
    ysp_vbox_bs_reset(e);
    e->micvolume = 1.0f;
    e->aec_alg_factor = e->denoise_alg_factor = e->alg_factor = 1.0f;
    ysp_engine_rand_reset(&e->cnon_rand);
}

void ysp_vboxebf6_start(ysp_vboxebf6_t *e)
{
    // The steering goes in first, so that the initial weights are made with the new direction in
    // place.
    ysp_bf_update_ovec(e->bf, e->cfg->theta, e->cfg->phi);
    ysp_bf_init_w(e->bf);
}

void ysp_vboxebf6_set_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_notify_f fn)
{
    e->notify_ths = user;
    e->notify = fn;
}

void ysp_vboxebf6_set_ssl_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_ssl_notify_f fn)
{
    e->ssl_notify_ths = user;
    e->ssl_notify = fn;
}

void ysp_vboxebf6_set_eng_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_eng_notify_f fn)
{
    e->eng_notify_ths = user;
    e->eng_notify = fn;
}

void ysp_vboxebf6_set_micvolume(ysp_vboxebf6_t *e, float v)
{
    e->micvolume = v;
}
void ysp_vboxebf6_set_agcenable(ysp_vboxebf6_t *e, int v)
{
    // Only the lowest bit counts, as the field is one bit wide: 2 switches off, 3 switches on.
    e->agc_enable = v & 1;
}
void ysp_vboxebf6_set_echoenable(ysp_vboxebf6_t *e, int v)
{
    e->echo_enable = v & 1;
}
void ysp_vboxebf6_set_denoiseenable(ysp_vboxebf6_t *e, int v)
{
    e->denoise_enable = v & 1;
}

void ysp_vboxebf6_set_3A_level(ysp_vboxebf6_t *e)
{
    // Works backwards from the AGC value in force to the level nearest to it, trying the model's
    // table first, then the suppressor's, then the gain controller's; without any of them the
    // level is 1. Levels count from 1, as the setters read entry l - 1.
    const cfg_t *c = e->cfg;
    const int n = c->n_agc_level;
    /* The suppressor searched is "jmmse2", though the setter writes "jmmse4". */
    if (e->agc_model)
        e->agclevel = ysp_engine_level_nearest(c->agc_model_level, n, c->agc_a2);
    else if (e->jmmse2)
        e->agclevel = ysp_engine_level_nearest(c->jmmse_agc_level, n, c->jmmse2.agc_level);
    else if (e->gc)
        e->agclevel = ysp_engine_level_nearest(c->gc_gain_level, n, e->gc->target);
    else
        e->agclevel = 1;
    // No search here: both take the top level, so a table of five gives 5.
    e->denoiselevel = c->n_ans_level;
    e->echolevel = c->n_aec_level;
}

void ysp_vboxebf6_set_agclevel(ysp_vboxebf6_t *e, int l)
{
    cfg_t *c = e->cfg;
    const int n = c->n_agc_level;
    // The clamped level is stored even without a table; the early return then keeps entry l - 1
    // from being read.
    e->agclevel = l = ysp_engine_level_clamp(l, n);
    if (n < 1)
        return;
    // The three tests are independent, so one call can set several stages: level 2 takes entry 1
    // of each table used.
    if (e->agc_model)
        c->agc_a2 = c->agc_model_level[l - 1];
    if (e->jmmse4) {
        c->jmmse4.agc_level = c->jmmse_agc_level[l - 1];
        c->jmmse4.max_gain = c->jmmse_max_gain[l - 1];
    }
    // Goes into the live controller and not into gc_gain, so a new engine on the same
    // configuration starts from gc_gain again.
    if (e->gc)
        e->gc->target = c->gc_gain_level[l - 1];
}

void ysp_vboxebf6_set_echolevel(ysp_vboxebf6_t *e, int l)
{
    cfg_t *c = e->cfg;
    const int n = c->n_aec_level;
    e->echolevel = l = ysp_engine_level_clamp(l, n);
    // leak_scale lives in the configuration, so the new value outlasts a reset.
    if (n >= 1)
        c->leak_scale = c->aec_leak_scale[l - 1];
}

void ysp_vboxebf6_set_denoisesuppress(ysp_vboxebf6_t *e, float f)
{
    if (e->jmmse2)
        e->cfg->jmmse2.noise_suppress = f;
    if (e->jmmse3)
        e->cfg->jmmse3.noise_suppress = f;
}

void ysp_vboxebf6_set_denoiselevel(ysp_vboxebf6_t *e, int l)
{
    const cfg_t *c = e->cfg;
    const int n = c->n_ans_level;
    // A later direct call of ysp_vboxebf6_set_denoisesuppress changes the factor but not the level
    // stored here.
    e->denoiselevel = l = ysp_engine_level_clamp(l, n);
    if (n >= 1)
        ysp_vboxebf6_set_denoisesuppress(e, c->jmmse_noise_suppress[l - 1]);
}

int ysp_vboxebf6_ssl_delay_new(ysp_vboxebf6_t *e)
{
    const ysp_engine_ssl_ops_t *ops;
    bool fail;
    // The localiser is complete before the slot sees it, and on failure the slot is left as it
    // was.
    void *ssl = make_ssl(e, &ops, &fail);
    if (fail)
        return -1;
    ysp_engine_ssl_install(&e->ssl, ssl, ops);
    return 0;
}

void ysp_vboxebf6_feed_agc2(ysp_vboxebf6_t *e, ysp_complex_t *out)
{
    ysp_vbox_feed_agc2(e, out);
}

void ysp_vboxebf6_control_bs(ysp_vboxebf6_t *e, float *x, int n)
{
    ysp_vbox_control_bs(e, x, n);
}
