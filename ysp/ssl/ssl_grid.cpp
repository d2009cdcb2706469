/*
 * Lays out a grid of candidate directions and finds the strongest separated ones among their
 * summed scores. ysp_ssl_grid_check has to accept a spec before its grid is filled, since the fill
 * and the time stamps rely on its limits without testing them again. Once scores have been added
 * to the points, marking turns them into is_peak flags, and the selection considers flagged points
 * only. The time helpers stand apart: they turn frame counts into milliseconds and keep a window's
 * countdown within an int.
 */
#include "ysp/ssl/ssl_grid.h"

#include "ysp/core/debug.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>

namespace {

/* Whole milliseconds toward zero, modulo 2^32 into an int. */
int wrap_ms(double ms)
{
    // A direct cast of a double beyond the int range is undefined, so the value is reduced first:
    // 2147483650 becomes -2147483646.
    const int64_t w = (int64_t)fmod(trunc(ms), 4294967296.0);
    return (int)(int32_t)(uint32_t)w;
}

/* Values from start by step while <= last, in single precision as the grid
 * is laid out; -1 when the float stops growing before it passes last. */
long long count_values(float start, int last, int step)
{
    long long n = 0;
    for (float v = start; v <= (float)last; ++n) {
        // From 2^24 on, adding 1 to a float can give the same float back, and the loop would never
        // end. In the normal case 0 to 359 by 5 gives 72 values, the last 355.
        const float next = v + (float)step;
        if (!(next > v))
            return -1;
        v = next;
    }
    return n;
}

bool at_least(float v, float neighbour)
{
    // Equal scores pass, so every point of a flat top can be marked. The form !(v < neighbour)
    // would let a NaN through.
    return v >= neighbour;
}

} // namespace

int ysp_ssl_grid_check(const ysp_ssl_grid_spec_t *spec, int *ntheta, int *nphi, int *ngrid)
{
    if (spec->theta_step < 1 || spec->phi_step < 1) {
        ysp_debug("grid step theta %d phi %d below 1\n", spec->theta_step, spec->phi_step);
        return -1;
    }
    const long long rows = count_values((float)spec->min_theta, spec->max_theta, spec->theta_step);
    const long long cols = count_values((float)spec->min_phi, spec->max_phi, spec->phi_step);
    if (rows < 0 || cols < 0) {
        ysp_debug("grid angles too large to step through\n");
        return -1;
    }
    if (rows < 1 || cols < 1) {
        ysp_debug("grid has %lld rows of %lld points\n", rows, cols);
        return -1;
    }
    // Multiplied as long long, so an oversized grid is noticed before the counts are narrowed to
    // int.
    if (rows * cols > INT_MAX) {
        ysp_debug("grid of %lld x %lld points too large\n", rows, cols);
        return -1;
    }
    // The number of points a one-row marking would walk. 2-D marking has no such minimum, so it
    // gets 2, which passes the test below.
    const long long line = spec->mark == YSP_SSL_MARK_GRID               ? rows * cols
                           : spec->mark == YSP_SSL_MARK_ROW || cols <= 1 ? rows
                                                                         : 2;
    if (line < 2) {
        ysp_debug("one-row marking over %lld point\n", line);
        return -1;
    }
    if (spec->max_extp < 0) {
        ysp_debug("max_extp %d negative\n", spec->max_extp);
        return -1;
    }
    // ysp_ssl_time_stamps divides by rate / 1000, which is 0 below 1000, and wins below 2 leaves
    // no hop of wins / 2.
    if (spec->rate < 1000 || spec->wins < 2) {
        ysp_debug("rate %d or wins %d too small\n", spec->rate, spec->wins);
        return -1;
    }
    *ntheta = (int)rows;
    *ngrid = (int)(rows * cols);
    *nphi = *ngrid / *ntheta;
    return 0;
}

void ysp_ssl_grid_fill(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, void *user,
                       ysp_ssl_grid_start_f start)
{
    int g = 0;
    // Both loops must step in the same float arithmetic as count_values; otherwise g could run
    // past the ngrid points that were counted.
    for (float theta = (float)spec->min_theta; theta <= (float)spec->max_theta;
         theta += (float)spec->theta_step) {
        for (float phi = (float)spec->min_phi; phi <= (float)spec->max_phi; phi += (float)spec->phi_step) {
            ysp_ssl_extp_t *p = &grid[g];
            p->theta = (int)theta;
            p->phi = (int)phi;
            p->nspecsum = 0;
            p->is_peak = 0;
            if (start)
                start(user, g, theta, phi);
            ++g;
        }
    }
}

void ysp_ssl_grid_clear_peaks(ysp_ssl_extp_t *grid, int n)
{
    for (int i = 0; i < n; ++i)
        grid[i].is_peak = 0;
}

void ysp_ssl_grid_clear(ysp_ssl_extp_t *grid, int n)
{
    for (int i = 0; i < n; ++i) {
        grid[i].nspecsum = 0;
        grid[i].is_peak = 0;
    }
}

void ysp_ssl_grid_mark_line(ysp_ssl_extp_t *grid, int n)
{
    if (n < 2)
        return;
    for (int i = 0; i < n; ++i) {
        const float v = grid[i].nspecsum;
        // An end point has one neighbour to beat. Scores 1 3 3 2 mark indices 1 and 2.
        if ((i == 0 || at_least(v, grid[i - 1].nspecsum)) &&
            (i == n - 1 || at_least(v, grid[i + 1].nspecsum)))
            grid[i].is_peak = 1;
    }
}

void ysp_ssl_grid_mark_circle(ysp_ssl_extp_t *grid, int n)
{
    if (n < 2)
        return;
    for (int i = 0; i < n; ++i) {
        const float v = grid[i].nspecsum;
        // The first and last points are neighbours, so a lobe across 0 degrees is not cut into two
        // peaks.
        if (at_least(v, grid[i == 0 ? n - 1 : i - 1].nspecsum) &&
            at_least(v, grid[i == n - 1 ? 0 : i + 1].nspecsum))
            grid[i].is_peak = 1;
    }
}

void ysp_ssl_grid_mark_2d(ysp_ssl_extp_t *grid, int ntheta, int nphi)
{
    for (int t = 0; t < ntheta; ++t) {
        // With a single row all three entries are 0 and a point is also compared with itself,
        // which the >= test allows.
        const int rows[3] = {t == 0 ? ntheta - 1 : t - 1, t, t == ntheta - 1 ? 0 : t + 1};
        for (int p = 0; p < nphi; ++p) {
            const float v = grid[t * nphi + p].nspecsum;
            bool peak = true;
            for (int r = 0; r < 3 && peak; ++r) {
                for (int c = p - 1; c <= p + 1 && peak; ++c) {
                    if (c < 0 || c >= nphi || (r == 1 && c == p))
                        continue;
                    peak = at_least(v, grid[rows[r] * nphi + c].nspecsum);
                }
            }
            if (peak)
                grid[t * nphi + p].is_peak = 1;
        }
    }
}

void ysp_ssl_grid_mark(ysp_ssl_extp_t *grid, int ngrid, int ntheta, int nphi, int mode)
{
    // The marking functions only set flags, so maxima of an earlier pick would otherwise remain
    // candidates.
    ysp_ssl_grid_clear_peaks(grid, ngrid);
    if (mode == YSP_SSL_MARK_ROW)
        ysp_ssl_grid_mark_line(grid, ntheta);
    else if (mode == YSP_SSL_MARK_GRID)
        ysp_ssl_grid_mark_line(grid, ngrid);
    else if (nphi <= 1)
        ysp_ssl_grid_mark_circle(grid, ntheta);
    else
        ysp_ssl_grid_mark_2d(grid, ntheta, nphi);
}

void ysp_ssl_grid_select(const ysp_ssl_extp_t *grid, int first, int n, int max_extp, int min_thetasub,
                         float thresh, ysp_ssl_extp_t *extp, int *extp_idx, int *nextp)
{
    *nextp = 0;
    for (int k = 0; k < max_extp; ++k) {
        extp_idx[k] = -1;
        // Scores at or below this start value, and NaN, are never picked. The strict > further
        // down keeps the lowest index among equals.
        float best = -2e9f;
        for (int i = first; i < first + n; ++i) {
            if (!grid[i].is_peak)
                continue;
            bool accepted = true;
            for (int j = 0; j < *nextp && accepted; ++j) {
                // Azimuths 350 and 10 differ by 340, which folds to 20. Elevation does not count,
                // so two points of one azimuth have distance 0.
                int d = abs(grid[i].theta - grid[extp_idx[j]].theta);
                if (d > 180)
                    d = 360 - d;
                // The index test matters when min_thetasub is 0 or less: a point's distance to
                // itself would pass, and every round would pick it again.
                accepted = i != extp_idx[j] && (float)d >= (float)min_thetasub;
            }
            if (accepted && grid[i].nspecsum > best) {
                best = grid[i].nspecsum;
                extp_idx[k] = i;
            }
        }
        // Later rounds choose from the same or fewer points and cannot score higher, so the
        // selection can stop here.
        if (extp_idx[k] < 0 || best < thresh)
            return;
        extp[*nextp].theta = grid[extp_idx[k]].theta;
        extp[*nextp].phi = grid[extp_idx[k]].phi;
        extp[*nextp].nspecsum = best;
        ++*nextp;
    }
}

void ysp_ssl_time_stamps(uint64_t n, int m, int rate, int wins, int *start_ms, int *end_ms)
{
    const float r = (float)(rate / 1000);
    // Below 2^24 every frame count is exact in a float.
    if (n < (1u << 24)) {
        const float end = (float)n * 0.5f * (float)wins / r;
        const float start = ((float)n - (float)m) * ((float)wins * 0.5f) / r;
        // Tested before the casts, because converting a float outside the int range is undefined.
        if (fabsf(end) < 2147483648.0f && fabsf(start) < 2147483648.0f) {
            *end_ms = (int)end;
            *start_ms = (int)start;
            return;
        }
    }
    const double per = (double)wins * 0.5 / (double)(rate / 1000);
    *end_ms = wrap_ms((double)n * per);
    *start_ms = wrap_ms(((double)n - (double)m) * per);
}

void ysp_ssl_count_down(int *missing, int window)
{
    // Keeps window - *missing, the frame count a report uses, within an int: with window 0 the
    // countdown stops at -2147483647. For a negative window the INT_MIN test is the one that stops
    // it.
    if ((int64_t)window - (*missing - 1LL) <= INT_MAX && *missing > INT_MIN)
        *missing -= 1;
}
