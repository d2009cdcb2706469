/*
 * Builds, resets and tears down the engine, and refuses a configuration it cannot run before any
 * memory is taken. ysp_gainnet_bf_new runs check_cfg, allocates a zeroed engine, builds its blocks
 * in sequence and ends in a reset, which is where the window and the filter coefficients get their
 * values. A failed step goes through ysp_gainnet_bf_delete, so delete has to cope with a
 * half-built engine. Gate records come from a pool whose callbacks receive the engine, so cfg and
 * nbin must stay valid until that pool is cleaned.
 */
#include "ysp/engines/gainnet_bf.h"

#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/engine_kit.h"

uint64_t ysp_gainnet_bf_nframe = 0;

namespace {

using Cfg = ysp_gainnet_bf_cfg_t;

/* The diagnostic names the check that failed. */
#define REFUSE(what)                                                                                         \
    do {                                                                                                     \
        ysp_debug("%s\n", what);                                                                             \
        return -1;                                                                                           \
    } while (0)

/* A gain model fed `in` values that must deliver at least nb gains. */
int check_model(const char *name, const ysp_gainnet_cfg_t *m, int in, int nb)
{
    if (!m || !m->in_dnn || !m->denoise_odnn) {
        ysp_debug("no %s model\n", name);
        return -1;
    }
    if (ysp_engine_check_width(name, m->in_dnn->in, in) != 0)
        return -1;
    // More gains than nb are accepted, since only a shortfall would leave gains missing: with nb
    // 22, 24 outputs pass and 21 are refused.
    if (m->denoise_odnn->out < nb) {
        ysp_debug("%s gives %d gains, the engine reads %d\n", name, m->denoise_odnn->out, nb);
        return -1;
    }
    return 0;
}

/* The pitch functions abort on sizes their fixed scratch cannot hold. */
int check_pitch(const Cfg *c)
{
    const int mn = c->pitch_min_period, mx = c->pitch_max_period, fr = c->pitch_frame_size,
              buf = c->pitch_buf_size;
    // Tested first because the scratch limits below use mx - 3 * mn, which must be positive. With
    // mn 32, mx has to be at least 97.
    if (!(mn > 0 && mx > 3 * mn))
        REFUSE("pitch periods need max > 3 min > 0");
    if (fr < 1)
        REFUSE("pitch_frame_size below 1");
    // Leaves room for the longest lag behind a full window or pitch frame. With wins 512, fr 320
    // and mx 256 the sums are 768 and 576, so buf must be at least 768.
    if (buf < c->wins + mx || buf < fr + mx)
        REFUSE("pitch_buf_size below wins or frame size plus max period");
    // The divisions are integer ones: mx 2045 gives 2045 / 2 + 1 = 1023 and passes the last test,
    // mx 2046 gives 1024 and is refused.
    if (fr / 4 >= 1024 || (fr + mx - 3 * mn) / 4 >= 1024 || (mx - 3 * mn) / 2 >= 512 || mx / 2 + 1 >= 1024)
        REFUSE("pitch sizes past the pitch search's scratch");
    if (buf < 14 || buf >= 4096)
        REFUSE("pitch_buf_size outside 14 ... 4095");
    return 0;
}

// The order matters: wins is settled before nbin is derived from it, nb_bands before it indexes
// the band table, and the table pointer before its entries are read. The ssl2, jmmse and AGC model
// settings are compared only while their switch is on.
int check_cfg(const Cfg *c)
{
    if (c->wins < 4 || c->wins % 2 != 0)
        REFUSE("wins must be even and at least 4");
    if (c->channel < 1 || c->channel > YSP_ENGINE_MAX_MICS)
        REFUSE("channel outside 1 ... 64");
    const int nbin = c->wins / 2 + 1, nb = c->nb_bands, nd = c->nb_delta_ceps;
    if (ysp_engine_check_same("bf microphones", c->bf.nmic, c->channel) != 0)
        return -1;
    if (c->use_jenvl_ssl && (ysp_engine_check_same("ssl2 wins", c->ssl2.wins, c->wins) != 0 ||
                             ysp_engine_check_same("ssl2 microphones", c->ssl2.aspec.nmic, c->channel) != 0))
        return -1;
    if (c->use_jenvl_ssl && !c->ssl2.use_online)
        REFUSE("ssl2 needs use_online to report at end marks");
    if (c->use_jmmse && ysp_engine_check_same("jmmse step", c->jmmse.step, c->wins / 2) != 0)
        return -1;
    if (nb < 2)
        REFUSE("nb_bands below 2");
    if (nd < 0 || nd > nb)
        REFUSE("nb_delta_ceps outside 0 ... nb_bands");
    if (c->ceps_mem < 2)
        REFUSE("ceps_mem below 2");
    // With nb 22 and nd 6 the least length is 22 + 18 + 2 = 42. A larger value passes here, but
    // the gain model's input width is then checked against that larger value.
    if (c->nb_features < nb + 3 * nd + 2)
        REFUSE("nb_features below nb_bands + 3 nb_delta_ceps + 2");
    if (c->agc_feat_len < 0 || c->agc_feat_len > c->nb_features)
        REFUSE("agc_feat_len outside 0 ... nb_features");
    if (!c->eband)
        REFUSE("no band table");
    // Together with the test of the last entry this keeps the whole table inside 0 ... nbin - 1.
    // For wins 8, nbin is 5: {0, 2, 4} passes, {0, 2, 2} stops here and {0, 1, 3} fails the test
    // after the loop.
    for (int b = 0; b < nb; ++b)
        if (c->eband[b] < 0 || (b > 0 && c->eband[b] <= c->eband[b - 1]))
            REFUSE("band table not strictly increasing from 0");
    if (c->eband[nb - 1] != nbin - 1)
        REFUSE("band table does not end at the last bin");
    if (check_pitch(c) != 0)
        return -1;
    if (check_model("gainnet", c->gainnet_cfg, c->nb_features, nb) != 0)
        return -1;
    if (c->use_agc && check_model("AGC gainnet", c->agc_gainnet_cfg, c->agc_feat_len, nb) != 0)
        return -1;
    return 0;
}

void free_all(std::initializer_list<void *> ps)
{
    // free accepts null, so members that were never allocated may be in the list.
    for (void *p : ps)
        free(p);
}

} // namespace

// Stores only the rising half, as the window is symmetric. Mirrored entries have squares that sum
// to 1: wins 4 gives about 0.228 and 0.974, and 0.052 + 0.948 = 1. Applied once before and once
// after the transform, the overlapping halves therefore add up to unit gain.
void ysp_gainnet_bf_window_init(float *window, int wins)
{
    for (int i = 0; i < wins / 2; ++i) {
        const double s = sin(M_PI * (i + 0.5) / wins);
        window[i] = (float)sin(M_PI / 2.0 * s * s);
    }
}

void ysp_gainnet_bf_window_apply(const float *window, float *x, int wins)
{
    for (int i = 0; i < wins / 2; ++i) {
        x[i] *= window[i];
        x[wins - 1 - i] *= window[i];
    }
}

ysp_gainnet_bf_t *ysp_gainnet_bf_new(ysp_gainnet_bf_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (check_cfg(cfg) != 0)
        return nullptr;
    // Zeroed memory is what lets delete tell the members that were built from those that were not.
    ysp_gainnet_bf_t *e = ysp_zalloc<ysp_gainnet_bf_t>(1);
    if (!e)
        return nullptr;
    e->cfg = cfg;
    const int ch = cfg->channel, wins = cfg->wins, hop = wins / 2, nbin = hop + 1;
    e->nbin = nbin;
    // The queue and the pool are set up before the first allocation that can fail, because delete
    // cleans the pool even after an early failure.
    ysp_queue_init(&e->held);
    ysp_hoard_init2(&e->frame_hoard, (int)offsetof(ysp_gainnet_bf_frame_t, hoard_n), 10,
                    ysp_gainnet_bf_frame_new, ysp_gainnet_bf_frame_delete, e);
    bool ok = (e->chan_bufs = ysp_strbufs_new(ch)) && (e->hp_mem = ysp_float_new_p2(ch, 2)) &&
              (e->hp_a = ysp_float_new_p2(ch, 2)) && (e->hp_b = ysp_float_new_p2(ch, 2)) &&
              (e->window = ysp_zalloc<float>(hop)) && (e->analysis_mem = ysp_float_new_p2(ch, hop)) &&
              (e->synth_mem = ysp_zalloc<float>(hop)) && (e->drft = ysp_drft_new(wins)) &&
              (e->fft_buf = ysp_zalloc<float>(wins)) && (e->fft = ysp_complex_new_p2(ch, nbin)) &&
              (e->speech_fft = ysp_complex_new_p2(ch, nbin)) && (e->noise_fft = ysp_complex_new_p2(ch, nbin));
    const int nd = cfg->use_one_denoise ? 1 : ch;
    if (ok && (ok = (e->denoise = ysp_zalloc<ysp_gainnet_bf_denoise_t>(nd)) != nullptr))
        for (; e->ndenoise < nd; ++e->ndenoise)
            if (ysp_gainnet_bf_denoise_init(&e->denoise[e->ndenoise], cfg) != 0) {
                // ndenoise counts only finished denoisers and delete walks just those, so the one
                // that failed is cleaned here. If the third of four fails, index 2 is cleaned now
                // and delete handles 0 and 1.
                ysp_gainnet_bf_denoise_clean(&e->denoise[e->ndenoise]);
                ok = false;
                break;
            }
    ok = ok && (e->out = ysp_zalloc<float>(hop));
    if (ok && cfg->use_jenvl_ssl) {
        ok = (e->jenvelope = ysp_jenvelope_new(&cfg->jenvelope)) && (e->ssl2 = ysp_ssl2_new(&cfg->ssl2));
        if (ok) {
            ysp_jenvelope_set_notify(e->jenvelope, e, ysp_gainnet_bf_on_jenvl);
            ysp_ssl2_set_notify(e->ssl2, e, ysp_gainnet_bf_on_ssl2);
        }
    }
    ok = ok && (e->covm = ysp_covm_new(&cfg->covm, nbin, ch)) && (e->bf = ysp_bf_new(&cfg->bf, wins));
    if (ok && cfg->use_agc)
        ok = (e->agc = ysp_gainnet_bf_agc_new(cfg)) != nullptr;
    if (!ok) {
        ysp_debug("a block of the engine was not built\n");
        ysp_gainnet_bf_delete(e);
        return nullptr;
    }
    // Needed before first use: until the reset runs, the window and the filter coefficients are
    // all zero.
    ysp_gainnet_bf_reset(e);
    return e;
}

int ysp_gainnet_bf_delete(ysp_gainnet_bf_t *e)
{
    if (!e)
        return 0;
    const int ch = e->cfg->channel;
    if (e->chan_bufs)
        ysp_strbufs_delete(e->chan_bufs, ch);
    ysp_float_delete_p2(e->hp_mem, ch);
    ysp_float_delete_p2(e->hp_a, ch);
    ysp_float_delete_p2(e->hp_b, ch);
    ysp_float_delete_p2(e->analysis_mem, ch);
    if (e->drft)
        ysp_drft_delete(e->drft);
    ysp_complex_delete_p2(e->fft, ch);
    ysp_complex_delete_p2(e->speech_fft, ch);
    ysp_complex_delete_p2(e->noise_fft, ch);
    for (int i = 0; i < e->ndenoise; ++i)
        ysp_gainnet_bf_denoise_clean(&e->denoise[i]);
    free(e->denoise);
    if (e->jenvelope)
        ysp_jenvelope_delete(e->jenvelope);
    if (e->ssl2)
        ysp_ssl2_delete(e->ssl2);
    /* The pool frees every record it made, also those the gate held. */
    ysp_hoard_clean(&e->frame_hoard);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    ysp_gainnet_bf_agc_delete(e->agc);
    free_all({e->window, e->synth_mem, e->fft_buf, e->out});
    // The engine goes last, since the pool's delete callback still reads the channel count through
    // it.
    free(e);
    return 0;
}

// Clears the signal history but keeps the callbacks and frames_created. It needs a fully built
// engine, as most blocks are used without a null test.
int ysp_gainnet_bf_reset(ysp_gainnet_bf_t *e)
{
    const Cfg *c = e->cfg;
    const int ch = c->channel, hop = c->wins / 2, nbin = e->nbin;
    for (int i = 0; i < ch; ++i) {
        e->hp_mem[i][0] = e->hp_mem[i][1] = 0.0f;
        // Second-order high-pass coefficients, the leading 1 of each polynomial being implied. The
        // numerator sums to 1 - 2 + 1 = 0 at zero frequency, which removes a constant offset.
        e->hp_a[i][0] = -1.99599f;
        e->hp_a[i][1] = 0.996f;
        e->hp_b[i][0] = -2.0f;
        e->hp_b[i][1] = 1.0f;
    }
    ysp_strbufs_reset(e->chan_bufs, ch);
    ysp_gainnet_bf_window_init(e->window, c->wins);
    ysp_float_zero_p2(e->analysis_mem, ch, hop);
    memset(e->synth_mem, 0, sizeof(float) * (size_t)hop);
    ysp_complex_zero_p2(e->fft, ch, nbin);
    ysp_complex_zero_p2(e->speech_fft, ch, nbin);
    ysp_complex_zero_p2(e->noise_fft, ch, nbin);
    for (int i = 0; i < e->ndenoise; ++i)
        ysp_gainnet_bf_denoise_reset(&e->denoise[i]);
    e->in_sil = 1;
    // One test covers both blocks, because ysp_gainnet_bf_new never returns an engine that has
    // only one of them.
    if (e->ssl2) {
        ysp_jenvelope_reset(e->jenvelope);
        ysp_ssl2_reset(e->ssl2);
    }
    /* The gate's reset drops its messages, not the records they carried. */
    while (ysp_queue_node_t *n = ysp_queue_pop(&e->held))
        ysp_hoard_push(&e->frame_hoard, ysp_queue_data(n, ysp_gainnet_bf_frame_t, held_n));
    ysp_covm_reset(e->covm);
    ysp_bf_reset(e->bf);
    e->level = 0.0f;
    if (e->agc)
        ysp_gainnet_bf_agc_reset(e->agc);
    return 0;
}

int ysp_gainnet_bf_set_notify(ysp_gainnet_bf_t *e, void *user, ysp_gainnet_bf_notify_f fn)
{
    if (!e)
        return -1;
    e->notify = fn;
    e->notify_ths = user;
    return 0;
}

int ysp_gainnet_bf_set_ssl_notify(ysp_gainnet_bf_t *e, void *user, ysp_ssl_notify_f fn)
{
    if (!e)
        return -1;
    e->ssl_notify = fn;
    e->ssl_notify_ths = user;
    return 0;
}

// Called by the pool with the engine as user. A record whose spectra cannot be allocated is freed
// again, so the caller gets a complete record or null.
void *ysp_gainnet_bf_frame_new(void *user)
{
    ysp_gainnet_bf_t *e = (ysp_gainnet_bf_t *)user;
    ysp_gainnet_bf_frame_t *f = ysp_zalloc<ysp_gainnet_bf_frame_t>(1);
    if (!f)
        return nullptr;
    if (!(f->fft = ysp_complex_new_p2(e->cfg->channel, e->nbin))) {
        free(f);
        return nullptr;
    }
    // Counted only on success and not lowered by the delete callback, so it is a total and not the
    // number of live records.
    ++e->frames_created;
    return f;
}

int ysp_gainnet_bf_frame_delete(void *user, void *frame)
{
    ysp_gainnet_bf_t *e = (ysp_gainnet_bf_t *)user;
    ysp_gainnet_bf_frame_t *f = (ysp_gainnet_bf_frame_t *)frame;
    ysp_complex_delete_p2(f->fft, e->cfg->channel);
    free(f);
    return 0;
}
