#include "ysp/ssl/ssl2.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/ssl_cov.h"

namespace {

const int kMaxFreeMsgs = 10;

ysp_ssl_grid_spec_t grid_spec(const ysp_ssl2_cfg_t *c)
{
    ysp_ssl_grid_spec_t g{};
    g.max_theta = c->max_theta;
    g.theta_step = c->theta_step;
    g.max_phi = c->max_phi;
    g.phi_step = c->phi_step;
    g.mark = c->use_line ? YSP_SSL_MARK_GRID : YSP_SSL_MARK_AUTO;
    g.max_extp = c->max_extp;
    g.rate = c->rate;
    g.wins = c->wins;
    return g;
}

void *msg_new(void *user)
{
    return ysp_ssl2_msg_new((ysp_ssl2_t *)user);
}

int msg_delete(void *user, void *msg)
{
    return ysp_ssl2_msg_delete((ysp_ssl2_t *)user, (ysp_ssl2_msg_t *)msg);
}

ysp_complex_t **frame_of(ysp_queue_node_t *node)
{
    return ysp_queue_data(node, ysp_ssl2_msg_t, queue_link)->fft;
}

ysp_ssl_cov_bufs_t bufs(ysp_ssl2_t *s)
{
    return {&s->cov, &s->win_t, &s->win_f, &s->inv_cov, &s->inv_tmp};
}

void drain(ysp_ssl2_t *s)
{
    while (ysp_queue_node_t *node = ysp_queue_pop(&s->msg_queue))
        ysp_hoard_push(&s->msg_hoard, ysp_queue_data(node, ysp_ssl2_msg_t, queue_link));
}

void clear_window(ysp_ssl2_t *s)
{
    s->online_cnt = s->cfg->online_frame;
    s->nextp = 0;
    ysp_ssl_grid_clear(s->grid, s->ngrid);
}

void report(ysp_ssl2_t *s, int m)
{
    int start_ms, end_ms;
    ysp_ssl_time_stamps(s->nframe, m, s->cfg->rate, s->cfg->wins, &start_ms, &end_ms);
    s->notify(s->ths, s->extp, s->nextp, start_ms, end_ms);
}

void after_feed(ysp_ssl2_t *s, int is_end)
{
    const ysp_ssl2_cfg_t *c = s->cfg;
    if (!c->use_online) {
        if (is_end) {
            ysp_ssl2_flush_spec_ssl2(s);
            drain(s);
        }
        return;
    }
    /* A window shorter than a frame never completes: only end marks report. */
    if (s->online_cnt == 0 && c->online_frame > 0) {
        ysp_ssl2_flush_spec_ssl2(s);
        if (s->notify)
            report(s, c->online_frame);
        clear_window(s);
    } else if (is_end) {
        ysp_ssl2_flush_spec_ssl2(s);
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
            ysp_debug("no memory for a frame message\n");
        } else {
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
                if (next == YSP_SSL_COV_SCORE_DROP)
                    ysp_hoard_push(&s->msg_hoard, ysp_queue_data(ysp_queue_pop(&s->msg_queue),
                                                                 ysp_ssl2_msg_t, queue_link));
            }
        }
    }
    after_feed(s, is_end);
}

} // namespace

int ysp_ssl2_cfg_init(ysp_ssl2_cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->wins = 320;
    ysp_aspec_cfg_init(&cfg->aspec);
    cfg->theta_step = 1;
    cfg->phi_step = 1;
    cfg->max_extp = 3;
    cfg->min_thetasub = 30;
    cfg->specsum_fs = 0;
    cfg->specsum_fe = 8000;
    cfg->specsum_thresh = 0;
    cfg->lf = 6;
    cfg->lt = 1;
    cfg->max_theta = 359;
    cfg->max_phi = 0;
    cfg->rate = 16000;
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
    ysp_cfg_value_int(section, "theta_step", &cfg->theta_step);
    ysp_cfg_value_int(section, "phi_step", &cfg->phi_step);
    ysp_cfg_value_int(section, "max_extp", &cfg->max_extp);
    ysp_cfg_value_int(section, "min_thetasub", &cfg->min_thetasub);
    ysp_cfg_value_float(section, "specsum_fs", &cfg->specsum_fs);
    ysp_cfg_value_float(section, "specsum_fe", &cfg->specsum_fe);
    ysp_cfg_value_float(section, "specsum_thresh", &cfg->specsum_thresh);
    ysp_cfg_value_int(section, "lf", &cfg->lf);
    ysp_cfg_value_int(section, "lt", &cfg->lt);
    ysp_cfg_value_int(section, "max_theta", &cfg->max_theta);
    ysp_cfg_value_int(section, "max_phi", &cfg->max_phi);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "online_tms", &cfg->online_tms);
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    cfg->use_online = ysp_cfg_value_switch(section, "use_online", cfg->use_online);
    if (ysp_local_cfg_t *a = ysp_local_cfg_find_lc(section, "aspec", 5))
        return ysp_aspec_cfg_update_local(&cfg->aspec, a);
    return 0;
}

int ysp_ssl2_cfg_update(ysp_ssl2_cfg_t *cfg)
{
    ysp_aspec_cfg_update(&cfg->aspec);
    cfg->aspec.use_fftnbinfirst = 1;
    ysp_ssl_band(cfg->specsum_fs, cfg->specsum_fe, cfg->rate, cfg->wins, &cfg->specsum_ns,
                 &cfg->specsum_ne);
    cfg->online_frame = ysp_ssl_floor_int((double)cfg->online_tms * (double)cfg->rate * 0.001 /
                                          (double)(cfg->wins / 2));
    if (cfg->use_line) {
        cfg->max_theta = 180;
        cfg->max_phi = 0;
    } else {
        cfg->max_theta = 359;
    }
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
    const ysp_ssl_grid_spec_t spec = grid_spec(cfg);
    int ntheta, nphi, ngrid;
    if (ysp_ssl_grid_check(&spec, &ntheta, &nphi, &ngrid) != 0 ||
        ysp_ssl_cov_check(cfg->lt, cfg->lf) != 0)
        return nullptr;
    auto *s = ysp_zalloc<ysp_ssl2_t>(1);
    if (!s)
        return nullptr;
    s->cfg = cfg;
    s->nbin = cfg->wins / 2 + 1;
    s->nmic = cfg->aspec.nmic;
    ysp_hoard_init2(&s->msg_hoard, (int)offsetof(ysp_ssl2_msg_t, pool_link), kMaxFreeMsgs,
                    msg_new, msg_delete, s);
    s->ntheta = ntheta;
    s->nphi = nphi;
    s->ngrid = ngrid;
    s->grid = ysp_zalloc<ysp_ssl_extp_t>(ngrid);
    s->extp_idx = ysp_zalloc<int>(cfg->max_extp);
    s->extp = ysp_zalloc<ysp_ssl_extp_t>(cfg->max_extp);
    s->spec_out = ysp_zalloc<float>(ngrid);
    s->aspec = ysp_aspec_new(&cfg->aspec, s->nbin, ngrid);
    if (!s->grid || !s->extp_idx || !s->extp || !s->spec_out || !s->aspec) {
        ysp_debug("cannot create the localiser of %d points\n", ngrid);
        ysp_ssl2_delete(s);
        return nullptr;
    }
    ysp_aspec_reset(s->aspec);
    s->aspec->ngrid = ngrid;
    const ysp_ssl_cov_bufs_t b = bufs(s);
    if (ysp_ssl_grid_start_all(&spec, s->grid, s->aspec) != 0 || ysp_ssl_cov_alloc(s->aspec, s->nmic, cfg->lt, cfg->lf, &b) != 0) {
        ysp_ssl2_delete(s);
        return nullptr;
    }
    s->online_cnt = cfg->online_frame;
    return s;
}

int ysp_ssl2_delete(ysp_ssl2_t *ssl)
{
    if (!ssl)
        return 0;
    ysp_hoard_clean(&ssl->msg_hoard);
    const ysp_ssl_cov_bufs_t b = bufs(ssl);
    ysp_ssl_cov_free(&b);
    ysp_aspec_delete(ssl->aspec);
    free(ssl->grid);
    free(ssl->extp_idx);
    free(ssl->extp);
    free(ssl->spec_out);
    free(ssl);
    return 0;
}

int ysp_ssl2_reset(ysp_ssl2_t *ssl)
{
    ssl->nextp = 0;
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
    ssl->online_cnt -= 1;
    ysp_ssl_score_frame(ssl->aspec, msg->fft, ssl->nmic, c->specsum_ns, c->specsum_ne, ssl->grid,
                        ssl->ngrid);
}

void ysp_ssl2_flush_aspec_lt(ysp_ssl2_t *ssl)
{
    const ysp_ssl2_cfg_t *c = ssl->cfg;
    ssl->nframe += 1;
    ssl->online_cnt -= 1;
    const ysp_ssl_cov_step_t step = {ssl->aspec, ssl->nmic,    ssl->nbin,    c->lf,
                                     ssl->cov,   ssl->win_t,   ssl->win_f,   ssl->inv_cov,
                                     ssl->inv_tmp, ssl->spec_out};
    ysp_ssl_cov_score(&step, &ssl->msg_queue, frame_of, c->specsum_ns, c->specsum_ne, ssl->grid,
                      ssl->ngrid);
}

void ysp_ssl2_flush_spec_ssl2(ysp_ssl2_t *ssl)
{
    const ysp_ssl2_cfg_t *c = ssl->cfg;
    ysp_ssl_pick(ssl->grid, ssl->ngrid, ssl->ntheta, ssl->nphi, c->use_line, c->max_extp,
                 c->min_thetasub, c->specsum_thresh, ssl->extp, ssl->extp_idx, &ssl->nextp);
}
