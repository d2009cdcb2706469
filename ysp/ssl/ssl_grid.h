#ifndef YSP_SSL_SSL_GRID_H
#define YSP_SSL_SSL_GRID_H
#include <stdint.h>

/* What every localiser shares: the direction record, the grid of candidate
 * directions (azimuth rows outer, elevation columns inner, point (t, p) at
 * index t * nphi + p), the marking of local maxima over the summed scores,
 * the selection of well-separated peaks and the time stamps of a report. */

typedef struct {
    int theta;                /* azimuth, whole degrees */
    int phi;                  /* elevation, whole degrees */
    float nspecsum;           /* grid point: summed score; result: the score it was picked with */
    unsigned int is_peak : 1; /* grid points only: a local maximum */
} ysp_ssl_extp_t;

/* Results of a localiser, best first; list belongs to the localiser and is
 * valid only during the call. */
typedef void (*ysp_ssl_notify_f)(void *user, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms);

/* How the marking walks the grid. */
enum {
    YSP_SSL_MARK_AUTO = 0, /* one circular row when nphi <= 1, else 2-D with wrapping rows */
    YSP_SSL_MARK_ROW = 1,  /* linear array: one non-circular row, the first ntheta points */
    YSP_SSL_MARK_GRID = 2, /* linear array: one non-circular row, the whole grid */
};

/* A localiser's grid and report settings, as its configuration gives them. */
typedef struct {
    int min_theta, max_theta, theta_step; /* degrees; azimuths min_theta, +step, ... <= max_theta */
    int min_phi, max_phi, phi_step;
    int mark; /* YSP_SSL_MARK_* */
    int max_extp;
    int rate;
    int wins;
} ysp_ssl_grid_spec_t;

/* Receives every grid point in index order with its unrounded angles. */
typedef void (*ysp_ssl_grid_start_f)(void *user, int g, float theta, float phi);

/* The creation check of every localiser, before it allocates: counts the
 * grid into ntheta, nphi (= ngrid / ntheta) and ngrid, and returns 0; or
 * prints one diagnostic and returns -1 for a grid that could not be counted
 * or marked (a step below 1, no rows, rows without points, a one-row marking
 * over fewer than two points, more points than an int holds), a negative
 * max_extp, a rate below 1000 or wins below 2. */
int ysp_ssl_grid_check(const ysp_ssl_grid_spec_t *spec, int *ntheta, int *nphi, int *ngrid);

/* Writes the checked grid's points in index order (angles truncated, score
 * and flag clear) and hands each one's float angles to start, if given. */
void ysp_ssl_grid_fill(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, void *user,
                       ysp_ssl_grid_start_f start);

/* Clears is_peak of n points. */
void ysp_ssl_grid_clear_peaks(ysp_ssl_extp_t *grid, int n);
/* Clears the score and is_peak of n points. */
void ysp_ssl_grid_clear(ysp_ssl_extp_t *grid, int n);
/* Sets is_peak of every point whose score is >= the score of each
 * neighbour (a NaN on either side fails): along a non-circular row of n
 * points, around a circular one, or over ntheta rows of nphi points where
 * rows wrap and columns do not. They only set flags. */
void ysp_ssl_grid_mark_line(ysp_ssl_extp_t *grid, int n);
void ysp_ssl_grid_mark_circle(ysp_ssl_extp_t *grid, int n);
void ysp_ssl_grid_mark_2d(ysp_ssl_extp_t *grid, int ntheta, int nphi);
/* The marking of a peak pick: clears every flag of the grid first, so that
 * only the present maxima are candidates, then marks as mode says. */
void ysp_ssl_grid_mark(ysp_ssl_extp_t *grid, int ngrid, int ntheta, int nphi, int mode);

/* Picks up to max_extp marked points among grid[first .. first + n - 1],
 * best first: each round takes the highest score (the lowest index among
 * equals) at least min_thetasub degrees of azimuth (folded at 180) from every
 * earlier pick, and the selection ends at a round without a pick or with a
 * best score below thresh. Writes the picks' grid indices to extp_idx,
 * their theta, phi and score to extp, their number to nextp; the round that
 * ended the selection leaves -1 in extp_idx, or its best when that fell
 * below thresh. */
void ysp_ssl_grid_select(const ysp_ssl_extp_t *grid, int first, int n, int max_extp, int min_thetasub,
                         float thresh, ysp_ssl_extp_t *extp, int *extp_idx, int *nextp);

/* Time stamps of a report covering the last m of the n frames scored since
 * the reset, each frame a hop of wins/2 samples; rate >= 1000. In single
 * precision while n is exact in a float and the stamps fit an int, beyond
 * that in double (a float count would stop at 2^24 frames, days of
 * uptime); milliseconds past the int range wrap modulo 2^32, so the
 * difference of two stamps stays right. */
void ysp_ssl_time_stamps(uint64_t n, int m, int rate, int wins, int *start_ms, int *end_ms);

/* One frame off the frames still missing in a window of `window` frames;
 * held, instead of wrapping, where the frames counted so far (window -
 * *missing) would leave the int range: a window that never completes
 * (window <= 0, or no online mode) counts down for the whole uptime. */
void ysp_ssl_count_down(int *missing, int window);

#endif
