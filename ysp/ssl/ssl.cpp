/*
 * Locates sound directions in blocks of multichannel samples. Each feed passes its samples to the
 * STFT, which hands frames back through ysp_ssl_on_stft2; their scores gather in a shared grid,
 * either frame by frame or over a queue of frames when a covariance is kept. Once a block exceeds
 * notify_len samples, the feed ends the STFT input, peaks are picked from the grid, the user is
 * notified if the first pick is strong enough, and the block state is cleared. The configuration
 * is borrowed and must outlive the localiser.
 */
#include "ysp/ssl/ssl.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/ssl/ssl_sum.h"

namespace {

/* trunc(rate * (notify_time * 0.001)) in single precision, saturated. */
int notify_len_of(const ysp_ssl_cfg_t *c)
{
    // At 16000 Hz the initial notify_time of 1000 ms gives 16000 samples. The tests below are
    // needed because converting NaN or an out-of-range float to int is undefined.
    const float v = (float)c->rate * (c->notify_time * 0.001f);
    if (v != v)
        return 0;
    if (v >= 2147483648.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return (int)v;
}

// Unlinks the head of the queue and returns its message, or null when the queue is empty. The
// caller then has to hand the message back to the STFT.
ysp_stft2_msg_t *oldest(ysp_ssl_t *s)
{
    ysp_queue_node_t *node = ysp_queue_pop(&s->msg_queue);
    return node ? ysp_queue_data(node, ysp_stft2_msg_t, queue_link) : nullptr;
}

} // namespace

int ysp_ssl_cfg_init(ysp_ssl_cfg_t *cfg)
{
    // Has to come first: it would erase the defaults that the sub-configurations and the grid set
    // next.
    memset(cfg, 0, sizeof(*cfg));
    ysp_stft2_cfg_init(&cfg->stft2);
    ysp_aspec_cfg_init(&cfg->aspec);
    ysp_ssl_grid_cfg_init(cfg);
    cfg->notify_time = 1000;
    cfg->min_energy = 5000;
    cfg->use_stft2 = 1;
    return 0;
}

int ysp_ssl_cfg_clean(ysp_ssl_cfg_t *cfg)
{
    ysp_stft2_cfg_clean(&cfg->stft2);
    ysp_aspec_cfg_clean(&cfg->aspec);
    return 0;
}

int ysp_ssl_cfg_update_local(ysp_ssl_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_ssl_grid_cfg_read(cfg, section);
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_float(section, "notify_time", &cfg->notify_time);
    ysp_cfg_value_float(section, "min_energy", &cfg->min_energy);
    cfg->use_stft2 = ysp_cfg_value_switch(section, "use_stft2", cfg->use_stft2);
    // Derived only after rate and notify_time have been read, since it depends on both.
    cfg->notify_len = notify_len_of(cfg);
    // Both sub-sections are optional; a non-zero result from this one returns before "aspec" is
    // looked at.
    if (ysp_local_cfg_t *s = ysp_local_cfg_find_lc(section, "stft2", 5)) {
        const int ret = ysp_stft2_cfg_update_local(&cfg->stft2, s);
        if (ret != 0)
            return ret;
    }
    if (ysp_local_cfg_t *a = ysp_local_cfg_find_lc(section, "aspec", 5))
        return ysp_aspec_cfg_update_local(&cfg->aspec, a);
    return 0;
}

// The STFT goes first because the grid derivation at the end uses its window length; the first
// non-zero result stops the chain.
int ysp_ssl_cfg_update(ysp_ssl_cfg_t *cfg)
{
    int ret = ysp_stft2_cfg_update(&cfg->stft2);
    if (ret != 0)
        return ret;
    ret = ysp_aspec_cfg_update(&cfg->aspec);
    if (ret != 0)
        return ret;
    ysp_ssl_grid_cfg_derive(cfg, cfg->stft2.win);
    return 0;
}

int ysp_ssl_cfg_update2(ysp_ssl_cfg_t *cfg, ysp_source_loader_t *)
{
    return ysp_ssl_cfg_update(cfg);
}

ysp_ssl_cfg_t *ysp_ssl_cfg_new(const char *path)
{
    ysp_main_cfg_t *m = ysp_main_cfg_new(
        (int)sizeof(ysp_ssl_cfg_t), [](void *c) { return ysp_ssl_cfg_init((ysp_ssl_cfg_t *)c); },
        [](void *c) { return ysp_ssl_cfg_clean((ysp_ssl_cfg_t *)c); },
        [](void *c, ysp_local_cfg_t *s) { return ysp_ssl_cfg_update_local((ysp_ssl_cfg_t *)c, s); },
        [](void *c) { return ysp_ssl_cfg_update((ysp_ssl_cfg_t *)c); }, path);
    if (!m)
        return nullptr;
    auto *cfg = (ysp_ssl_cfg_t *)m->cfg;
    // The loader object holds the configuration, so this back pointer is what ysp_ssl_cfg_delete
    // releases. A configuration from here must not go to ysp_ssl_cfg_delete_bin, which releases
    // mbin_cfg.
    cfg->main_cfg = m;
    return cfg;
}

int ysp_ssl_cfg_delete(ysp_ssl_cfg_t *cfg)
{
    return cfg ? ysp_main_cfg_delete(cfg->main_cfg) : 0;
}

ysp_ssl_cfg_t *ysp_ssl_cfg_new_bin(const char *path)
{
    ysp_mbin_cfg_t *m = ysp_mbin_cfg_new(
        (int)sizeof(ysp_ssl_cfg_t), [](void *c) { return ysp_ssl_cfg_init((ysp_ssl_cfg_t *)c); },
        [](void *c) { return ysp_ssl_cfg_clean((ysp_ssl_cfg_t *)c); },
        [](void *c, ysp_local_cfg_t *s) { return ysp_ssl_cfg_update_local((ysp_ssl_cfg_t *)c, s); },
        [](void *c, ysp_source_loader_t *l) { return ysp_ssl_cfg_update2((ysp_ssl_cfg_t *)c, l); }, path,
        "./cfg", nullptr);
    if (!m)
        return nullptr;
    auto *cfg = (ysp_ssl_cfg_t *)m->cfg;
    cfg->mbin_cfg = m;
    return cfg;
}

int ysp_ssl_cfg_delete_bin(ysp_ssl_cfg_t *cfg)
{
    return cfg ? ysp_mbin_cfg_delete(cfg->mbin_cfg) : 0;
}

ysp_ssl_t *ysp_ssl_new(ysp_ssl_cfg_t *cfg)
{
    // Recomputed so that a rate or notify_time set directly in the struct takes effect; this
    // writes to the caller's configuration.
    cfg->notify_len = notify_len_of(cfg);
    const ysp_ssl_grid_spec_t spec = ysp_ssl_grid_cfg_spec(cfg, cfg->stft2.win);
    int ntheta, nphi, ngrid;
    if (ysp_ssl_grid_check(&spec, &ntheta, &nphi, &ngrid) != 0 || ysp_ssl_cov_check(cfg->lt, cfg->lf) != 0)
        return nullptr;
    // Frames carry one spectrum per STFT channel while scoring uses the microphone positions, so
    // the two counts must agree.
    if (cfg->aspec.nmic != cfg->stft2.channel) {
        ysp_debug("%d microphone positions for %d channels\n", cfg->aspec.nmic, cfg->stft2.channel);
        return nullptr;
    }
    auto *s = ysp_zalloc<ysp_ssl_t>(1);
    if (!s)
        return nullptr;
    s->cfg = cfg;
    s->stft2 = ysp_stft2_new(&cfg->stft2);
    if (!s->stft2) {
        // Plain free, because ysp_ssl_delete works on the STFT, which does not exist yet. Failures
        // after this point go through ysp_ssl_delete.
        free(s);
        return nullptr;
    }
    ysp_stft2_set_notify(s->stft2, s, ysp_ssl_on_stft2);
    s->nmic = cfg->stft2.channel;
    s->nbin = s->stft2->nbin;
    if (ysp_ssl_grid_parts_new(s, cfg, &spec, ntheta, nphi, ngrid, s->nbin, cfg->aspec.nmic) != 0) {
        ysp_ssl_delete(s);
        return nullptr;
    }
    ysp_stft2_reset(s->stft2);
    return s;
}

int ysp_ssl_delete(ysp_ssl_t *ssl)
{
    if (!ssl)
        return 0;
    // Frames still queued go back to the STFT before it is deleted; the reverse order would hand
    // them to a freed object.
    while (ysp_stft2_msg_t *msg = oldest(ssl))
        ysp_stft2_push_msg(ssl->stft2, msg);
    ysp_stft2_delete(ssl->stft2);
    ysp_ssl_grid_parts_free(ssl);
    free(ssl);
    return 0;
}

int ysp_ssl_set_notify(ysp_ssl_t *ssl, void *user, ysp_ssl_block_notify_f notify)
{
    ssl->ths = user;
    ssl->notify = notify;
    return 0;
}

int ysp_ssl_feed_count(ysp_ssl_t *ssl, short **data, int n, int is_end)
{
    // A null data pointer is accepted with n = 0, which lets a caller pass only is_end.
    if (n < 0 || (n > 0 && !data)) {
        ysp_debug("refused %d samples at %p\n", n, (void *)data);
        return -1;
    }
    ysp_stft2_feed(ssl->stft2, data, n, is_end);
    // Summed in long long since notify_len can be as large as INT_MAX. A block closes only when
    // the total exceeds notify_len: with 16000 and feeds of 160 samples, the 101st feed closes it
    // at 16160, and the count then restarts from 0 without carrying the excess.
    if ((long long)ssl->nsample + n <= (long long)ssl->cfg->notify_len) {
        ssl->nsample += n;
        return 0;
    }
    ysp_stft2_feed(ssl->stft2, nullptr, 0, 1);
    // Reads the picks left by the end-of-input feed above, so it must stay between that feed and
    // the clearing below. The callback gets the localiser's own array, not a copy.
    if (ssl->notify && ssl->nextp >= 1 && ssl->extp[0].nspecsum > ssl->cfg->min_energy)
        ssl->notify(ssl->ths, ssl->extp);
    ysp_stft2_reset(ssl->stft2);
    ssl->nextp = 0;
    ysp_ssl_grid_clear(ssl->grid, ssl->ngrid);
    ssl->nsample = 0;
    return 0;
}

int ysp_ssl_on_stft2(void *user, ysp_stft2_msg_t *msg, int, int is_end)
{
    auto *s = (ysp_ssl_t *)user;
    const ysp_ssl_cfg_t *c = s->cfg;
    // A null message brings no frame but may still carry the end flag, which is handled after this
    // block.
    if (msg) {
        if (!s->cov) {
            ysp_ssl_score_frame(s->aspec, msg->fft, s->nmic, c->specsum_ns, c->specsum_ne, s->grid, s->ngrid);
            // Without a covariance the frame is finished once scored and returns to the STFT at
            // once.
            ysp_stft2_push_msg(s->stft2, msg);
        } else {
            // The queue keeps the frame here, so it is not pushed back yet. The result says
            // whether to wait for more frames, and whether the oldest one is released after
            // scoring; scoring comes first because that frame is still part of the window.
            const int next = ysp_ssl_cov_push(&s->msg_queue, &msg->queue_link, c->lt);
            if (next != YSP_SSL_COV_WAIT)
                ysp_ssl_flush_aspec_lt(s);
            if (next == YSP_SSL_COV_SCORE_DROP)
                ysp_stft2_push_msg(s->stft2, oldest(s));
        }
    }
    if (is_end)
        ysp_ssl_flush_spec_ssl(s);
    return 0;
}

// ysp_ssl_on_stft2 calls this only when a covariance is kept and the queue no longer asks to wait.
void ysp_ssl_flush_aspec_lt(ysp_ssl_t *ssl)
{
    ysp_ssl_cov_score_of<ysp_stft2_msg_t>(ssl, ssl->cfg->aspec.nmic, nullptr);
}

// Runs when the STFT signals the end of input, after the last frame has been scored;
// ysp_ssl_feed_count then reads extp and nextp.
void ysp_ssl_flush_spec_ssl(ysp_ssl_t *ssl)
{
    ysp_ssl_pick_of(ssl);
}
