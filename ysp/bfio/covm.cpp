/*
 * Keeps running noise and speech spatial covariances per frequency bin, either over a sliding
 * window of frames or as a plain average that turns into exponential forgetting. A feed call picks
 * a side, forms the frame's outer product x x^H, folds it into that side's sum and covariance and
 * reports whether enough frames are counted. Noise frames can also wait in a per-bin queue first.
 * Frame matrices travel in messages between the queues and one pool per side. Only the upper
 * triangle is computed, so a reader has to mirror it. Settings are read again on each feed, but
 * the arrays are chosen at creation.
 */
#include "ysp/bfio/covm.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

constexpr int kMaxFreeMsgs = 10;

/* The arrays and settings of one side. */
struct Side {
    ysp_complex_t **cov;
    // In window mode the sum over the queued frames; in recursive mode the sum of the first nf
    // frames, left alone after that.
    ysp_complex_t **sum;
    // Frames behind the estimate: the queue length in window mode, otherwise the frames folded in
    // since the reset.
    float *cnt;
    // Null on the noise side when creation found neither a window nor a delay, and on the speech
    // side when it found no window.
    ysp_queue_t *queue;
    ysp_hoard_t *hoard;
    float alpha;
    int nf;
    int hist;
};

// A Side is a throwaway view made per call: its pointers alias the estimator's arrays, so writes
// through it persist, while alpha, nf and hist are copies of the current settings.
Side noise_side(ysp_covm_t *c)
{
    const ysp_covm_cfg_t *cfg = c->cfg;
    return {c->ncov,        c->ncov_sum,     c->ncov_cnt,      c->ncov_queue,
            &c->ncov_hoard, cfg->ncov_alpha, cfg->init_ncovnf, cfg->ncov_hist};
}

Side speech_side(ysp_covm_t *c)
{
    const ysp_covm_cfg_t *cfg = c->cfg;
    return {c->scov,        c->scov_sum,     c->scov_cnt,      c->scov_queue,
            &c->scov_hoard, cfg->scov_alpha, cfg->init_scovnf, cfg->scov_hist};
}

/* Calls f(p, i, j) for every element p = i*n + j of the upper triangle with
 * the diagonal, row by row. The diagonal element goes first on its own, so
 * the loop over the rest of a row carries no test for it. */
template <class F> inline void each_upper(int n, F f)
{
    for (int i = 0; i < n; ++i) {
        const int row = i * n;
        f(row + i, i, i);
        for (int j = i + 1; j < n; ++j)
            f(row + j, i, j);
    }
}

/* Element (i, j) of x x^H from a microphone accessor x(i); the diagonal is
 * real by construction, not by rounding. */
template <class X> inline ysp_complex_t outer(const X &x, int i, int j)
{
    const ysp_complex_t xi = x(i);
    if (i == j)
        return {xi.a * xi.a + xi.b * xi.b, 0.0f};
    const ysp_complex_t xj = x(j);
    // This is x_i conj(x_j): for x_i = 1 + 2i and x_j = 3 + 4i the parts are 3 + 8 = 11 and 6 - 4
    // = 2, so 11 + 2i.
    return {xi.a * xj.a + xi.b * xj.b, xi.b * xj.a - xi.a * xj.b};
}

/* The three spectrum layouts as accessors of bin k's vector. */
struct BinVector {
    const ysp_complex_t *x;
    ysp_complex_t operator()(int i) const { return x[i]; }
};
struct MicMajor {
    ysp_complex_t *const *x;
    int k;
    ysp_complex_t operator()(int i) const { return x[i][k]; }
};

/* m(p, i, j) gives the frame's element; the first frames of a bin are plainly
 * averaged, later ones weighted by alpha. */
template <class M> void recursive_step(const Side &s, int nmic, int k, const M &m)
{
    // The count before this frame selects the branch, so exactly nf frames are averaged. With nf =
    // 2 and alpha = 0.1, element values 10, 20, 25 give 10, 15, then 0.9 * 15 + 0.1 * 25 = 16.
    // With nf <= 0 forgetting starts from the zero matrix, and the first estimate is alpha times
    // the frame.
    const float n = s.cnt[k];
    const float c = n + 1.0f;
    s.cnt[k] = c;
    ysp_complex_t *R = s.cov[k];
    ysp_complex_t *S = s.sum[k];
    if (n < (float)s.nf) {
        each_upper(nmic, [&](int p, int i, int j) {
            const ysp_complex_t e = m(p, i, j);
            S[p].a += e.a;
            S[p].b += e.b;
            R[p].a = S[p].a / c;
            R[p].b = S[p].b / c;
        });
    } else {
        const float alpha = s.alpha;
        const float keep = 1.0f - alpha;
        each_upper(nmic, [&](int p, int i, int j) {
            const ysp_complex_t e = m(p, i, j);
            R[p].a = keep * R[p].a + alpha * e.a;
            R[p].b = keep * R[p].b + alpha * e.b;
        });
    }
}

template <class X> void recursive_vector(const Side &s, int nmic, int k, const X &x)
{
    recursive_step(s, nmic, k, [&](int, int i, int j) { return outer(x, i, j); });
}

ysp_covm_msg_t *msg_of(ysp_queue_node_t *node)
{
    return ysp_queue_data(node, ysp_covm_msg_t, q_n);
}

/* A new message filled with x x^H, appended to bin k's queue; null only when
 * the pool cannot make one. */
template <class X> ysp_covm_msg_t *enqueue_outer(const Side &s, int nmic, int k, const X &x)
{
    ysp_covm_msg_t *msg = (ysp_covm_msg_t *)ysp_hoard_pop(s.hoard);
    if (!msg)
        return nullptr;
    ysp_complex_t *m = msg->cov;
    // A recycled message still holds an older frame; overwriting the upper triangle is enough
    // because nothing here reads the rest.
    each_upper(nmic, [&](int p, int i, int j) { m[p] = outer(x, i, j); });
    ysp_queue_push(&s.queue[k], &msg->q_n);
    return msg;
}

/* Slides bin k's window by one frame. */
template <class X> void window_step(const Side &s, int nmic, int k, const X &x)
{
    ysp_queue_t *q = &s.queue[k];
    ysp_complex_t *S = s.sum[k];
    // A full window gives up its oldest frame first. With hist = 3 and queued values 1, 2, 3, a
    // new 6 takes the sum from 6 to 5 and then to 11, and the estimate becomes 11/3. The running
    // sum keeps the cost per frame independent of hist.
    if (q->length == s.hist) {
        ysp_covm_msg_t *old = msg_of(ysp_queue_pop(q));
        const ysp_complex_t *o = old->cov;
        each_upper(nmic, [&](int p, int, int) {
            S[p].a -= o[p].a;
            S[p].b -= o[p].b;
        });
        // Must follow the subtraction: once pushed, the message belongs to the pool, which may
        // hand it out again just below.
        ysp_hoard_push(s.hoard, old);
    }
    ysp_covm_msg_t *msg = (ysp_covm_msg_t *)ysp_hoard_pop(s.hoard);
    if (msg)
        ysp_queue_push(q, &msg->q_n);
    // Read after the push, so the new frame is counted. For a dropped frame this is the length
    // without it: the covariance keeps its last value, and the next frame finds a window that is
    // not full and removes nothing.
    const float c = (float)q->length;
    s.cnt[k] = c;
    if (!msg || c <= 0.0f) /* out of memory: the frame is dropped */
        return;
    const float inv = 1.0f / c;
    ysp_complex_t *R = s.cov[k];
    ysp_complex_t *m = msg->cov;
    /* Filling the message and adding it in one pass. */
    each_upper(nmic, [&](int p, int i, int j) {
        const ysp_complex_t e = outer(x, i, j);
        m[p] = e;
        S[p].a += e.a;
        S[p].b += e.b;
        R[p].a = S[p].a * inv;
        R[p].b = S[p].b * inv;
    });
}

int delay_of(const ysp_covm_cfg_t *cfg)
{
    return cfg->use_covhist ? 0 : cfg->ncov_flush_delay;
}

/* The feed shared by the three layouts. */
template <class X>
int feed(ysp_covm_t *covm, const X &x, int k, int is_noise, float ready_above, bool with_delay)
{
    // Creation with use_scov off makes no speech arrays, so speech frames are ignored here and
    // never report ready.
    if (!is_noise && !covm->cfg->use_scov)
        return 0;
    const Side s = is_noise ? noise_side(covm) : speech_side(covm);
    const int nmic = covm->nmic;
    if (covm->cfg->use_covhist) {
        window_step(s, nmic, k, x);
    } else if (is_noise && with_delay && delay_of(covm->cfg) > 0) {
        // The new frame is queued before the length is tested. With a delay of 3, frames 1 and 2
        // wait, and frame 3 brings the length to 3 and folds in frame 1, so the estimate lags by
        // two noise frames. If no message can be made, the frame is lost and nothing is folded.
        if (enqueue_outer(s, nmic, k, x) && s.queue[k].length == delay_of(covm->cfg))
            ysp_covm_update_delay_nrnn3(covm, k);
    } else {
        recursive_vector(s, nmic, k, x);
    }
    // Waiting frames are not in the count, so with a delay of 3 and a threshold of 0 the first
    // ready comes with the third noise frame.
    return s.cnt[k] > ready_above ? 1 : 0;
}

/* Back to the pool with every message of the n queues. */
void drain(ysp_queue_t *queues, int n, ysp_hoard_t *hoard)
{
    if (!queues)
        return;
    for (int k = 0; k < n; ++k) {
        while (ysp_queue_node_t *node = ysp_queue_pop(&queues[k]))
            ysp_hoard_push(hoard, msg_of(node));
    }
}

// The matrix size comes from the estimator, so nmic must be set before the pool makes its first
// message. If the matrix cannot be allocated, the message is freed too, so none exists without
// one.
void *msg_new(void *user)
{
    const ysp_covm_t *covm = (const ysp_covm_t *)user;
    ysp_covm_msg_t *msg = ysp_zalloc<ysp_covm_msg_t>(1);
    if (!msg)
        return nullptr;
    msg->cov = ysp_zalloc<ysp_complex_t>((int64_t)covm->nmic * covm->nmic);
    if (!msg->cov) {
        free(msg);
        return nullptr;
    }
    return msg;
}

int msg_delete(void *, void *object)
{
    ysp_covm_msg_t *msg = (ysp_covm_msg_t *)object;
    free(msg->cov);
    free(msg);
    return 0;
}

// window_step compares the queue length with hist for equality: a hist of 0 would match an empty
// queue and pop a message that is not there, and a negative one would never match, letting the
// queue grow without end.
int check_windows(const ysp_covm_cfg_t *cfg)
{
    if (cfg->use_covhist && cfg->ncov_hist < 1) {
        ysp_debug("refused ncov_hist=%d: the window needs at least one frame\n", cfg->ncov_hist);
        return -1;
    }
    if (cfg->use_covhist && cfg->use_scov && cfg->scov_hist < 1) {
        ysp_debug("refused scov_hist=%d: the window needs at least one frame\n", cfg->scov_hist);
        return -1;
    }
    return 0;
}

} // namespace

// By default the window is on and one frame long, so the covariance is just the latest frame's
// outer product.
int ysp_covm_cfg_init(ysp_covm_cfg_t *cfg)
{
    *cfg = ysp_covm_cfg_t{};
    cfg->ncov_alpha = 0.1f;
    cfg->init_ncovnf = 100;
    cfg->scov_alpha = 0.1f;
    cfg->init_scovnf = 100;
    cfg->ncov_hist = 1;
    cfg->scov_hist = 1;
    cfg->ncov_flush_delay = 0;
    cfg->use_scov = 0;
    cfg->use_covhist = 1;
    return 0;
}

int ysp_covm_cfg_clean(ysp_covm_cfg_t *)
{
    return 0;
}

// Values are stored unchecked; ysp_covm_cfg_update and ysp_covm_new refuse the unusable windows.
int ysp_covm_cfg_update_local(ysp_covm_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_float(section, "ncov_alpha", &cfg->ncov_alpha);
    ysp_cfg_value_int(section, "init_ncovnf", &cfg->init_ncovnf);
    ysp_cfg_value_float(section, "scov_alpha", &cfg->scov_alpha);
    ysp_cfg_value_int(section, "init_scovnf", &cfg->init_scovnf);
    ysp_cfg_value_int(section, "ncov_hist", &cfg->ncov_hist);
    ysp_cfg_value_int(section, "scov_hist", &cfg->scov_hist);
    ysp_cfg_value_int(section, "ncov_flush_delay", &cfg->ncov_flush_delay);
    cfg->use_scov = ysp_cfg_value_switch(section, "use_scov", cfg->use_scov);
    cfg->use_covhist = ysp_cfg_value_switch(section, "use_covhist", cfg->use_covhist);
    return 0;
}

int ysp_covm_cfg_update(ysp_covm_cfg_t *cfg)
{
    return check_windows(cfg);
}

void *ysp_covm_ncovmsg_new(void *user)
{
    return msg_new(user);
}
int ysp_covm_ncovmsg_delete(void *user, void *msg)
{
    return msg_delete(user, msg);
}
void *ysp_covm_scovmsg_new(void *user)
{
    return msg_new(user);
}
int ysp_covm_scovmsg_delete(void *user, void *msg)
{
    return msg_delete(user, msg);
}

ysp_covm_t *ysp_covm_new(ysp_covm_cfg_t *cfg, int nbin, int nmic)
{
    // The square is formed in 64 bits because nn below is an int: 46340 microphones still fit,
    // while 46341 squared is 2147488281, above INT_MAX.
    if (!cfg || nbin < 1 || nmic < 1 || (int64_t)nmic * nmic > INT_MAX) {
        ysp_debug("refused nbin=%d nmic=%d%s\n", nbin, nmic, cfg ? "" : " without a configuration");
        return nullptr;
    }
    if (check_windows(cfg) != 0)
        return nullptr;
    // Zeroed memory lets ysp_covm_delete run on a half-built object, where whatever was not
    // reached is still null.
    ysp_covm_t *covm = ysp_zalloc<ysp_covm_t>(1);
    if (!covm)
        return nullptr;
    covm->cfg = cfg;
    covm->nbin = nbin;
    covm->nmic = nmic;
    const int nn = nmic * nmic;
    ysp_hoard_init2(&covm->ncov_hoard, offsetof(ysp_covm_msg_t, hoard_n), kMaxFreeMsgs, ysp_covm_ncovmsg_new,
                    ysp_covm_ncovmsg_delete, covm);
    bool ok = (covm->ncov = ysp_complex_new_p2(nbin, nn)) &&
              (covm->ncov_sum = ysp_complex_new_p2(nbin, nn)) && (covm->ncov_cnt = ysp_zalloc<float>(nbin));
    if (ok && cfg->use_scov) {
        ysp_hoard_init2(&covm->scov_hoard, offsetof(ysp_covm_msg_t, hoard_n), kMaxFreeMsgs,
                        ysp_covm_scovmsg_new, ysp_covm_scovmsg_delete, covm);
        ok = (covm->scov = ysp_complex_new_p2(nbin, nn)) && (covm->scov_sum = ysp_complex_new_p2(nbin, nn)) &&
             (covm->scov_cnt = ysp_zalloc<float>(nbin));
    }
    // The same queue array serves as window or as delay line, depending on use_covhist.
    if (ok && (cfg->use_covhist || cfg->ncov_flush_delay > 0))
        ok = (covm->ncov_queue = ysp_zalloc<ysp_queue_t>(nbin)) != nullptr;
    if (ok && cfg->use_covhist && cfg->use_scov)
        ok = (covm->scov_queue = ysp_zalloc<ysp_queue_t>(nbin)) != nullptr;
    if (!ok) {
        ysp_debug("out of memory for %d bins x %d microphones\n", nbin, nmic);
        ysp_covm_delete(covm);
        return nullptr;
    }
    ysp_covm_reset(covm);
    return covm;
}

int ysp_covm_delete(ysp_covm_t *covm)
{
    if (!covm)
        return 0;
    /* Cleaning a pool frees its queued messages too. */
    ysp_hoard_clean(&covm->ncov_hoard);
    ysp_hoard_clean(&covm->scov_hoard);
    free(covm->ncov_queue);
    free(covm->scov_queue);
    ysp_complex_delete_p2(covm->ncov, covm->nbin);
    ysp_complex_delete_p2(covm->ncov_sum, covm->nbin);
    free(covm->ncov_cnt);
    ysp_complex_delete_p2(covm->scov, covm->nbin);
    ysp_complex_delete_p2(covm->scov_sum, covm->nbin);
    free(covm->scov_cnt);
    free(covm);
    return 0;
}

int ysp_covm_reset(ysp_covm_t *covm)
{
    const int nbin = covm->nbin, nn = covm->nmic * covm->nmic;
    drain(covm->ncov_queue, nbin, &covm->ncov_hoard);
    drain(covm->scov_queue, nbin, &covm->scov_hoard);
    for (int k = 0; k < nbin; ++k)
        covm->ncov_cnt[k] = 0.0f;
    ysp_complex_zero_p2(covm->ncov, nbin, nn);
    ysp_complex_zero_p2(covm->ncov_sum, nbin, nn);
    // The speech counters are allocated last on their side, so a non-null pointer here means the
    // other two speech arrays exist as well.
    if (covm->scov_cnt) {
        for (int k = 0; k < nbin; ++k)
            covm->scov_cnt[k] = 0.0f;
        ysp_complex_zero_p2(covm->scov, nbin, nn);
        ysp_complex_zero_p2(covm->scov_sum, nbin, nn);
    }
    return 0;
}

// x is bin k's own microphone vector. Of the three feeds, this one alone honours ncov_flush_delay,
// and one counted frame makes it ready.
int ysp_covm_feed_fft3(ysp_covm_t *covm, const ysp_complex_t *x, int k, int is_noise)
{
    return feed(covm, BinVector{x}, k, is_noise, 0.0f, true);
}

int ysp_covm_feed_fft2(ysp_covm_t *covm, ysp_complex_t **x, int k, int is_noise)
{
    return feed(covm, BinVector{x[k]}, k, is_noise, 0.0f, false);
}

// x is indexed by microphone, then bin. Ready needs a count above 5, so the sixth frame at the
// earliest, and in window mode a window of at least six frames.
int ysp_covm_feed_fft(ysp_covm_t *covm, ysp_complex_t **x, int k, int is_noise)
{
    return feed(covm, MicMajor{x, k}, k, is_noise, 5.0f, false);
}

// Goes straight to the recursive update, whatever use_covhist and the delay say. Do not mix it
// with window feeds between resets: what it adds to the sum has no message that would later take
// it out.
int ysp_covm_update_nrnn3(ysp_covm_t *covm, const ysp_complex_t *x, int k)
{
    recursive_vector(noise_side(covm), covm->nmic, k, BinVector{x});
    return 0;
}

int ysp_covm_update_srnn3(ysp_covm_t *covm, const ysp_complex_t *x, int k)
{
    recursive_vector(speech_side(covm), covm->nmic, k, BinVector{x});
    return 0;
}

int ysp_covm_update_nrnn2(ysp_covm_t *covm, ysp_complex_t **x, int k)
{
    return ysp_covm_update_nrnn3(covm, x[k], k);
}

int ysp_covm_update_srnn2(ysp_covm_t *covm, ysp_complex_t **x, int k)
{
    return ysp_covm_update_srnn3(covm, x[k], k);
}

int ysp_covm_update_nrnn(ysp_covm_t *covm, ysp_complex_t **x, int k)
{
    recursive_vector(noise_side(covm), covm->nmic, k, MicMajor{x, k});
    return 0;
}

int ysp_covm_update_srnn(ysp_covm_t *covm, ysp_complex_t **x, int k)
{
    recursive_vector(speech_side(covm), covm->nmic, k, MicMajor{x, k});
    return 0;
}

// Folds in the oldest waiting noise frame; with nothing waiting it does nothing, so callers can
// repeat it to flush the queue. It belongs to delay mode, since a window message popped here would
// stay in the sum.
int ysp_covm_update_delay_nrnn3(ysp_covm_t *covm, int k)
{
    if (!covm->ncov_queue)
        return 0;
    ysp_queue_node_t *node = ysp_queue_pop(&covm->ncov_queue[k]);
    if (!node)
        return 0;
    ysp_covm_msg_t *msg = msg_of(node);
    const ysp_complex_t *m = msg->cov;
    recursive_step(noise_side(covm), covm->nmic, k, [m](int p, int, int) { return m[p]; });
    // Returned only now because the update above reads the matrix in place.
    ysp_hoard_push(&covm->ncov_hoard, msg);
    return 0;
}
