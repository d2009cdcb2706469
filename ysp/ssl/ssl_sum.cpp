/*
 * Scores a grid of directions by adding an estimator's response, bin by bin, into each point's
 * nspecsum, and then picks the peaks. A frame is scored either straight from its spectrum or
 * through covariances averaged over the queued frames and neighbouring bins. Setup checks the
 * half-widths, starts the estimator at each grid point and allocates the covariance buffers; after
 * that, each queue push tells the caller whether to score. The scoring functions add to nspecsum
 * without clearing it, so sums carry over from call to call until something else resets them.
 */
#include "ysp/ssl/ssl_sum.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/debug.h"
#include "ysp/core/window.h"

int ysp_ssl_floor_int(double v)
{
    // Only NaN differs from itself. It must be caught here because converting it to int is
    // undefined, as it is for the out-of-range values clamped below.
    if (v != v)
        return 0;
    v = floor(v);
    if (v >= (double)INT_MAX)
        return INT_MAX;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    return (int)v;
}

void ysp_ssl_band(float fs, float fe, int rate, int wins, int *ns, int *ne)
{
    *ns = ysp_ssl_floor_int((double)fs / (double)rate * (double)wins);
    if (*ns < 1)
        *ns = 1;
    *ne = ysp_ssl_floor_int((double)fe / (double)rate * (double)wins);
    // The end bin is exclusive. With rate 16000, wins 512 and fe 8000 the floor gives 256, which
    // becomes 255, so the last scored bin is 254; fs 0 gives first bin 1.
    if (*ne >= wins / 2)
        *ne = wins / 2 - 1;
}

int ysp_ssl_cov_check(int lt, int lf)
{
    // The largest l for which 2 * l + 1 still fits an int: 2 * 1073741823 + 1 is exactly INT_MAX.
    const int most = (INT_MAX - 1) / 2;
    if (lt < 0 || lt > most || lf > most) {
        ysp_debug("smoothing half-widths lt %d lf %d refused\n", lt, lf);
        return -1;
    }
    return 0;
}

namespace {

float *smoothing_window(int l)
{
    if (l > 0)
        return ysp_math_create_hanning_window(2 * l + 1);
    float *w = ysp_zalloc<float>(1);
    if (w)
        w[0] = 1.0f;
    return w;
}

} // namespace

int ysp_ssl_cov_alloc(const ysp_aspec_t *aspec, int nmic, int lt, int lf, const ysp_ssl_cov_bufs_t *b)
{
    // Widened before multiplying so that nmic squared cannot overflow an int.
    const int64_t n2 = (int64_t)nmic * nmic;
    if (aspec->need_cov) {
        *b->cov = ysp_zalloc<ysp_complex_t>(n2);
        *b->win_t = smoothing_window(lt);
        *b->win_f = smoothing_window(lf);
        if (!*b->cov || !*b->win_t || !*b->win_f)
            goto fail;
    }
    if (aspec->need_inv) {
        *b->inv_cov = ysp_zalloc<ysp_complex_t>(n2);
        *b->inv_tmp = ysp_zalloc<double>(4 * n2);
        if (!*b->inv_cov || !*b->inv_tmp)
            goto fail;
    }
    return 0;
// Buffers already obtained stay in the caller's fields for ysp_ssl_cov_free to release.
fail:
    ysp_debug("no memory for the covariance of %d microphones (lt %d, lf %d)\n", nmic, lt, lf);
    return -1;
}

// Works after a partial allocation, since free ignores null, provided the fields were null
// beforehand. Resetting them makes a second call harmless.
void ysp_ssl_cov_free(const ysp_ssl_cov_bufs_t *b)
{
    free(*b->cov);
    free(*b->win_t);
    free(*b->win_f);
    free(*b->inv_cov);
    free(*b->inv_tmp);
    *b->cov = nullptr;
    *b->win_t = *b->win_f = nullptr;
    *b->inv_cov = nullptr;
    *b->inv_tmp = nullptr;
}

int ysp_ssl_cov_push(ysp_queue_t *q, ysp_queue_node_t *node, int lt)
{
    ysp_queue_push(q, node);
    const int n = q->length;
    // With lt 1 the first push waits, the second scores two frames, and the third scores three and
    // asks for a drop. The caller must then remove the oldest, or the queue outgrows the 2 * lt +
    // 1 weights of win_t.
    if (n <= lt)
        return YSP_SSL_COV_WAIT;
    return n <= 2 * lt ? YSP_SSL_COV_SCORE : YSP_SSL_COV_SCORE_DROP;
}

void ysp_ssl_score_frame(ysp_aspec_t *aspec, ysp_complex_t **fft, int nmic, int ns, int ne,
                         ysp_ssl_extp_t *grid, int ngrid)
{
    for (int k = ns; k < ne; ++k) {
        const ysp_complex_t *x = fft[k];
        float p = 0;
        // Power summed over the microphones, computed once per bin because all grid points share
        // it.
        for (int m = 0; m < nmic; ++m)
            p += x[m].a * x[m].a + x[m].b * x[m].b;
        for (int g = 0; g < ngrid; ++g)
            grid[g].nspecsum += ysp_aspec_flush_spec_k(aspec, fft, nullptr, nullptr, k, g, p, 0.0f);
    }
}

namespace {

/* cov = the weighted average of x x^H over the held frames and the bins
 * k0 .. k1-1, upper triangle summed, lower mirrored. */
void smooth(const ysp_ssl_cov_step_t *s, const ysp_queue_t *q, ysp_complex_t **(*frame)(ysp_queue_node_t *),
            int k0, int k1)
{
    const int n = s->nmic;
    ysp_complex_t *c = s->cov;
    for (int i = 0; i < n * n; ++i)
        c[i] = {0.0f, 0.0f};
    float sum = 0;
    int j = 0;
    // While the queue is still short, only the leading weights of win_t are used.
    for (ysp_queue_node_t *node = q->head; node; node = node->next, ++j) {
        ysp_complex_t **fft = frame(node);
        for (int kk = k0; kk < k1; ++kk) {
            const float w = s->win_t[j] * s->win_f[kk - k0];
            sum += w;
            const ysp_complex_t *x = fft[kk];
            for (int a = 0; a < n; ++a) {
                for (int b = a; b < n; ++b) {
                    /* x_a conj(x_b) */
                    const float re = x[a].a * x[b].a + x[a].b * x[b].b;
                    const float im = x[a].b * x[b].a - x[a].a * x[b].b;
                    c[a * n + b].a += w * re;
                    c[a * n + b].b += w * im;
                }
            }
        }
    }
    // Dividing by the weights actually used keeps the scale comparable when few frames are held or
    // the bin range is clipped. The sum must not be zero.
    const float inv = 1.0f / sum;
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            c[a * n + b].a *= inv;
            c[a * n + b].b *= inv;
        }
        // The matrix is Hermitian, so the lower half is the conjugate of the upper.
        for (int b = a + 1; b < n; ++b) {
            c[b * n + a].a = c[a * n + b].a;
            c[b * n + a].b = -c[a * n + b].b;
        }
    }
}

} // namespace

void ysp_ssl_cov_score(const ysp_ssl_cov_step_t *s, const ysp_queue_t *q,
                       ysp_complex_t **(*frame)(ysp_queue_node_t *node), int ns, int ne, ysp_ssl_extp_t *grid,
                       int ngrid)
{
    ysp_aspec_t *aspec = s->aspec;
    const int n = s->nmic;
    const bool array = s->spec_out && (aspec->dswspec || aspec->gccspec);
    for (int k = ns; k < ne; ++k) {
        // Clipping keeps bin 0 and bin nbin - 1 out of the average. With k 3, lf 6 and nbin 257
        // the range is bins 1 to 9, weighted by win_f[0] to win_f[8].
        const int k0 = k - s->lf > 1 ? k - s->lf : 1;
        const int k1 = k + s->lf + 1 < s->nbin - 1 ? k + s->lf + 1 : s->nbin - 1;
        smooth(s, q, frame, k0, k1);
        float pc = 0.0f;
        if (aspec->trace_power) {
            float tr = 0;
            for (int a = 0; a < n; ++a)
                tr += s->cov[a * n + a].a;
            // Mean power per microphone, taken before any diagonal loading so that the loading
            // does not change it.
            pc = tr * (1.0f / (float)n);
        }
        // A non-zero return means the inversion failed. The loading is written into cov itself, so
        // the estimator then sees the loaded matrix too; the next bin's smoothing overwrites it.
        if (aspec->need_inv && ysp_complex_invx4(s->cov, s->inv_tmp, n, s->inv_cov, 1) != 0) {
            for (int a = 0; a < n; ++a)
                s->cov[a * n + a].a = (float)((double)s->cov[a * n + a].a + 0.01);
            ysp_complex_invx4(s->cov, s->inv_tmp, n, s->inv_cov, 1);
        }
        if (array) {
            ysp_aspec_flush_spec_k2(aspec, nullptr, s->cov, s->inv_cov, k, ngrid, s->spec_out, 0.0f, pc);
            for (int g = 0; g < ngrid; ++g)
                grid[g].nspecsum += s->spec_out[g];
        } else {
            for (int g = 0; g < ngrid; ++g)
                grid[g].nspecsum +=
                    ysp_aspec_flush_spec_k(aspec, nullptr, s->cov, s->inv_cov, k, g, 0.0f, pc);
        }
    }
}

namespace {

struct starter {
    ysp_aspec_t *aspec;
    int failed;
};

// Returns nothing to the grid fill, so a refusal is remembered in failed, and the remaining points
// are still visited but no longer started.
void start_point(void *user, int g, float theta, float phi)
{
    auto *st = (starter *)user;
    /* One diagnostic: the localiser gives up at the first refused point. */
    if (!st->failed && ysp_aspec_start(st->aspec, g, theta, phi) != 0)
        st->failed = 1;
}

} // namespace

int ysp_ssl_grid_start_all(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, ysp_aspec_t *aspec)
{
    starter st = {aspec, 0};
    ysp_ssl_grid_fill(spec, grid, &st, start_point);
    return st.failed ? -1 : 0;
}

void ysp_ssl_pick(ysp_ssl_extp_t *grid, int ngrid, int ntheta, int nphi, int use_line, int max_extp,
                  int min_thetasub, float thresh, ysp_ssl_extp_t *extp, int *extp_idx, int *nextp)
{
    // Marking comes before selection, which works on the same grid.
    ysp_ssl_grid_mark(grid, ngrid, ntheta, nphi, use_line ? YSP_SSL_MARK_GRID : YSP_SSL_MARK_AUTO);
    ysp_ssl_grid_select(grid, 0, ngrid, max_extp, min_thetasub, thresh, extp, extp_idx, nextp);
}
