/*
 * Runs an echo-cancelling, beamforming engine over multichannel 16-bit audio, in windows that
 * overlap by half. Feed splits the input into per-channel buffers and, for each whole hop,
 * process_hop transforms the channels, updates the silence gates and drives the echo stage, the
 * spatial stage and the localiser. Flush takes a frame with its mask, updates the beamformer and
 * hands one hop of samples to the notify callback. Building ends in a reset, which also fills the
 * windows; start then sets the look direction. The limiter state is shared across engines, the
 * rest belongs to one engine.
 */
#include "ysp/engines/gainnet_bf4.h"

#include <math.h>
#include <string.h>

#include "ysp/bfio/preemph.h"
#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/core/window.h"

namespace {

using Cfg = ysp_gainnet_bf4_cfg_t;

/* Shared by every bf4 engine of the process; never reset. */
ysp_gainnet_bf4_limiter_t g_limiter = {1.0f, 1.0f, 0};

// Below the 16-bit maximum of 32767, which leaves some headroom before the conversion to short.
const float kLimit = 30000.0f;

/* What the engine would index outside its arrays, or could not run. */
int check_cfg(const Cfg *c)
{
    const int nmic = c->nmicchannel, nsp = c->nspchannel;
    // The counts are tested first, because the channel lists are then walked by them.
    if (ysp_engine_check_counts(nmic, nsp) != 0 ||
        ysp_engine_check_channels("mic_channel", c->mic_channel, nmic, c->channel) != 0 ||
        ysp_engine_check_channels("sp_channel", c->sp_channel, nsp, c->channel) != 0)
        return -1;
    // wins must be even because a hop is half of it. The upper limit gives wins / 2 + 1 =
    // YSP_GAINNET_BF4_MAX_NBIN bins at most, which is the size of eband below.
    if (c->wins < 2 || c->wins % 2 != 0 || c->wins > 2 * (YSP_GAINNET_BF4_MAX_NBIN - 1)) {
        ysp_debug("wins %d not an even number of 2 ... %d\n", c->wins, 2 * (YSP_GAINNET_BF4_MAX_NBIN - 1));
        return -1;
    }
    if (c->nb_bands < 2) {
        ysp_debug("nb_bands %d below 2\n", c->nb_bands);
        return -1;
    }
    if (c->nb_delta_ceps < 0 || c->nb_delta_ceps > c->nb_bands) {
        ysp_debug("nb_delta_ceps %d outside 0 ... nb_bands %d\n", c->nb_delta_ceps, c->nb_bands);
        return -1;
    }
    if (c->use_ceps && c->ceps_mem < 2) {
        ysp_debug("ceps_mem %d below 2\n", c->ceps_mem);
        return -1;
    }
    if (c->lt < 0 || c->lf < 0) {
        ysp_debug("lt %d or lf %d below 0\n", c->lt, c->lf);
        return -1;
    }
    const int nbin = c->wins / 2 + 1;
    int eband[YSP_GAINNET_BF4_MAX_NBIN];
    // Has to come before the filterbank is laid out: it bounds nb_bands by nbin, and so by the
    // length of eband.
    if (c->nb_bands > nbin) {
        ysp_debug("nb_bands %d: more bands than the %d bins\n", c->nb_bands, nbin);
        return -1;
    }
    ysp_gainnet_bf4_xfilterbank_init(eband, c->nb_bands, c->rate, nbin);
    // A negative entry marks a band that received no bins.
    for (int b = 0; b < c->nb_bands; ++b)
        if (eband[b] < 0) {
            ysp_debug("nb_bands %d leaves band %d without bins\n", c->nb_bands, b);
            return -1;
        }
    const ysp_gainnet5_cfg_t *m = c->gainnet5_cfg;
    if (!m) {
        ysp_debug("no echo-suppressor model\n");
        return -1;
    }
    /* ns sees the nf microphone features, de [x, ns, echo features]. */
    const int nf = c->nb_features;
    // A missing layer counts as width 0. With 40 features and an ns output of 64, de must take 2 *
    // 40 + 64 = 144 inputs.
    if (ysp_engine_check_width("gainnet5", m->ns_dnn ? m->ns_dnn->in : 0, nf) != 0 ||
        ysp_engine_check_width("gainnet5 de", m->de_dnn ? m->de_dnn->in : 0,
                               2 * nf + (m->ns_odnn ? m->ns_odnn->out : 0)) != 0)
        return -1;
    if (ysp_engine_check_same("bf microphones", c->bf.nmic, nmic) != 0 ||
        ysp_engine_check_same("aspec microphones", c->aspec.nmic, nmic) != 0)
        return -1;
    // Without references no echo filters are built, so their settings are not looked at.
    if (nsp > 0 && (ysp_engine_check_same("echo_rls channel", c->echo_rls.channel, nmic) != 0 ||
                    ysp_engine_check_same("echo_rls N", c->echo_rls.N, nsp) != 0))
        return -1;
    return 0;
}

/* The localiser's own microphone count and framing. */
int check_ssl(const Cfg *c)
{
    // The localiser may use fewer microphones than the engine, but not more.
    if (c->maskssl2.maskaspec.nmic > c->nmicchannel) {
        ysp_debug("maskssl2 has %d microphones, the engine %d\n", c->maskssl2.maskaspec.nmic, c->nmicchannel);
        return -1;
    }
    return ysp_engine_check_same("maskssl2 wins", c->maskssl2.wins, c->wins);
}

// The caller owns the result until it is installed. The settings are checked again here because
// ssl_delay_new arrives without the check made while building the engine.
ysp_maskssl2_t *make_ssl(ysp_gainnet_bf4_t *e)
{
    if (check_ssl(e->cfg) != 0)
        return nullptr;
    ysp_maskssl2_t *s = ysp_maskssl2_new(&e->cfg->maskssl2);
    if (!s) {
        ysp_debug("no localiser\n");
        return nullptr;
    }
    ysp_maskssl2_set_notify(s, e, ysp_gainnet_bf4_on_ssl2);
    return s;
}

/* A gate: energy above the threshold holds it open for cnt hops. */
void gate(float energy, float thresh, int cnt, int *counter, ysp_gainnet_bf4_t *e, bool mic)
{
    // The flags mean silence, so an open gate is 0. Reset starts both at 1.
    if (mic)
        e->mic_sil = ysp_engine_hold(energy > thresh, cnt, counter, e->mic_sil);
    else
        e->sp_sil = ysp_engine_hold(energy > thresh, cnt, counter, e->sp_sil);
}

/* One channel's hop: filters, framing, window, transform, scale. Returns
 * the mean square of the filtered hop. */
double analyse(ysp_gainnet_bf4_t *e, const short *pcm, int ch, float *prev, ysp_complex_t *out)
{
    // hop_buf and fft_buf are scratch shared by all channels, so channels must be analysed one
    // after another. What has to last between hops sits in prev and in the filter memories picked
    // by ch.
    const Cfg *c = e->cfg;
    const int hop = e->hop;
    float *x = e->hop_buf;
    for (int i = 0; i < hop; ++i)
        x[i] = (float)pcm[i];
    // ch counts the microphones first and then the references: with 4 microphones, reference 1
    // uses slot 5.
    if (c->use_preemph) {
        ysp_preemph_dc(x, e->dc_mem[ch], hop);
        e->preemph_mem[ch] = ysp_preemph_asis(x, hop, e->preemph_mem[ch]);
    }
    // Summed after the filters, so the far-end threshold applies to the filtered signal, not to
    // the raw samples.
    double ms = 0.0;
    for (int i = 0; i < hop; ++i)
        ms += (double)x[i] * x[i];
    ysp_drft_frame_analysis(e->drft, e->fft_buf, prev, out, x, c->wins, e->window);
    ysp_engine_scale(out, e->nbin, c->fft_scale);
    return ms / hop;
}

// The order matters: the far-end gate decides whether the echo filters adapt in this hop, and the
// echo stage produces the spectra that the later steps read.
void process_hop(ysp_gainnet_bf4_t *e)
{
    const Cfg *c = e->cfg;
    for (int i = 0; i < e->nmic; ++i)
        analyse(e, (const short *)e->mic_bufs[i]->data, i, e->analysis_mem[i], e->fft[i]);
    double esp = 0.0;
    for (int j = 0; j < e->nsp; ++j) {
        double ms =
            analyse(e, (const short *)e->sp_bufs[j]->data, e->nmic + j, e->sp_analysis_mem[j], e->sp_fft[j]);
        // Only the first reference drives the far-end gate; without references the energy stays 0.
        if (j == 0)
            esp = ms;
    }
    gate((float)esp, c->spenr_thresh, c->spenr_cnt, &e->sp_sil_cnt, e, false);
    ysp_gainnet_bf4_feed_aec(e, e->fft, e->sp_fft);
    ysp_gainnet_bf4_feed_bf(e, e->aec_fft);
    // Measured after the echo stage, which may have replaced fft with the residual, so remaining
    // speech rather than echo should open this gate. The spatial stage above still ran with the
    // previous hop's mic_sil.
    const float emic = ysp_engine_power<float>(e->fft[0], 1, e->nbin - 1);
    gate(emic, c->micenr_thresh, c->micenr_cnt, &e->mic_sil_cnt, e, true);
    const int sil = e->mic_sil;
    // The localiser gets the spectra as the echo stage left them, with the first suppressor's
    // gains as its mask. aec[0] exists whether there is one suppressor or one per microphone.
    ysp_engine_ssl_feed(&e->maskssl2, [&](void *s) {
        ysp_maskssl2_feed_fft2((ysp_maskssl2_t *)s, e->fft, e->aec[0].bin_gain, sil);
    });
}

} // namespace

ysp_gainnet_bf4_t *ysp_gainnet_bf4_new(ysp_gainnet_bf4_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    // The configuration is checked before anything is allocated, so these failures have nothing to
    // release.
    if (check_cfg(cfg) != 0)
        return nullptr;
    // With use_ssl_delay the localiser is built later by ysp_gainnet_bf4_ssl_delay_new, which
    // checks its settings then.
    if (cfg->use_maskssl2 && !cfg->use_ssl_delay && check_ssl(cfg) != 0)
        return nullptr;
    ysp_gainnet_bf4_t *e = ysp_zalloc<ysp_gainnet_bf4_t>(1);
    if (!e)
        return nullptr;
    e->cfg = cfg;
    e->nmic = cfg->nmicchannel;
    e->nsp = cfg->nspchannel;
    e->hop = cfg->wins / 2;
    e->nbin = e->hop + 1;
    ysp_queue_init(&e->fft_queue);
    ysp_queue_init(&e->held);
    ysp_hoard_init2(&e->fft_hoard, (int)offsetof(ysp_gainnet_bf4_fft_t, hoard_n), 10, ysp_gainnet_bf4_fft_new,
                    ysp_gainnet_bf4_fft_delete, e);
    // Delete begins by cleaning this holder, so it can be used only once this has succeeded; until
    // then just the struct is freed.
    if (ysp_engine_ssl_init(&e->maskssl2) != 0) {
        free(e);
        return nullptr;
    }
    const int nmic = e->nmic, nsp = e->nsp, nch = nmic + nsp, wins = cfg->wins, hop = e->hop, nbin = e->nbin;
    // The chain stops at the first failure and the later members stay null, which delete copes
    // with. Note the layout: fft is indexed by microphone and then bin, aec_fft by bin and then
    // microphone.
    bool ok = (e->mic_bufs = ysp_strbufs_new(nmic)) && (e->sp_bufs = ysp_strbufs_new(nsp)) &&
              (e->window = ysp_zalloc<float>(wins)) && (e->synth_window = ysp_zalloc<float>(wins)) &&
              (e->drft = ysp_drft_new(wins)) && (e->fft_buf = ysp_zalloc<float>(wins)) &&
              (e->hop_buf = ysp_zalloc<float>(hop)) && (e->analysis_mem = ysp_float_new_p2(nmic, hop)) &&
              (e->sp_analysis_mem = ysp_float_new_p2(nsp, hop)) && (e->synth_mem = ysp_zalloc<float>(hop)) &&
              (e->fft = ysp_complex_new_p2(nmic, nbin)) && (e->sp_fft = ysp_complex_new_p2(nsp, nbin)) &&
              (e->echo_fft = ysp_complex_new_p2(nmic, nbin)) &&
              (e->aec_fft = ysp_complex_new_p2(nbin, nmic)) && (e->beam = ysp_zalloc<ysp_complex_t>(nbin)) &&
              (e->out = ysp_zalloc<float>(hop)) && (e->pcm = ysp_zalloc<short>(hop));
    if (ok && cfg->use_preemph)
        ok = (e->dc_mem = ysp_float_new_p2(nch, 2)) && (e->preemph_mem = ysp_zalloc<float>(nch));
    if (!ok) {
        ysp_debug("no memory for the engine\n");
        ysp_gainnet_bf4_delete(e);
        return nullptr;
    }
    // erls stays null without references, and the echo stage takes that as the sign to pass the
    // microphones through.
    if (nsp > 0) {
        if (!(e->erls = ysp_zalloc<ysp_rls_t>(nbin))) {
            ysp_gainnet_bf4_delete(e);
            return nullptr;
        }
        // On a failure delete still walks all nbin filters, so ysp_rls_clean also meets zeroed
        // ones that were never initialised.
        for (int k = 0; k < nbin; ++k)
            if (ysp_rls_init(&e->erls[k], &cfg->echo_rls) != 0) {
                ysp_debug("echo filter of bin %d not built\n", k);
                ysp_gainnet_bf4_delete(e);
                return nullptr;
            }
    }
    // With use_postsingle one suppressor works on the first microphone and its gains are applied
    // to the others; otherwise each microphone has its own.
    e->naec = cfg->use_postsingle ? 1 : nmic;
    if (!(e->aec = ysp_zalloc<ysp_gainnet_bf4_aec_t>(e->naec))) {
        ysp_gainnet_bf4_delete(e);
        return nullptr;
    }
    for (int i = 0; i < e->naec; ++i) {
        if (ysp_gainnet_bf4_aec_init(&e->aec[i], cfg) != 0) {
            // Makes delete clean just the suppressors that were completed, leaving out the one
            // that failed.
            e->naec = i;
            ysp_gainnet_bf4_delete(e);
            return nullptr;
        }
        // All suppressors draw from the engine's one random state, which lives as long as they do.
        e->aec[i].rand = &e->rand;
    }
    // The first failure skips the rest, so delete may call ysp_gainnet_bf4_spatial_clean although
    // the spatial init never ran.
    if (!(e->covm = ysp_covm_new(&cfg->covm, nbin, nmic)) || !(e->bf = ysp_bf_new(&cfg->bf, wins)) ||
        !(e->aspec = ysp_aspec_new(&cfg->aspec, nbin, 3)) || ysp_gainnet_bf4_spatial_init(e) != 0 ||
        (cfg->use_jmmse && !(e->jmmse = ysp_jmmse_new(&cfg->jmmse)))) {
        ysp_debug("a block of the engine was not built\n");
        ysp_gainnet_bf4_delete(e);
        return nullptr;
    }
    if (cfg->use_maskssl2 && !cfg->use_ssl_delay) {
        ysp_maskssl2_t *s = make_ssl(e);
        if (!s) {
            ysp_gainnet_bf4_delete(e);
            return nullptr;
        }
        ysp_engine_ssl_install(&e->maskssl2, s, &ysp_engine_ssl_maskssl2_ops);
    }
    // Part of the build and not just a precaution: both windows are zero until reset fills them.
    ysp_gainnet_bf4_reset(e);
    return e;
}

int ysp_gainnet_bf4_delete(ysp_gainnet_bf4_t *e)
{
    if (!e)
        return 0;
    // The localiser carries e as its callback target, so it goes first, while the engine is still
    // whole.
    ysp_engine_ssl_clean(&e->maskssl2);
    ysp_gainnet_bf4_spatial_clean(e);
    if (e->jmmse)
        ysp_jmmse_delete(e->jmmse);
    if (e->aspec)
        ysp_aspec_delete(e->aspec);
    if (e->bf)
        ysp_bf_delete(e->bf);
    if (e->covm)
        ysp_covm_delete(e->covm);
    // naec is set before the array is allocated, so aec can be null while naec is above 0.
    for (int i = 0; e->aec && i < e->naec; ++i)
        ysp_gainnet_bf4_aec_clean(&e->aec[i]);
    free(e->aec);
    for (int k = 0; e->erls && k < e->nbin; ++k)
        ysp_rls_clean(&e->erls[k]);
    free(e->erls);
    if (e->mic_bufs)
        ysp_strbufs_delete(e->mic_bufs, e->nmic);
    if (e->sp_bufs)
        ysp_strbufs_delete(e->sp_bufs, e->nsp);
    if (e->drft)
        ysp_drft_delete(e->drft);
    ysp_float_delete_p2(e->dc_mem, e->nmic + e->nsp);
    ysp_float_delete_p2(e->analysis_mem, e->nmic);
    ysp_float_delete_p2(e->sp_analysis_mem, e->nsp);
    ysp_complex_delete_p2(e->fft, e->nmic);
    ysp_complex_delete_p2(e->sp_fft, e->nsp);
    ysp_complex_delete_p2(e->echo_fft, e->nmic);
    // Counted by bins, unlike the arrays above, because its rows are bins.
    ysp_complex_delete_p2(e->aec_fft, e->nbin);
    for (void *p :
         {(void *)e->preemph_mem, (void *)e->window, (void *)e->synth_window, (void *)e->fft_buf,
          (void *)e->hop_buf, (void *)e->synth_mem, (void *)e->beam, (void *)e->out, (void *)e->pcm})
        free(p);
    free(e);
    return 0;
}

int ysp_gainnet_bf4_reset(ysp_gainnet_bf4_t *e)
{
    const Cfg *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp, nch = nmic + nsp, wins = c->wins, hop = e->hop, nbin = e->nbin;
    ysp_strbufs_reset(e->mic_bufs, nmic);
    ysp_strbufs_reset(e->sp_bufs, nsp);
    // The filter memories exist only with use_preemph.
    if (e->dc_mem) {
        ysp_float_zero_p2(e->dc_mem, nch, 2);
        memset(e->preemph_mem, 0, sizeof(float) * (size_t)nch);
    }
    e->deemph_mem = 0.0f;
    // A sine window: the squares of two samples half a window apart add up to 1. For wins 4,
    // samples 0 and 2 are 0.383 and 0.924, and 0.146 + 0.854 = 1.
    for (int i = 0; i < wins; ++i)
        e->window[i] = (float)sin((i + 0.5) * M_PI / wins);
    // Derived from the analysis window, so it must follow the loop that fills it.
    ysp_drft_init_synthesis_window(e->synth_window, e->window, wins);
    ysp_float_zero_p2(e->analysis_mem, nmic, hop);
    ysp_float_zero_p2(e->sp_analysis_mem, nsp, hop);
    memset(e->synth_mem, 0, sizeof(float) * (size_t)hop);
    ysp_complex_zero_p2(e->fft, nmic, nbin);
    ysp_complex_zero_p2(e->sp_fft, nsp, nbin);
    ysp_gainnet_bf4_spatial_reset(e);
    ysp_covm_reset(e->covm);
    ysp_bf_reset(e->bf);
    if (e->jmmse)
        ysp_jmmse_reset(e->jmmse);
    for (int k = 0; e->erls && k < nbin; ++k)
        ysp_rls_reset(&e->erls[k]);
    for (int i = 0; i < e->naec; ++i)
        ysp_gainnet_bf4_aec_reset(&e->aec[i]);
    ysp_engine_rand_reset(&e->rand);
    ysp_complex_zero_p2(e->echo_fft, nmic, nbin);
    ysp_complex_zero_p2(e->aec_fft, nbin, nmic);
    memset(e->beam, 0, sizeof(ysp_complex_t) * (size_t)nbin);
    ysp_engine_ssl_reset(&e->maskssl2);
    // Both sides start as silent, so the echo filters do not adapt until the far-end gate opens.
    e->sp_sil = e->mic_sil = 1;
    e->sp_sil_cnt = e->mic_sil_cnt = 0;
    return 0;
}

int ysp_gainnet_bf4_start(ysp_gainnet_bf4_t *e)
{
    if (!e)
        return -1;
    // The look direction goes in before the weights are initialised. Neither new nor reset does
    // this, so the caller has to call start itself.
    ysp_bf_update_ovec(e->bf, e->cfg->theta, e->cfg->phi);
    ysp_bf_init_w(e->bf);
    ysp_gainnet_bf4_spatial_start(e);
    return 0;
}

int ysp_gainnet_bf4_set_notify(ysp_gainnet_bf4_t *e, void *user, ysp_gainnet_bf4_notify_f fn)
{
    // A null fn turns the output callback off, as flush tests it before each call.
    e->notify_ths = user;
    e->notify = fn;
    return 0;
}

int ysp_gainnet_bf4_set_ssl_notify(ysp_gainnet_bf4_t *e, void *user, ysp_gainnet_bf4_ssl_notify_f fn)
{
    e->ssl_notify_ths = user;
    e->ssl_notify = fn;
    return 0;
}

void ysp_gainnet_bf4_on_ssl2(void *user, ysp_ssl_extp_t *list, int count, int start, int end)
{
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    // The callback is looked up at call time, so it may be set or changed after the localiser was
    // built.
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_ths, list, count, (float)start, (float)end);
}

int ysp_gainnet_bf4_ssl_delay_new(ysp_gainnet_bf4_t *e)
{
    if (!e)
        return -1;
    ysp_maskssl2_t *s = nullptr;
    // A localiser that cannot be built leaves the installed one untouched.
    if (e->cfg->use_maskssl2 && !(s = make_ssl(e)))
        return -1;
    /* Without use_maskssl2 this only resets whatever is installed. */
    if (s)
        ysp_engine_ssl_install(&e->maskssl2, s, &ysp_engine_ssl_maskssl2_ops);
    else
        ysp_engine_ssl_reset(&e->maskssl2);
    return 0;
}

int ysp_gainnet_bf4_feed(ysp_gainnet_bf4_t *e, const short *data, int len, int end)
{
    (void)end;
    if (!e) {
        ysp_debug("no engine\n");
        return -1;
    }
    const Cfg *c = e->cfg;
    // len counts samples per channel: each buffer grows by len shorts, which is also what the undo
    // below takes back.
    if (ysp_engine_split(e->mic_bufs, c->mic_channel, e->nmic, data, len, c->channel) != 0)
        return -1;
    if (ysp_engine_split(e->sp_bufs, c->sp_channel, e->nsp, data, len, c->channel) != 0) {
        /* Keep the microphones and references in step: undo the first split. */
        for (int i = 0; i < e->nmic; ++i)
            e->mic_bufs[i]->pos -= len * (int)sizeof(short);
        return -1;
    }
    const int bytes = e->hop * (int)sizeof(short);
    // Every buffer grows and shrinks by the same amount, so testing the first microphone is
    // enough. A remainder waits for the next call: with a hop of 256 and calls of 160 samples, the
    // second call runs one hop and keeps 64.
    while (e->mic_bufs[0]->pos >= bytes) {
        process_hop(e);
        // Popped only after the hop, since process_hop reads straight from the start of the
        // buffers.
        ysp_strbufs_pop(e->mic_bufs, e->nmic, bytes);
        ysp_strbufs_pop(e->sp_bufs, e->nsp, bytes);
    }
    return 0;
}

void ysp_gainnet_bf4_feed_aec(ysp_gainnet_bf4_t *e, ysp_complex_t **fft, ysp_complex_t **sp_fft)
{
    const Cfg *c = e->cfg;
    const int nmic = e->nmic, nbin = e->nbin;
    // Hops without adaptation leave the echo estimate at zero for the suppressor.
    ysp_complex_zero_p2(e->echo_fft, nmic, nbin);
    ysp_complex_t d[YSP_ENGINE_MAX_MICS], x[YSP_ENGINE_MAX_REFS];
    const int adapt = e->erls && !e->sp_sil;
    for (int k = 0; k < nbin; ++k) {
        if (e->erls) {
            for (int i = 0; i < nmic; ++i)
                d[i] = fft[i][k];
            for (int j = 0; j < e->nsp; ++j)
                x[j] = sp_fft[j][k];
            // The filter is fed even while the far end is silent, with adapt 0; its residual is
            // then ignored and the microphones pass unchanged.
            ysp_rls_feed3(&e->erls[k], d, x, adapt);
        }
        for (int i = 0; i < nmic; ++i) {
            if (adapt) {
                // Writing the residual back into the caller's fft lets the microphone gate and the
                // localiser work on the echo-reduced signal too.
                fft[i][k] = e->aec_fft[k][i] = e->erls[k].residual[i];
                e->echo_fft[i][k] = e->erls[k].echo[i];
            } else {
                e->aec_fft[k][i] = fft[i][k];
            }
        }
    }
    if (!c->use_postsingle) {
        ysp_gainnet_bf4_aec_feed_n(e->aec, nmic, fft, e->echo_fft, e->aec_fft, e->sp_sil);
        return;
    }
    const ysp_gainnet_bf4_aec_t *a = &e->aec[0];
    ysp_gainnet_bf4_aec_feed(&e->aec[0], fft[0], e->echo_fft[0], e->aec_fft, 0, e->sp_sil);
    const bool agc = c->gainnet5_cfg->use_agc;
    // Microphone 0 is skipped because its column went to the suppressor above. The gain is real
    // and the same for these microphones, so their phase differences, which a beamformer depends
    // on, are kept.
    for (int k = 1; k < nbin - 1; ++k)
        for (int i = 1; i < nmic; ++i) {
            ysp_complex_t &x = e->aec_fft[k][i];
            x.a *= a->bin_gain[k];
            x.b *= a->bin_gain[k];
            if (agc) {
                x.a *= a->agc_gain;
                x.b *= a->agc_gain;
            }
        }
}

void ysp_gainnet_bf4_limit(float *out, int n, int mic_sil)
{
    ysp_engine_limit(&g_limiter, kLimit, YSP_ENGINE_LIMIT_HOLD, out, n, mic_sil);
}

ysp_gainnet_bf4_limiter_t ysp_gainnet_bf4_limiter_state(void)
{
    // Returned by value, so a caller cannot alter the shared state through it.
    return g_limiter;
}

void ysp_gainnet_bf4_flush(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r)
{
    const Cfg *c = e->cfg;
    const int nbin = e->nbin, hop = e->hop, nmic = e->nmic;
    ysp_covm_t *covm = e->covm;
    for (int k = 1; k < nbin - 1; ++k) {
        const float m = r->mask[k];
        int upd = 0;
        // The sign of the mask picks the statistics: a negative value updates the noise
        // covariance; zero or more updates the speech covariance, if one is kept.
        if (m < 0.0f) {
            upd = ysp_covm_feed_fft2(covm, r->fft, k, 1);
            if (upd == 1)
                ysp_bf_update_ncov(e->bf, covm->ncov, k);
        } else if (covm->scov) {
            upd = ysp_covm_feed_fft2(covm, r->fft, k, 0);
            if (upd == 1)
                ysp_bf_update_scov(e->bf, covm->scov, k);
        }
        // Weights are recomputed only when this bin's statistics have just changed and there is
        // data behind them: noise always, speech too where it is counted.
        if (upd == 1 && covm->ncov_cnt[k] > 0.0f && (!covm->scov_cnt || covm->scov_cnt[k] > 0.0f))
            ysp_bf_update_w(e->bf, k);
        // Debug mode replaces the weights in every frame: the first microphone alone where the
        // mask is not negative, no microphone elsewhere. The mask can thus be heard in the output.
        if (c->jenvelope.debug) {
            ysp_complex_t *w = e->bf->w[k];
            memset(w, 0, sizeof(ysp_complex_t) * (size_t)nmic);
            e->bf->net[k] = 0.0f; /* the beam's net is for a rule's weights */
            if (m >= 0.0f)
                w[0].a = 1.0f;
        }
        ysp_bf_output_fft_k(e->bf, r->fft[k], &e->beam[k], k);
    }
    // Works on the beam, so it has to run after all bins are formed and before the synthesis.
    if (e->jmmse)
        ysp_jmmse_feed_cohv(e->jmmse, e->beam, r->mask);
    ysp_drft_frame_synthesis(e->drft, e->fft_buf, e->synth_mem, e->beam, e->out, c->wins, e->synth_window);
    if (c->use_preemph)
        e->deemph_mem = ysp_preemph_asis2(e->out, hop, e->deemph_mem);
    // Comes after the de-emphasis, which changes the levels, and before the conversion to 16 bits.
    ysp_gainnet_bf4_limit(e->out, hop, e->mic_sil);
    for (int i = 0; i < hop; ++i)
        e->pcm[i] = ysp_engine_to_short(e->out[i]);
    // pcm belongs to the engine and is overwritten by the next flush, so the callback must copy
    // whatever it keeps.
    if (e->notify)
        e->notify(e->notify_ths, e->pcm, hop);
}
