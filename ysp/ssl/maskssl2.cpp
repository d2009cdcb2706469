/*
 * Estimates directions over a sliding window of frames. Each fed frame is copied into a pooled
 * message and queued; when online_frame messages are waiting, the window is summed, scored, picked
 * and reported, and the online_frame_step oldest return to the pool. The sums are rebuilt from the
 * queue for each window, so they must be cleared in between. With the spectrum estimator a message
 * caches its scores, which spares overlapping windows from scoring a frame again. A single
 * direction can also be smoothed across reports, with state that lasts until a reset.
 */
#include "ysp/ssl/maskssl2.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/maskcov.h"

#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kMaxFreeMsgs = 10;

/* The window as the shared covariance helpers see it. */
ysp_maskcov_win_t win_of(const ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    // The bin step has to be the one used for summing in ysp_maskssl2_flush_spec, or scoring would
    // visit bins that hold no sums.
    return ysp_maskcov_win_t{obj->maskaspec, obj->nmic,    cfg->specsum_ns, cfg->specsum_ne, cfg->freq_skip,
                             obj->scov,      obj->ncov,    obj->scov_wsum,  obj->ncov_wsum,  obj->inv_ncov,
                             obj->inv_work,  obj->spec_k2, obj->grid,       obj->ngrid};
}

ysp_maskssl2_msg_t *msg_of(ysp_queue_node_t *node)
{
    // Messages are linked through their embedded q_n, so queueing a frame needs no allocation of
    // its own.
    return ysp_queue_data(node, ysp_maskssl2_msg_t, q_n);
}

/* The n oldest frames of the window back to the pool. */
void drop_oldest(ysp_maskssl2_t *obj, int n)
{
    for (int i = 0; i < n; ++i) {
        ysp_queue_node_t *node = ysp_queue_pop(&obj->msg_queue);
        // An n above the queue length just empties the queue.
        if (!node)
            return;
        ysp_hoard_push(&obj->msg_hoard, msg_of(node));
    }
}

// Adapter to the pool's untyped signature. user is the localiser given to ysp_hoard_init2, whose
// sizes determine the message's arrays.
void *pool_new(void *user)
{
    return ysp_maskssl2_msg_new((ysp_maskssl2_t *)user);
}

int pool_delete(void *user, void *msg)
{
    return ysp_maskssl2_msg_delete((ysp_maskssl2_t *)user, (ysp_maskssl2_msg_t *)msg);
}

ysp_ssl_grid_spec_t grid_spec(const ysp_maskssl2_cfg_t *cfg)
{
    ysp_ssl_grid_spec_t spec{};
    spec.min_theta = cfg->min_theta;
    spec.max_theta = cfg->max_theta;
    spec.theta_step = cfg->theta_step;
    // In this mode min_phi and max_phi are the elevations of the two rows, not a range. The check
    // therefore sees a single row, and ysp_maskssl2_new doubles the count afterwards.
    if (cfg->use_simple_phi) {
        /* Two rows of the azimuths, each marked along a non-circular line. */
        spec.min_phi = spec.max_phi = 0;
        spec.phi_step = 1;
        spec.mark = YSP_SSL_MARK_ROW;
    } else {
        spec.min_phi = cfg->min_phi;
        spec.max_phi = cfg->max_phi;
        spec.phi_step = cfg->phi_step;
        // Must agree with the marking in ysp_maskssl2_flush_spec_ssl.
        spec.mark = cfg->use_line ? YSP_SSL_MARK_GRID : YSP_SSL_MARK_AUTO;
    }
    spec.max_extp = cfg->max_extp;
    spec.rate = cfg->rate;
    spec.wins = cfg->wins;
    return spec;
}

/* The two-row grid: azimuth a_i at i on the first geometry (elevation
 * max_phi) and at n + i on the second (elevation min_phi). */
int fill_two_rows(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    const int n = obj->ntheta;
    int i = 0;
    // The bound on i keeps the float steps from running past the n azimuths that were counted.
    // With n = 19 and azimuths from 0 in steps of 10, azimuth 20 lands in entries 2 and 21.
    for (float a = (float)cfg->min_theta; a <= (float)cfg->max_theta && i < n;
         a += (float)cfg->theta_step, ++i) {
        obj->grid[i] = ysp_ssl_extp_t{(int)a, 0, 0, 0};
        obj->grid[n + i] = ysp_ssl_extp_t{(int)a, 0, 0, 0};
        if (ysp_maskaspec_start(obj->maskaspec, i, a, (float)cfg->max_phi) ||
            ysp_maskaspec_start2(obj->maskaspec, n + i, a, (float)cfg->min_phi))
            return -1;
    }
    return 0;
}

bool sizes_ok(const ysp_maskssl2_cfg_t *cfg, int nbin)
{
    const int L = cfg->online_frame, D = cfg->online_frame_step;
    // A step of 0 would drop nothing: the queue would grow past L, and its length would never
    // equal L again, which is what feed waits for. A step above L would ask for more frames than
    // the window holds.
    if (L < 1 || D < 1 || D > L) {
        ysp_debug("online_frame %d with step %d cannot slide\n", L, D);
        return false;
    }
    // The band loops advance by freq_skip and the score scaling divides by it, so 0 would hang the
    // one and break the other.
    if (cfg->freq_skip < 1) {
        ysp_debug("freq_skip %d below 1\n", cfg->freq_skip);
        return false;
    }
    if (cfg->specsum_ns < 0 || cfg->specsum_ne > nbin) {
        ysp_debug("band bins %d .. %d outside 0 .. %d\n", cfg->specsum_ns, cfg->specsum_ne, nbin);
        return false;
    }
    return true;
}

/* A message's spectra from the caller's layout. */
void copy_bin_major(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg, ysp_complex_t **fft)
{
    // A copy is needed because the message stays queued after the call, until the window has slid
    // past it.
    for (int k = 0; k < obj->nbin; ++k)
        memcpy(msg->fft[k], fft[k], sizeof(ysp_complex_t) * obj->nmic);
}

void copy_channel_major(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg, ysp_complex_t **fft)
{
    // Transposes, so that the microphones of a bin lie next to each other as the scorer reads
    // them.
    for (int k = 0; k < obj->nbin; ++k)
        for (int m = 0; m < obj->nmic; ++m)
            msg->fft[k][m] = fft[m][k];
}

void feed(ysp_maskssl2_t *obj, ysp_complex_t **fft, const float *mask, int is_end,
          void (*copy)(ysp_maskssl2_t *, ysp_maskssl2_msg_t *, ysp_complex_t **))
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    const int L = cfg->online_frame, D = cfg->online_frame_step;
    if (fft) {
        // Counted even when no message can be had, so that the time stamps keep following the
        // input.
        obj->nframe += 1;
        auto *msg = (ysp_maskssl2_msg_t *)ysp_hoard_pop(&obj->msg_hoard);
        if (msg) {
            copy(obj, msg, fft);
            memcpy(msg->mask, mask, sizeof(float) * obj->nbin);
            // Marks the cached scores as not computed. A pooled message may still carry those of
            // an earlier frame, so this is needed on each reuse.
            msg->spec[0] = -1;
            if (msg->bin_spec) {
                // With bin_spec the frame is scored bin by bin on arrival, and
                // ysp_maskssl2_flush_spec only has to add up the rows. The band and step must be
                // the same in both places.
                for (int k = cfg->specsum_ns; k < cfg->specsum_ne; k += cfg->freq_skip) {
                    // The frame keeps its place in the window but adds nothing to the scores.
                    if (is_end) {
                        memset(msg->bin_spec[k], 0, sizeof(float) * obj->ngrid);
                        continue;
                    }
                    float *row = msg->bin_spec[k];
                    ysp_maskcov_each_score(obj->maskaspec, msg->fft[k], nullptr, nullptr, nullptr, k,
                                           obj->ngrid, ysp_maskcov_pow(msg->mask[k], obj->nmic), obj->spec_k2,
                                           [row](int g, float s) { row[g] = s; });
                }
            }
            ysp_queue_push(&obj->msg_queue, &msg->q_n);
        } else {
            ysp_debug("no memory for a frame\n");
        }
    }
    if (is_end) {
        // An end flag evaluates nothing. A full window is reported with no direction, which also
        // restarts the smoothing, and then slides as usual; a shorter one is left waiting.
        if (obj->msg_queue.length == L) {
            obj->nextp = 0;
            ysp_ssl_grid_clear(obj->grid, obj->ngrid);
            ysp_maskssl2_notify_data(obj);
            drop_oldest(obj, D);
        }
        // Sets where the next windows may start. With L = 31 and D = 2 this is 29; two calls
        // without the end flag later it is 27, so a window that is full by then leaves out
        // positions 1 to 26 and sums 27 to 31.
        obj->sil_cnt = L - D;
        return;
    }
    /* Saturates instead of wrapping after years without a silent frame. */
    if (obj->sil_cnt > INT_MIN)
        obj->sil_cnt -= 1;
    // Equality is enough: each path drops at least one frame in the call that reaches L, so the
    // length is below L between calls.
    if (obj->msg_queue.length != L)
        return;
    // i is the position counted from the oldest frame. sil_cnt falls by one a call while the
    // frames move towards the head, so the cut stays near the same frame as the window slides.
    int i = 1;
    for (ysp_queue_node_t *node = obj->msg_queue.head; node; node = node->next, ++i)
        if (!cfg->use_sil_delay || i >= obj->sil_cnt)
            ysp_maskssl2_flush_spec(obj, msg_of(node));
    // The overload without a message closes the window: it normalises the sums, scores and picks.
    ysp_maskssl2_flush_spec(obj);
    ysp_maskssl2_notify_data(obj);
    // Only after the report, which reads nextp. The sums are cleared because the L - D frames left
    // in the queue are added again for the next window and would otherwise count twice.
    obj->nextp = 0;
    const ysp_maskcov_win_t win = win_of(obj);
    ysp_maskcov_win_clear(&win, obj->nbin);
    drop_oldest(obj, D);
}

/* Report smoothing of a single direction. */
void smooth(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    // last_theta is the direction last reported, or -1 when there is none, or -2 while a new one
    // is being held back. A window without a direction returns to -1, so the next one goes through
    // the delay again.
    if (obj->nextp == 0) {
        obj->last_theta = -1;
        return;
    }
    // Several directions pass unchanged and leave the smoothing state as it was.
    if (obj->nextp >= 2)
        return;
    const float t = (float)obj->extp[0].theta;
    const float s = obj->extp[0].nspecsum;
    enum { kWithhold, kCompare, kHold } step;
    // A first direction starts the delay. With delay_cnt 2 this window and the next are withheld,
    // and the third is the first that can be reported.
    if (obj->last_theta == -1) {
        obj->delay = cfg->delay_cnt;
        step = obj->delay > 0 ? kWithhold : kCompare;
    } else if (obj->delay > 0) {
        step = kWithhold;
    } else if (obj->last_theta == -2) {
        // After the delay, a score above specsum_thresh2 makes t the reported direction. A weaker
        // one is dropped and last_theta stays -2, so the next window tries again.
        if (s > cfg->specsum_thresh2)
            obj->last_theta = t;
        else
            obj->nextp = 0;
        step = kHold;
    } else {
        step = kCompare;
    }
    if (step == kWithhold) {
        obj->delay -= 1;
        obj->nextp = 0;
        obj->last_theta = -2;
        return;
    }
    float out = obj->last_theta;
    if (step == kCompare) {
        const int d = abs((int)(obj->last_theta - t));
        // A small move repeats the old direction: with smooth_theta 10 and 90 last reported, 95
        // goes out as 90 and becomes the candidate, while 100 already counts as a jump. Only a
        // smooth_cnt of 0 or less lets small moves through.
        if ((float)d < cfg->smooth_theta) {
            obj->cand_theta = t;
            obj->hold_cnt = 0;
            if (cfg->smooth_cnt <= 0 && cfg->smooth_theta > 0) {
                obj->last_theta = t;
                out = t;
            }
        } else {
            // Only jumps with a strong score count towards a switch; a weak one leaves the count
            // alone, and a return near the old direction resets it.
            if (s > cfg->specsum_thresh2)
                obj->hold_cnt += 1;
            step = kHold;
        }
    }
    if (step == kHold) {
        // A jump is accepted once enough strong windows have been counted and t lies near the
        // candidate. With smooth_cnt 2 and 90 reported, a strong 120 sets the count to 1 and
        // becomes the candidate, and 90 goes out; a strong 121 makes it 2 and is reported.
        if (obj->hold_cnt >= cfg->smooth_cnt && (float)abs((int)(obj->cand_theta - t)) < cfg->smooth_theta) {
            obj->last_theta = t;
            obj->hold_cnt = 0;
            out = t;
        } else {
            // The candidate follows the latest direction while the count is kept, so a wandering
            // direction must settle near its previous value before it is accepted.
            if (obj->hold_cnt > 0)
                obj->cand_theta = t;
            out = obj->last_theta;
        }
    }
    // Only theta is replaced; the score sent with it is still that of the current window.
    obj->extp[0].theta = (int)floorf(out);
}

} // namespace

int ysp_maskssl2_cfg_init(ysp_maskssl2_cfg_t *cfg)
{
    *cfg = ysp_maskssl2_cfg_t{};
    ysp_maskaspec_cfg_init(&cfg->maskaspec);
    cfg->wins = 1024;
    cfg->rate = 16000;
    cfg->theta_step = 1;
    cfg->phi_step = 1;
    cfg->max_theta = 359;
    cfg->max_extp = 3;
    cfg->min_thetasub = 30;
    cfg->specsum_fe = 8000;
    // These two stand only until ysp_maskssl2_cfg_update, which derives them from the band edges
    // in Hz.
    cfg->specsum_ns = 1;
    cfg->specsum_ne = 511;
    // With 31 frames and a step of 2, consecutive windows share 29 frames.
    cfg->online_frame = 31;
    cfg->online_frame_step = 2;
    cfg->smooth_theta = 10;
    cfg->smooth_cnt = 2;
    cfg->delay_cnt = 2;
    cfg->freq_skip = 1;
    return 0;
}

int ysp_maskssl2_cfg_clean(ysp_maskssl2_cfg_t *cfg)
{
    return ysp_maskaspec_cfg_clean(&cfg->maskaspec);
}

int ysp_maskssl2_cfg_update_local(ysp_maskssl2_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "theta_step", &cfg->theta_step);
    ysp_cfg_value_int(section, "phi_step", &cfg->phi_step);
    ysp_cfg_value_int(section, "max_theta", &cfg->max_theta);
    ysp_cfg_value_int(section, "min_theta", &cfg->min_theta);
    ysp_cfg_value_int(section, "max_phi", &cfg->max_phi);
    ysp_cfg_value_int(section, "min_phi", &cfg->min_phi);
    ysp_cfg_value_int(section, "max_extp", &cfg->max_extp);
    ysp_cfg_value_int(section, "min_thetasub", &cfg->min_thetasub);
    ysp_cfg_value_float(section, "specsum_fs", &cfg->specsum_fs);
    ysp_cfg_value_float(section, "specsum_fe", &cfg->specsum_fe);
    ysp_cfg_value_float(section, "specsum_thresh", &cfg->specsum_thresh);
    ysp_cfg_value_float(section, "specsum_thresh2", &cfg->specsum_thresh2);
    ysp_cfg_value_int(section, "online_frame", &cfg->online_frame);
    ysp_cfg_value_int(section, "online_frame_step", &cfg->online_frame_step);
    ysp_cfg_value_float(section, "smooth_theta", &cfg->smooth_theta);
    ysp_cfg_value_int(section, "smooth_cnt", &cfg->smooth_cnt);
    ysp_cfg_value_int(section, "delay_cnt", &cfg->delay_cnt);
    ysp_cfg_value_int(section, "freq_skip", &cfg->freq_skip);
    cfg->use_line = ysp_cfg_value_switch(section, "use_line", cfg->use_line);
    cfg->use_smooth = ysp_cfg_value_switch(section, "use_smooth", cfg->use_smooth);
    cfg->use_sil_delay = ysp_cfg_value_switch(section, "use_sil_delay", cfg->use_sil_delay);
    cfg->use_each_comp = ysp_cfg_value_switch(section, "use_each_comp", cfg->use_each_comp);
    cfg->use_simple_phi = ysp_cfg_value_switch(section, "use_simple_phi", cfg->use_simple_phi);
    cfg->use_spec_k2 = ysp_cfg_value_switch(section, "use_spec_k2", cfg->use_spec_k2);
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, "maskaspec", 9);
    // Without a sub-section the scorer keeps its settings, and that is no error.
    return sub ? ysp_maskaspec_cfg_update_local(&cfg->maskaspec, sub) : 0;
}

int ysp_maskssl2_cfg_update(ysp_maskssl2_cfg_t *cfg)
{
    const int ret = ysp_maskaspec_cfg_update(&cfg->maskaspec);
    if (ret)
        return ret;
    // Checked before the band edges are turned into bins with this rate; on failure the earlier
    // bins remain.
    if (cfg->rate < 1) {
        ysp_debug("rate %d below 1\n", cfg->rate);
        return -1;
    }
    ysp_maskcov_band(cfg->specsum_fs, cfg->specsum_fe, cfg->rate, cfg->wins, &cfg->specsum_ns,
                     &cfg->specsum_ne);
    return 0;
}

int ysp_maskssl2_cfg_update2(ysp_maskssl2_cfg_t *cfg, ysp_source_loader_t *)
{
    return ysp_maskssl2_cfg_update(cfg);
}

// Sizes come from the localiser, so its nbin, nmic, ngrid and scorer must be set before the pool
// makes its first message.
ysp_maskssl2_msg_t *ysp_maskssl2_msg_new(ysp_maskssl2_t *obj)
{
    auto *msg = ysp_zalloc<ysp_maskssl2_msg_t>(1);
    if (!msg)
        return nullptr;
    msg->fft = ysp_complex_new_p2(obj->nbin, obj->nmic);
    msg->mask = ysp_zalloc<float>(obj->nbin);
    msg->spec = ysp_zalloc<float>(obj->ngrid);
    bool ok = msg->fft && msg->mask && msg->spec;
    // Only the spectrum estimator can use scores per bin. They are large: 513 bins and 360
    // directions take 184680 floats for each message. Elsewhere a non-null bin_spec is the sign
    // that this mode is on.
    if (ok && obj->cfg->use_each_comp && !obj->maskaspec->need_cov) {
        msg->bin_spec = ysp_float_new_p2(obj->nbin, obj->ngrid);
        ok = msg->bin_spec != nullptr;
    }
    if (!ok) {
        ysp_maskssl2_msg_delete(obj, msg);
        return nullptr;
    }
    return msg;
}

int ysp_maskssl2_msg_delete(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg)
{
    if (!msg)
        return 0;
    // nbin is the row count the arrays were made with, so it must not change while messages exist.
    ysp_complex_delete_p2(msg->fft, obj->nbin);
    free(msg->mask);
    free(msg->spec);
    ysp_float_delete_p2(msg->bin_spec, obj->nbin);
    free(msg);
    return 0;
}

ysp_maskssl2_t *ysp_maskssl2_new(ysp_maskssl2_cfg_t *cfg)
{
    const ysp_ssl_grid_spec_t spec = grid_spec(cfg);
    int ntheta = 0, nphi = 0, ngrid = 0;
    if (ysp_ssl_grid_check(&spec, &ntheta, &nphi, &ngrid))
        return nullptr;
    // The check counted one row of azimuths, but the grid holds two: 181 azimuths make 362
    // entries. The limit keeps the doubling within int.
    if (cfg->use_simple_phi) {
        if (ntheta > INT_MAX / 2) {
            ysp_debug("two rows of %d points too large\n", ntheta);
            return nullptr;
        }
        ngrid = 2 * ntheta;
        nphi = 0;
    }
    const int nbin = cfg->wins / 2 + 1;
    if (!sizes_ok(cfg, nbin))
        return nullptr;
    auto *obj = ysp_zalloc<ysp_maskssl2_t>(1);
    if (!obj)
        return nullptr;
    // Set before any failure exit, because ysp_maskssl2_delete reads cfg and nbin even from a
    // half-built object. The configuration is not copied and must outlive it.
    obj->cfg = cfg;
    obj->nmic = cfg->maskaspec.nmic;
    obj->nbin = nbin;
    obj->ntheta = ntheta;
    obj->nphi = nphi;
    obj->ngrid = ngrid;
    // Also ahead of the first failure exit, since the delete cleans the pool unconditionally.
    ysp_hoard_init2(&obj->msg_hoard, offsetof(ysp_maskssl2_msg_t, hoard_n), kMaxFreeMsgs, pool_new,
                    pool_delete, obj);
    obj->grid = ysp_zalloc<ysp_ssl_extp_t>(ngrid);
    obj->extp = ysp_zalloc<ysp_ssl_extp_t>(cfg->max_extp);
    obj->extp_idx = ysp_zalloc<int>(cfg->max_extp);
    obj->maskaspec = ysp_maskaspec_new(&cfg->maskaspec, nbin, ngrid);
    if (!obj->grid || !obj->extp || !obj->extp_idx || !obj->maskaspec) {
        if (obj->maskaspec)
            ysp_debug("out of memory\n"); /* else the scorer said why */
        ysp_maskssl2_delete(obj);
        return nullptr;
    }
    const int started =
        cfg->use_simple_phi ? fill_two_rows(obj) : ysp_maskcov_start_grid(&spec, obj->grid, obj->maskaspec);
    if (started) { /* the scorer said which direction */
        ysp_maskssl2_delete(obj);
        return nullptr;
    }
    if (ysp_maskcov_win_new_in(obj, win_of(obj), nbin)) { /* it said why */
        ysp_maskssl2_delete(obj);
        return nullptr;
    }
    bool ok = true;
    // Optional scratch for one bin's scores. Without the switch it stays null, and the scoring
    // helper is handed that null.
    if (cfg->use_spec_k2)
        ok = (obj->spec_k2 = ysp_zalloc<float>(ngrid)) != nullptr;
    // The two-row pick needs a list of its own, because extp is put together from two selections.
    if (cfg->use_simple_phi)
        ok = ok && (obj->pick = ysp_zalloc<ysp_ssl_extp_t>(cfg->max_extp)) != nullptr;
    if (!ok) {
        ysp_debug("out of memory\n");
        ysp_maskssl2_delete(obj);
        return nullptr;
    }
    ysp_maskssl2_reset(obj);
    return obj;
}

int ysp_maskssl2_delete(ysp_maskssl2_t *obj)
{
    if (!obj)
        return 0;
    // The pool goes while obj is still intact: pool_delete reads nbin from it for each message.
    ysp_hoard_clean(&obj->msg_hoard);
    ysp_maskaspec_delete(obj->maskaspec);
    ysp_maskcov_win_t win = win_of(obj);
    ysp_maskcov_win_delete(&win, obj->nbin);
    free(obj->spec_k2);
    free(obj->pick);
    free(obj->grid);
    free(obj->extp_idx);
    free(obj->extp);
    free(obj);
    return 0;
}

int ysp_maskssl2_reset(ysp_maskssl2_t *obj)
{
    const ysp_maskcov_win_t win = win_of(obj);
    ysp_maskcov_win_clear(&win, obj->nbin);
    obj->nframe = 0;
    obj->nextp = 0;
    if (obj->spec_k2)
        memset(obj->spec_k2, 0, sizeof(float) * obj->ngrid);
    // The frames go back to the pool, so online_frame new ones are needed before the next
    // evaluation.
    drop_oldest(obj, obj->msg_queue.length);
    // No direction reported yet, so the first one goes through the delay.
    obj->last_theta = -1;
    obj->cand_theta = -1;
    obj->hold_cnt = 0;
    obj->delay = 0;
    obj->sil_cnt = 0;
    return 0;
}

int ysp_maskssl2_set_notify(ysp_maskssl2_t *obj, void *user, ysp_ssl_notify_f fn)
{
    obj->user = user;
    obj->notify = fn;
    return 0;
}

void ysp_maskssl2_feed_fft(ysp_maskssl2_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    feed(obj, fft, mask, is_end, copy_bin_major);
}

void ysp_maskssl2_feed_fft2(ysp_maskssl2_t *obj, ysp_complex_t **fft, const float *mask, int is_end)
{
    feed(obj, fft, mask, is_end, copy_channel_major);
}

void ysp_maskssl2_flush_spec(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg)
{
    if (!msg)
        return;
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    const int ns = cfg->specsum_ns, ne = cfg->specsum_ne, skip = cfg->freq_skip;
    // Covariances are not cached: the frame is added again for each window it is summed in, up to
    // 16 times with 31 frames and a step of 2.
    if (obj->maskaspec->need_cov) {
        for (int k = ns; k < ne; k += skip)
            ysp_maskcov_add(obj->scov[k], obj->ncov[k], &obj->scov_wsum[k], &obj->ncov_wsum[k], msg->fft[k],
                            obj->nmic, msg->mask[k]);
        return;
    }
    float *spec = msg->spec;
    // Scored for an earlier window already, so the cached total per direction is added. The exact
    // comparison works because feed stores this very value.
    if (spec[0] != -1) {
        for (int g = 0; g < obj->ngrid; ++g)
            obj->grid[g].nspecsum += spec[g];
        return;
    }
    // Also removes the -1 marker, which would otherwise be added into the first direction's total.
    memset(spec, 0, sizeof(float) * obj->ngrid);
    // Feeds the window's total and the message's cache in one pass, so that both hold the same
    // scores.
    const auto add = [obj, spec](int g, float v) {
        obj->grid[g].nspecsum += v;
        spec[g] += v;
    };
    for (int k = ns; k < ne; k += skip) {
        if (msg->bin_spec) {
            for (int g = 0; g < obj->ngrid; ++g)
                add(g, msg->bin_spec[k][g]);
        } else {
            ysp_maskcov_each_score(obj->maskaspec, msg->fft[k], nullptr, nullptr, nullptr, k, obj->ngrid,
                                   ysp_maskcov_pow(msg->mask[k], obj->nmic), obj->spec_k2, add);
        }
    }
}

void ysp_maskssl2_flush_spec(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    const int ns = cfg->specsum_ns, ne = cfg->specsum_ne;
    if (obj->maskaspec->need_cov) {
        if (ns < ne) {
            const ysp_maskcov_win_t win = win_of(obj);
            if (ysp_maskcov_score(&win) == 0) {
                /* Every bin divided by a zero weight sum: no direction. */
                obj->nextp = 0;
                return;
            }
        }
    } else if (obj->ngrid > 0) {
        // The divisor comes from the configuration, not from the frames summed: 31 frames with
        // bins 1 to 511 and a step of 1 give 31 * 511 = 15841. Frames left out by use_sil_delay
        // therefore lower the score that is compared with the thresholds. long long keeps the
        // product from overflowing int.
        const long long N = (long long)cfg->online_frame * (ne - ns + 1) / cfg->freq_skip;
        const float c = (float)(1.0 / (double)N);
        for (int g = 0; g < obj->ngrid; ++g)
            obj->grid[g].nspecsum *= c;
    }
    if (cfg->use_simple_phi)
        ysp_maskssl2_flush_spec_ssl2(obj);
    else
        ysp_maskssl2_flush_spec_ssl(obj);
}

void ysp_maskssl2_flush_spec_ssl(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    // Same marking as grid_spec announced to the grid check.
    ysp_ssl_grid_mark(obj->grid, obj->ngrid, obj->ntheta, obj->nphi,
                      cfg->use_line ? YSP_SSL_MARK_GRID : YSP_SSL_MARK_AUTO);
    ysp_ssl_grid_select(obj->grid, 0, obj->ngrid, cfg->max_extp, cfg->min_thetasub, cfg->specsum_thresh,
                        obj->extp, obj->extp_idx, &obj->nextp);
}

void ysp_maskssl2_flush_spec_ssl2(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    const int n1 = obj->ntheta, n2 = obj->ngrid - obj->ntheta;
    ysp_ssl_grid_clear_peaks(obj->grid, obj->ngrid);
    // Each row is marked by itself, so the last azimuth of the first row is not compared with the
    // first of the second.
    ysp_ssl_grid_mark_line(obj->grid, n1);
    ysp_ssl_grid_mark_line(obj->grid + n1, n2);
    /* Each selection picks into the scratch list: the first one's picks
     * give theta and the score, the second one's give phi and the score. */
    int P = 0, Q = 0;
    ysp_ssl_grid_select(obj->grid, 0, n1, cfg->max_extp, cfg->min_thetasub, cfg->specsum_thresh, obj->pick,
                        obj->extp_idx, &P);
    if (P == 0) {
        obj->nextp = 0;
        return;
    }
    // Has to be copied out now, because the second selection overwrites pick.
    for (int k = 0; k < P; ++k) {
        obj->extp[k].theta = obj->pick[k].theta;
        obj->extp[k].nspecsum = obj->pick[k].nspecsum;
    }
    ysp_ssl_grid_select(obj->grid, n1, n2, cfg->max_extp, cfg->min_thetasub, cfg->specsum_thresh, obj->pick,
                        obj->extp_idx, &Q);
    // The picks of both rows are paired by rank, and the second row's azimuth is stored as phi.
    // Where both rows have a pick, the second one's score replaces the first's.
    for (int k = 0; k < Q; ++k) {
        obj->extp[k].phi = obj->pick[k].theta;
        obj->extp[k].nspecsum = obj->pick[k].nspecsum;
    }
    // The first row alone decides how many directions are reported; further picks of the second
    // row lie beyond nextp.
    obj->nextp = P;
}

void ysp_maskssl2_notify_data(ysp_maskssl2_t *obj)
{
    const ysp_maskssl2_cfg_t *cfg = obj->cfg;
    // Smoothing comes before the callback test, so its state keeps up with the windows even while
    // no callback is set.
    if (cfg->use_smooth)
        smooth(obj);
    if (!obj->notify)
        return;
    int start_ms = 0, end_ms = 0;
    // The step is passed as the frame count, not the window length, so a report is stamped with
    // the stretch the window moves by.
    ysp_ssl_time_stamps(obj->nframe, cfg->online_frame_step, cfg->rate, cfg->wins, &start_ms, &end_ms);
    obj->notify(obj->user, obj->extp, obj->nextp, start_ms, end_ms);
}
