/*
 * Turns spectra handed in frame by frame into a few picked directions. Each frame is copied into a
 * pooled message and is either scored at once or queued, so that neighbouring frames can be
 * smoothed into covariances; both ways add to the sums in grid and take one off online_cnt. After
 * each feed the code decides whether a window is complete or the stream has ended, and only then
 * picks peaks; online mode also reports them and clears the sums. The configuration must be
 * updated before a localiser is created, because creation and the window count read its derived
 * fields.
 */
#include "ysp/ssl/ssl2.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/ssl_sum.h"

namespace {

const int kMaxFreeMsgs = 10;

void *msg_new(void *user)
{
    return ysp_ssl2_msg_new((ysp_ssl2_t *)user);
}

int msg_delete(void *user, void *msg)
{
    return ysp_ssl2_msg_delete((ysp_ssl2_t *)user, (ysp_ssl2_msg_t *)msg);
}

void drain(ysp_ssl2_t *s)
{
    while (ysp_queue_node_t *node = ysp_queue_pop(&s->msg_queue))
        ysp_hoard_push(&s->msg_hoard, ysp_queue_data(node, ysp_ssl2_msg_t, queue_link));
}

void clear_window(ysp_ssl2_t *s)
{
    // The frames in msg_queue stay, so smoothing at the start of the next window still reaches
    // back into the last one.
    s->online_cnt = s->cfg->online_frame;
    s->nextp = 0;
    ysp_ssl_grid_clear(s->grid, s->ngrid);
}

void report(ysp_ssl2_t *s, int m)
{
    int start_ms, end_ms;
    // At 16000 Hz with wins 320, nframe = 100 and m = 50 give 500 and 1000 ms.
    ysp_ssl_time_stamps(s->nframe, m, s->cfg->rate, s->cfg->wins, &start_ms, &end_ms);
    s->notify(s->ths, s->extp, s->nextp, start_ms, end_ms);
}

void after_feed(ysp_ssl2_t *s, int is_end)
{
    const ysp_ssl2_cfg_t *c = s->cfg;
    if (!c->use_online) {
        // Offline, the picks stay in extp and nextp without a call to notify, and the sums stay
        // until a reset.
        if (is_end) {
            ysp_ssl2_flush_spec_ssl2(s);
            drain(s);
        }
        return;
    }
    /* A window shorter than a frame never completes: only end marks report. */
    if (s->online_cnt == 0 && c->online_frame > 0) {
        // The pick fills extp and nextp for the report and reads the sums, so clearing comes last.
        // A frame that completes the window and also carries is_end takes this branch alone and is
        // reported once.
        ysp_ssl2_flush_spec_ssl2(s);
        if (s->notify)
            report(s, c->online_frame);
        clear_window(s);
    } else if (is_end) {
        ysp_ssl2_flush_spec_ssl2(s);
        // A partial window is reported when at least half its frames came: of 50 frames, 25
        // missing gives 0.5 and passes, 26 gives 0.52 and does not. With online_frame 0 and n
        // frames scored, -n / 0 is minus infinity and passes, while 0 / 0 is NaN and fails.
        if ((double)s->online_cnt / (double)c->online_frame <= 0.5 && s->notify)
            report(s, c->online_frame - s->online_cnt);
        clear_window(s);
    }
}

void feed(ysp_ssl2_t *s, ysp_complex_t **fft, int is_end, bool bin_major)
{
    if (fft) {
        auto *msg = (ysp_ssl2_msg_t *)ysp_hoard_pop(&s->msg_hoard);
        if (!msg) {
            // The frame is lost, but an end mark that came with it still takes effect below.
            ysp_debug("no memory for a frame message\n");
        } else {
            // Copied because a queued frame is read again in later calls, and transposed on the
            // way when it came as microphone rows.
            for (int k = 0; k < s->nbin; ++k)
                for (int m = 0; m < s->nmic; ++m)
                    msg->fft[k][m] = bin_major ? fft[k][m] : fft[m][k];
            if (!s->cov) {
                ysp_ssl2_flush_aspec(s, msg);
                ysp_hoard_push(&s->msg_hoard, msg);
            } else {
                const int next = ysp_ssl_cov_push(&s->msg_queue, &msg->queue_link, s->cfg->lt);
                if (next != YSP_SSL_COV_WAIT)
                    ysp_ssl2_flush_aspec_lt(s);
                // The oldest frame leaves only after the scoring, which still reads it.
                if (next == YSP_SSL_COV_SCORE_DROP)
                    ysp_hoard_push(&s->msg_hoard,
                                   ysp_queue_data(ysp_queue_pop(&s->msg_queue), ysp_ssl2_msg_t, queue_link));
            }
        }
    }
    after_feed(s, is_end);
}

} // namespace

int ysp_ssl2_cfg_init(ysp_ssl2_cfg_t *cfg)
{
    // Zeroing comes first, or it would wipe the defaults set below.
    memset(cfg, 0, sizeof(*cfg));
    cfg->wins = 320;
    ysp_aspec_cfg_init(&cfg->aspec);
    ysp_ssl_grid_cfg_init(cfg);
    cfg->online_tms = 500;
    return 0;
}

int ysp_ssl2_cfg_clean(ysp_ssl2_cfg_t *cfg)
{
    return ysp_aspec_cfg_clean(&cfg->aspec);
}

int ysp_ssl2_cfg_update_local(ysp_ssl2_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_ssl_grid_cfg_read(cfg, section);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "online_tms", &cfg->online_tms);
    // A bit-field has no address to pass, so the switches hand in the present value and store the
    // returned one.
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    cfg->use_online = ysp_cfg_value_switch(section, "use_online", cfg->use_online);
    if (ysp_local_cfg_t *a = ysp_local_cfg_find_lc(section, "aspec", 5))
        return ysp_aspec_cfg_update_local(&cfg->aspec, a);
    return 0;
}

int ysp_ssl2_cfg_update(ysp_ssl2_cfg_t *cfg)
{
    ysp_aspec_cfg_update(&cfg->aspec);
    ysp_ssl_grid_cfg_derive(cfg, cfg->wins);
    // 500 ms at 16000 Hz are 8000 samples, or 50 hops of 160. A time shorter than one hop gives 0.
    cfg->online_frame =
        ysp_ssl_floor_int((double)cfg->online_tms * (double)cfg->rate * 0.001 / (double)(cfg->wins / 2));
    return 0;
}

ysp_ssl2_msg_t *ysp_ssl2_msg_new(ysp_ssl2_t *ssl)
{
    auto *msg = ysp_zalloc<ysp_ssl2_msg_t>(1);
    if (!msg)
        return nullptr;
    msg->fft = ysp_complex_new_p2(ssl->nbin, ssl->nmic);
    if (!msg->fft) {
        free(msg);
        return nullptr;
    }
    return msg;
}

int ysp_ssl2_msg_delete(ysp_ssl2_t *ssl, ysp_ssl2_msg_t *msg)
{
    ysp_complex_delete_p2(msg->fft, ssl->nbin);
    free(msg);
    return 0;
}

ysp_ssl2_t *ysp_ssl2_new(ysp_ssl2_cfg_t *cfg)
{
    const ysp_ssl_grid_spec_t spec = ysp_ssl_grid_cfg_spec(cfg, cfg->wins);
    int ntheta, nphi, ngrid;
    if (ysp_ssl_grid_check(&spec, &ntheta, &nphi, &ngrid) != 0 || ysp_ssl_cov_check(cfg->lt, cfg->lf) != 0)
        return nullptr;
    auto *s = ysp_zalloc<ysp_ssl2_t>(1);
    if (!s)
        return nullptr;
    s->cfg = cfg;
    s->nbin = cfg->wins / 2 + 1;
    s->nmic = cfg->aspec.nmic;
    // msg_new and msg_delete read nbin and nmic through s, so both are set before the pool can
    // call them.
    ysp_hoard_init2(&s->msg_hoard, (int)offsetof(ysp_ssl2_msg_t, pool_link), kMaxFreeMsgs, msg_new,
                    msg_delete, s);
    s->spec_out = ysp_zalloc<float>(ngrid);
    if (!s->spec_out)
        ysp_debug("no memory for %d scores\n", ngrid);
    if (!s->spec_out || ysp_ssl_grid_parts_new(s, cfg, &spec, ntheta, nphi, ngrid, s->nbin, s->nmic) != 0) {
        ysp_ssl2_delete(s);
        return nullptr;
    }
    s->aspec->ngrid = ngrid;
    s->online_cnt = cfg->online_frame;
    return s;
}

int ysp_ssl2_delete(ysp_ssl2_t *ssl)
{
    if (!ssl)
        return 0;
    // The pool goes first, since deleting a message reads nbin from ssl.
    ysp_hoard_clean(&ssl->msg_hoard);
    ysp_ssl_grid_parts_free(ssl);
    free(ssl->spec_out);
    free(ssl);
    return 0;
}

int ysp_ssl2_reset(ysp_ssl2_t *ssl)
{
    ssl->nextp = 0;
    // Time stamps are derived from this count, so they start from 0 again.
    ssl->nframe = 0;
    ysp_ssl_grid_clear(ssl->grid, ssl->ngrid);
    memset(ssl->spec_out, 0, sizeof(float) * (size_t)ssl->ngrid);
    drain(ssl);
    ssl->online_cnt = ssl->cfg->online_frame;
    return 0;
}

int ysp_ssl2_set_notify(ysp_ssl2_t *ssl, void *user, ysp_ssl_notify_f notify)
{
    ssl->ths = user;
    ssl->notify = notify;
    return 0;
}

void ysp_ssl2_feed_fft(ysp_ssl2_t *ssl, ysp_complex_t **fft, int is_end)
{
    feed(ssl, fft, is_end, false);
}

void ysp_ssl2_feed_fft2(ysp_ssl2_t *ssl, ysp_complex_t **fft, int is_end)
{
    feed(ssl, fft, is_end, true);
}

void ysp_ssl2_flush_aspec(ysp_ssl2_t *ssl, ysp_ssl2_msg_t *msg)
{
    const ysp_ssl2_cfg_t *c = ssl->cfg;
    ssl->nframe += 1;
    ysp_ssl_count_down(&ssl->online_cnt, ssl->cfg->online_frame);
    ysp_ssl_score_frame(ssl->aspec, msg->fft, ssl->nmic, c->specsum_ns, c->specsum_ne, ssl->grid, ssl->ngrid);
}

void ysp_ssl2_flush_aspec_lt(ysp_ssl2_t *ssl)
{
    // Counted per scoring, not per feed: frames that only fill the queue move neither the time
    // stamps nor the window.
    ssl->nframe += 1;
    ysp_ssl_count_down(&ssl->online_cnt, ssl->cfg->online_frame);
    ysp_ssl_cov_score_of<ysp_ssl2_msg_t>(ssl, ssl->nmic, ssl->spec_out);
}

void ysp_ssl2_flush_spec_ssl2(ysp_ssl2_t *ssl)
{
    ysp_ssl_pick_of(ssl);
}
