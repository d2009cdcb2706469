/*
 * Marks the bins of a frame as speech or noise by whether the steering azimuth outscores the side
 * azimuths, and sums a frame score from the same numbers. A frame is copied into a pooled record
 * and scored at once or, when a covariance is needed, queued and scored lt frames later. Both ways
 * end in ysp_gainnet_bf4_decide, where a tracker may overrule the whole mask before output.
 * Records belong to the pool and return to it from the queue or the held list. Initialisation must
 * precede the first record, and the start call the first frame.
 */
#include <limits.h>
#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/window.h"
#include "ysp/engines/gainnet_bf4.h"

/* The spatial stage: frame records, the per-bin speech/noise mask from the
 * angular-spectrum scores at the steering and side azimuths, the frame
 * score, and the hand-over of each decided frame to the output stage. */

namespace {

using Cfg = ysp_gainnet_bf4_cfg_t;

ysp_gainnet_bf4_fft_t *take(ysp_gainnet_bf4_t *e)
{
    return (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&e->fft_hoard);
}
void give_back(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r)
{
    ysp_hoard_push(&e->fft_hoard, r);
}

void set_mask(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r, float v)
{
    // Bins 0 and nbin - 1 are left out here as in the scoring loops: this stage takes no decision
    // on them.
    for (int k = 1; k < e->nbin - 1; ++k)
        r->mask[k] = v;
}

/* The simple tracker: the window maximum of the frame scores, an envelope
 * that rises at once and decays by jenvel_alpha, and a hang-over count. */
void track(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r, float score)
{
    const Cfg *c = e->cfg;
    const ysp_jenvelope_cfg_t *j = &c->jenvelope;
    ysp_fring_push2(e->fring, score);
    if (e->fring->used >= j->envelope_nf) {
        float m = ysp_fring_max(e->fring);
        // With jenvel_alpha = 0.9 and an envelope of 10, a window maximum of 4 gives 9.4, while
        // one of 12 is taken as it is.
        if (m < e->env)
            m = c->jenvel_alpha * e->env + (1.0f - c->jenvel_alpha) * m;
        e->env = m;
        // Four zones: reload, hold, count down, clear. With limits 8, 5 and 2 and right_nf = 10,
        // values of 9, 6, 3 and 1 in turn leave the count at 10, 10, 9 and 0. Only the top zone
        // can open a closed gate.
        if (m > j->min_speccrest)
            e->env_cnt = j->right_nf;
        else if (m > j->envelope_thresh)
            ;
        else if (m > j->right_min_thresh) {
            if (e->env_cnt > 0)
                --e->env_cnt; /* a long quiet spell must not wrap it open */
        } else
            e->env_cnt = 0;
        if (e->env_cnt <= 0)
            set_mask(e, r, -1.0f);
        else if (c->use_sjenvelope)
            set_mask(e, r, 1.0f);
    }
    ysp_gainnet_bf4_flush(e, r);
}

} // namespace

void ysp_gainnet_bf4_decide(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r, float score)
{
    if (e->fring) {
        track(e, r, score);
    } else if (e->jenvelope) {
        // The tracker answers through ysp_gainnet_bf4_on_jenvelope, which may be after the caller
        // has given r back, so it gets its own copy. Outer products are left out, since scoring is
        // over.
        ysp_gainnet_bf4_fft_t *copy = take(e);
        if (!copy) {
            ysp_debug("no frame record\n");
            return;
        }
        ysp_complex_cpy_p2(copy->fft, r->fft, e->nbin, e->nmic);
        memcpy(copy->mask, r->mask, sizeof(float) * (size_t)e->nbin);
        /* Listed, so that a reset can take back what the tracker still holds. */
        ysp_queue_push(&e->held, &copy->held_n);
        // Feeding comes last: the callback unlinks the record from held and must find it there.
        ysp_jenvelope_feed(e->jenvelope, copy, 0, score);
    } else {
        ysp_gainnet_bf4_flush(e, r);
    }
}

namespace {

ysp_gainnet_bf4_fft_t *queued(ysp_gainnet_bf4_t *e, int index)
{
    ysp_queue_node_t *n = ysp_queue_peek(&e->fft_queue, index);
    return n ? ysp_queue_data(n, ysp_gainnet_bf4_fft_t, q_n) : nullptr;
}

/* Hann weights of 2 half + 1 points, or a single 1. */
float *weights(int half)
{
    // Keeps 2 * half + 1 within the range of int.
    if (half > (INT_MAX - 1) / 2) {
        ysp_debug("smoothing half-width %d too large\n", half);
        return nullptr;
    }
    if (half <= 0) {
        float *w = ysp_zalloc<float>(1);
        if (w)
            w[0] = 1.0f;
        return w;
    }
    return ysp_math_create_hanning_window(2 * half + 1);
}

} // namespace

float ysp_gainnet_bf4_mark(const float *s, int n, int k, int fs, int fe, float *mask)
{
    *mask = 1.0f;
    // A tie counts as noise, so all-zero scores give -1. Scores 3, 1, 2 give mask 1 and, for k
    // within fs to fe, return 6 - 1 - 2 = 3; scores 3, 3, 1 give -1 and return 0.
    for (int g = 1; g < n; ++g)
        if (s[g] >= s[0])
            *mask = -1.0f;
    const float s1 = n > 1 ? s[1] : 0.0f, s2 = n > 2 ? s[2] : 0.0f;
    if (k >= fs && k <= fe && s[0] > s1 && s[0] > s2)
        return 2.0f * s[0] - s1 - s2;
    return 0.0f;
}

void *ysp_gainnet_bf4_fft_new(void *user)
{
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    ysp_gainnet_bf4_fft_t *r = ysp_zalloc<ysp_gainnet_bf4_fft_t>(1);
    if (!r)
        return nullptr;
    r->fft = ysp_complex_new_p2(e->nbin, e->nmic);
    r->mask = ysp_zalloc<float>(e->nbin);
    // Depends on e->cov, so ysp_gainnet_bf4_spatial_init must run before the pool makes its first
    // record. A bin holds only the upper triangle: 10 products rather than 16 for four
    // microphones.
    if (e->cov)
        r->outer = ysp_zalloc<ysp_complex_t>((size_t)e->nbin * e->nmic * (e->nmic + 1) / 2);
    if (!r->fft || !r->mask || (e->cov && !r->outer)) {
        ysp_gainnet_bf4_fft_delete(e, r);
        return nullptr;
    }
    ++e->fft_created;
    return r;
}

int ysp_gainnet_bf4_fft_delete(void *user, void *record)
{
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    ysp_gainnet_bf4_fft_t *r = (ysp_gainnet_bf4_fft_t *)record;
    ysp_complex_delete_p2(r->fft, e->nbin);
    free(r->mask);
    free(r->outer);
    free(r);
    return 0;
}

int ysp_gainnet_bf4_spatial_init(ysp_gainnet_bf4_t *e)
{
    Cfg *c = e->cfg;
    const int n2 = e->nmic * e->nmic;
    // The estimator's need flags decide what is allocated, so e->aspec must exist already. On
    // failure the buffers made so far stay in e for ysp_gainnet_bf4_spatial_clean.
    if (e->aspec->need_cov && (!(e->cov = ysp_zalloc<ysp_complex_t>(n2)) || !(e->win_t = weights(c->lt)) ||
                               !(e->win_f = weights(c->lf))))
        return -1;
    if (e->aspec->need_inv &&
        (!(e->inv_cov = ysp_zalloc<ysp_complex_t>(n2)) || !(e->inv_tmp = ysp_zalloc<double>(4 * n2))))
        return -1;
    if (c->use_simple_jenvelope) {
        const int nf = c->jenvelope.envelope_nf;
        if (nf == INT_MAX || !(e->fring = ysp_fring_new(nf + 1)))
            return -1;
    } else if (c->use_jenvelope) {
        if (!(e->jenvelope = ysp_jenvelope_new(&c->jenvelope)))
            return -1;
        ysp_jenvelope_set_notify(e->jenvelope, e, ysp_gainnet_bf4_on_jenvelope);
    }
    return 0;
}

void ysp_gainnet_bf4_spatial_clean(ysp_gainnet_bf4_t *e)
{
    // The tests allow for an engine whose set-up stopped half-way. The tracker goes before the
    // pool, as its messages point at pooled records.
    if (e->jenvelope)
        ysp_jenvelope_delete(e->jenvelope);
    if (e->fring)
        ysp_fring_delete(e->fring);
    /* The pool frees every record it made, queued or held. */
    if (e->fft_hoard.new_f)
        ysp_hoard_clean(&e->fft_hoard);
    for (void *p :
         {(void *)e->cov, (void *)e->win_t, (void *)e->win_f, (void *)e->inv_cov, (void *)e->inv_tmp})
        free(p);
}

void ysp_gainnet_bf4_spatial_reset(ysp_gainnet_bf4_t *e)
{
    while (ysp_queue_node_t *n = ysp_queue_pop(&e->fft_queue))
        give_back(e, ysp_queue_data(n, ysp_gainnet_bf4_fft_t, q_n));
    if (e->aspec)
        ysp_aspec_reset(e->aspec);
    // Comes before the held records return to the pool, so the tracker no longer refers to records
    // that can be handed out again.
    if (e->jenvelope)
        ysp_jenvelope_reset(e->jenvelope);
    /* The tracker's reset drops its messages but not our records. */
    while (ysp_queue_node_t *n = ysp_queue_pop(&e->held))
        give_back(e, ysp_queue_data(n, ysp_gainnet_bf4_fft_t, held_n));
    if (e->fring)
        ysp_fring_reset(e->fring);
    e->env = 0.0f;
    e->env_cnt = 0;
}

int ysp_gainnet_bf4_grid(float theta, float range, int use_line, float *az)
{
    az[0] = theta;
    if (!use_line) {
        // On a full circle theta = 350 and range = 20 give sides at 30 and 310.
        float u = theta + 2.0f * range, l = theta - 2.0f * range;
        if (u >= 360.0f)
            u -= 360.0f;
        if (l < 0.0f)
            l += 360.0f;
        az[1] = u;
        az[2] = l;
        return 3;
    }
    // At either end of the line both sides fold onto one direction: theta = 180 with range 20
    // gives 220, mirrored to 140.
    if (theta == 0.0f || theta == 180.0f) {
        const float s = theta + 2.0f * range;
        az[1] = s > 180.0f ? 360.0f - s : s;
        return 2;
    }
    float u = theta + 2.0f * range, l = theta - 2.0f * range;
    bool has_u = true, has_l = true;
    // A side past the end is clamped while theta plus one range still lies inside, else dropped:
    // with range 20, theta = 150 gives 180 and theta = 170 gives none. The lower side does the
    // same at 0.
    if (u > 180.0f) {
        if (theta + range < 180.0f)
            u = 180.0f;
        else
            has_u = false;
    }
    if (l < 0.0f) {
        if (theta - range > 0.0f)
            l = 0.0f;
        else
            has_l = false;
    }
    int n = 1;
    if (has_u)
        az[n++] = u;
    if (has_l)
        az[n++] = l;
    // Both sides can vanish, as for theta = 90 and range = 90; the entry of -1 keeps the count at
    // two.
    if (n == 1)
        az[n++] = -1.0f;
    return n;
}

int ysp_gainnet_bf4_start_aspec2(ysp_aspec_t *aspec, float theta, float phi, float range)
{
    (void)phi;
    float az[3];
    const int n = ysp_gainnet_bf4_grid(theta, range, 1, az);
    for (int g = 0; g < n; ++g)
        ysp_aspec_start(aspec, g, az[g], 0.0f);
    aspec->ngrid = n;
    return 0;
}

void ysp_gainnet_bf4_spatial_start(ysp_gainnet_bf4_t *e)
{
    const Cfg *c = e->cfg;
    const float r = (float)c->theta_range;
    if (c->use_line) {
        ysp_gainnet_bf4_start_aspec2(e->aspec, c->theta, c->phi, r);
    } else {
        float az[3];
        const int n = ysp_gainnet_bf4_grid(c->theta, r, 0, az);
        for (int g = 0; g < n; ++g)
            ysp_aspec_start(e->aspec, g, az[g], 0.0f);
        e->aspec->ngrid = n;
    }
    if (c->use_t_r_jenvelope && c->ntheta_range_jenvelope > 0) {
        const float *rows = c->theta_range_jenvelope;
        // A row applies if its azimuth is -1 or equals theta exactly. The closest theta_range
        // wins, the earlier row on a tie: for a range of 30, a row at 35 beats one at 20.
        int best = -1;
        float best_d = 360.0f;
        for (int i = 0; i < c->ntheta_range_jenvelope; ++i) {
            const float *row = rows + i * YSP_GAINNET_BF4_ROW;
            if (row[0] != -1.0f && row[0] != c->theta)
                continue;
            const float d = fabsf(r - row[1]);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        // With no match the first row serves. The values overwrite those in the configuration
        // itself, where the simple tracker reads them for each frame.
        const float *row = rows + (best < 0 ? 0 : best) * YSP_GAINNET_BF4_ROW;
        e->cfg->jenvelope.envelope_thresh = row[3];
        e->cfg->jenvelope.min_speccrest = row[4];
        e->cfg->jenvelope.right_min_thresh = row[5];
    }
}

void ysp_gainnet_bf4_feed_bf(ysp_gainnet_bf4_t *e, ysp_complex_t **aec_fft)
{
    ysp_gainnet_bf4_fft_t *r = take(e);
    if (!r) {
        ysp_debug("no frame record\n");
        return;
    }
    ysp_complex_cpy_p2(r->fft, aec_fft, e->nbin, e->nmic);
    if (!e->cov) {
        ysp_gainnet_bf4_flush_aspec(e, r);
        give_back(e, r);
        return;
    }
    /* Every frame is scored once, lt frames late, with up to lt frames of
     * context on each side. */
    const int lt = e->cfg->lt;
    ysp_gainnet_bf4_queue_push(e, r);
    // For lt = 2 the first two frames only wait, the third scores index 0, the fourth index 1, and
    // from the fifth on each arrival scores the middle index 2 and drops the oldest. For lt = 0 a
    // frame is scored on arrival.
    const int n = e->fft_queue.length;
    if (n > lt && n <= 2 * lt)
        ysp_gainnet_bf4_flush_aspec_lt(e, n - lt - 1);
    if (n == 2 * lt + 1) {
        ysp_gainnet_bf4_flush_aspec_lt(e, lt);
        give_back(e, ysp_queue_data(ysp_queue_pop(&e->fft_queue), ysp_gainnet_bf4_fft_t, q_n));
    }
}

void ysp_gainnet_bf4_flush_aspec(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r)
{
    const int n = e->aspec->ngrid, nmic = e->nmic;
    float score = 0.0f;
    for (int k = 1; k < e->nbin - 1; ++k) {
        const ysp_complex_t *x = r->fft[k];
        float p = 0.0f;
        for (int m = 0; m < nmic; ++m)
            p += x[m].a * x[m].a + x[m].b * x[m].b;
        e->scores[0] = e->scores[1] = e->scores[2] = 0.0f;
        for (int g = 0; g < n; ++g)
            e->scores[g] = ysp_aspec_flush_spec_k(e->aspec, r->fft, nullptr, nullptr, k, g, p, 0.0f);
        score += ysp_gainnet_bf4_mark(e->scores, n, k, e->cfg->specsum_fs, e->cfg->specsum_fe, &r->mask[k]);
    }
    ysp_gainnet_bf4_decide(e, r, score);
}

void ysp_gainnet_bf4_queue_push(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r)
{
    const int nmic = e->nmic, tri = nmic * (nmic + 1) / 2;
    for (int b = 1; b < e->nbin - 1; ++b) {
        const ysp_complex_t *x = r->fft[b];
        ysp_complex_t *o = r->outer + (size_t)b * tri;
        for (int i = 0; i < nmic; ++i)
            for (int m = i; m < nmic; ++m, ++o) {
                // x[i] times the conjugate of x[m], formed once here because smoothing reads it
                // again for neighbouring frames and bins. ysp_gainnet_bf4_smooth_cov must walk the
                // triangle in this same order.
                o->a = x[i].a * x[m].a + x[i].b * x[m].b;
                o->b = x[i].b * x[m].a - x[i].a * x[m].b;
            }
    }
    ysp_queue_push(&e->fft_queue, &r->q_n);
}

void ysp_gainnet_bf4_smooth_cov(ysp_gainnet_bf4_t *e, int k)
{
    const int nmic = e->nmic, lt = e->cfg->lt, lf = e->cfg->lf, n = e->fft_queue.length,
              tri = nmic * (nmic + 1) / 2;
    ysp_complex_t *cov = e->cov;
    memset(cov, 0, sizeof(ysp_complex_t) * (size_t)nmic * nmic);
    const int b0 = k - lf > 1 ? k - lf : 1, b1 = k + lf < e->nbin - 2 ? k + lf : e->nbin - 2;
    float W = 0.0f;
    int j = 0;
    for (ysp_queue_node_t *q = e->fft_queue.head; q; q = q->next, ++j) {
        const ysp_gainnet_bf4_fft_t *rec = ysp_queue_data(q, ysp_gainnet_bf4_fft_t, q_n);
        // The offset puts the centre weight on the scored frame even while the queue fills: for lt
        // = 2 and three queued frames, index 0 gets win_t[5 - 3 + 0], the middle of five.
        const float wt = e->win_t[2 * lt + 1 - n + j];
        for (int b = b0; b <= b1; ++b) {
            const float w = wt * e->win_f[b - k + lf];
            const ysp_complex_t *o = rec->outer + (size_t)b * tri;
            for (int i = 0; i < nmic; ++i)
                for (int m = i; m < nmic; ++m, ++o) {
                    ysp_complex_t &c = cov[i * nmic + m];
                    c.a += w * o->a;
                    c.b += w * o->b;
                }
            W += w;
        }
    }
    for (int i = 0; i < nmic; ++i)
        for (int m = i; m < nmic; ++m) {
            ysp_complex_t &c = cov[i * nmic + m];
            // Dividing by the weights really used keeps the level comparable where frames or bins
            // are cut off. The lower half is the conjugate of the upper.
            c.a /= W;
            c.b /= W;
            cov[m * nmic + i] = ysp_complex_t{c.a, -c.b};
        }
}

void ysp_gainnet_bf4_flush_aspec_lt(ysp_gainnet_bf4_t *e, int index)
{
    ysp_gainnet_bf4_fft_t *r = queued(e, index);
    if (!r)
        return;
    const int n = e->aspec->ngrid, nmic = e->nmic;
    float score = 0.0f;
    for (int k = 1; k < e->nbin - 1; ++k) {
        ysp_gainnet_bf4_smooth_cov(e, k);
        e->scores[0] = e->scores[1] = e->scores[2] = 0.0f;
        bool scored = true;
        // A failed inversion is tried again with 0.01 added to the diagonal; the loaded matrix
        // then also serves this bin's power and scores.
        if (e->inv_cov && ysp_complex_invx4(e->cov, e->inv_tmp, nmic, e->inv_cov, 1) != 0) {
            for (int i = 0; i < nmic; ++i)
                e->cov[i * nmic + i].a += 0.01f;
            /* A second failure leaves a partly written inverse: the bin
             * then counts as noise and adds nothing. */
            scored = ysp_complex_invx4(e->cov, e->inv_tmp, nmic, e->inv_cov, 1) == 0;
        }
        if (scored) {
            float p = 0.0f;
            if (e->aspec->trace_power) {
                for (int i = 0; i < nmic; ++i)
                    p += e->cov[i * nmic + i].a;
                p /= (float)nmic;
            }
            for (int g = 0; g < n; ++g)
                e->scores[g] = ysp_aspec_flush_spec_k(e->aspec, nullptr, e->cov, e->inv_cov, k, g, 0.0f, p);
        }
        score += ysp_gainnet_bf4_mark(e->scores, n, k, e->cfg->specsum_fs, e->cfg->specsum_fe, &r->mask[k]);
    }
    // The record stays queued afterwards, as context for later frames.
    ysp_gainnet_bf4_decide(e, r, score);
}

void ysp_gainnet_bf4_on_jenvelope(void *user, ysp_jenvelope_msg_t *msg, int state, int end, int idx)
{
    (void)end;
    (void)idx;
    if (!msg)
        return;
    ysp_gainnet_bf4_t *e = (ysp_gainnet_bf4_t *)user;
    ysp_gainnet_bf4_fft_t *r = (ysp_gainnet_bf4_fft_t *)msg->item;
    // States other than 0, 1 and 2 leave the per-bin mask as scored.
    if (state == 1)
        set_mask(e, r, -1.0f);
    else if (state == 0 || state == 2)
        set_mask(e, r, 1.0f);
    // Unlinked before it goes back, or a later reset would return the same record twice.
    ysp_queue_remove(&e->held, &r->held_n);
    ysp_gainnet_bf4_flush(e, r);
    give_back(e, r);
}
