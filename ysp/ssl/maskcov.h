#ifndef YSP_SSL_MASKCOV_H
#define YSP_SSL_MASKCOV_H
#include "ysp/core/complex.h"
#include "ysp/ssl/maskaspec.h"
#include "ysp/ssl/ssl_grid.h"

/* What the mask-driven localisers share: the mask weights of a frame's bin,
 * the window sums of mask-weighted outer products, and the scoring of a
 * window's normalised covariances. A band is the bins ns, ns + skip, ...
 * below ne. */

/* floor(v) as an int, saturated at the int range; NaN gives 0. */
int ysp_maskcov_floor(double v);
/* Band edges in Hz as bins, in double: ns = max(1, floor(fs / rate * wins)),
 * ne = floor(fe / rate * wins) capped to wins/2 - 1, the end exclusive. */
void ysp_maskcov_band(float fs, float fe, int rate, int wins, int *ns, int *ne);

/* m^nmic as a product of nmic single-precision factors; 1 when nmic < 1. */
float ysp_maskcov_pow(float m, int nmic);

/* One frame's bin into the window: S += m^n x x^H, N += (1 - m)^n x x^H and
 * the weights into their sums. Only the upper triangle is summed; the lower
 * one is its mirror and the diagonal stays real. */
void ysp_maskcov_add(ysp_complex_t *S, ysp_complex_t *N, float *swsum, float *nwsum, const ysp_complex_t *x,
                     int nmic, float m);

/* Hands each of bin k's ngrid scores to add(g, score), in point order:
 * from one call that fills spec_k2 when it is given, else point by point.
 * Frame spectrum x or covariances S, N, invN as the scorer reads them. */
template <class Add>
void ysp_maskcov_each_score(ysp_maskaspec_t *scorer, const ysp_complex_t *x, const ysp_complex_t *S,
                            const ysp_complex_t *N, const ysp_complex_t *invN, int k, int ngrid, float w,
                            float *spec_k2, Add add)
{
    if (spec_k2) {
        ysp_maskaspec_flush_spec_k2(scorer, x, S, N, invN, k, ngrid, spec_k2, w);
        for (int g = 0; g < ngrid; ++g)
            add(g, spec_k2[g]);
    } else {
        for (int g = 0; g < ngrid; ++g)
            add(g, ysp_maskaspec_flush_spec_k(scorer, x, S, N, invN, k, g, w));
    }
}

/* The window's tables, as the localiser holds them. inv and work are
 * needed only when the scorer reads the inverse of N; spec_k2 (ngrid
 * floats) is optional and scores a bin's points in one call. */
typedef struct {
    ysp_maskaspec_t *scorer;
    int nmic;
    int ns, ne, skip;
    ysp_complex_t **scov, **ncov; /* [nbin][nmic * nmic], normalised in place */
    float *scov_wsum, *ncov_wsum;
    ysp_complex_t *inv_ncov; /* nmic * nmic */
    double *inv_work;        /* nmic rows of 2 nmic complex doubles */
    float *spec_k2;
    ysp_ssl_extp_t *grid;
    int ngrid;
} ysp_maskcov_win_t;

/* The window's tables by the scorer's bits (scov, ncov, their weight sums
 * with need_cov; inv_ncov, inv_work with need_inv), zeroed; scorer and nmic
 * must be set. -1 with a diagnostic when memory runs out (what was made is
 * left for _delete). */
int ysp_maskcov_win_new(ysp_maskcov_win_t *win, int nbin);
void ysp_maskcov_win_delete(ysp_maskcov_win_t *win, int nbin);
/* _new for a localiser that keeps the tables in fields of the same names:
 * made from its view win, and stored there also when it fails. */
template <class Owner> int ysp_maskcov_win_new_in(Owner *obj, ysp_maskcov_win_t win, int nbin)
{
    const int ret = ysp_maskcov_win_new(&win, nbin);
    obj->scov = win.scov;
    obj->ncov = win.ncov;
    obj->scov_wsum = win.scov_wsum;
    obj->ncov_wsum = win.ncov_wsum;
    obj->inv_ncov = win.inv_ncov;
    obj->inv_work = win.inv_work;
    return ret;
}
/* A new window: zero sums and weights, grid scores and peak flags cleared. */
void ysp_maskcov_win_clear(const ysp_maskcov_win_t *win, int nbin);

/* Fills the checked grid and starts each direction on the scorer; -1 at the
 * first one it refuses (the scorer says why), the rest left unstarted. */
int ysp_maskcov_start_grid(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, ysp_maskaspec_t *scorer);

/* Adds every band bin's scores to grid[g].nspecsum, each bin weighted by its
 * share of the window's speech weight. A bin whose speech or noise weight
 * sum is 0 would divide by zero and is left out. A failed inversion is
 * retried once with 0.03 on the diagonal. Returns the number of bins
 * scored. */
int ysp_maskcov_score(const ysp_maskcov_win_t *win);
/* The same, but each bin is normalised into S_tmp and N_tmp (nmic * nmic
 * each) so that the window sums stay raw and can take further frames. */
int ysp_maskcov_score2(const ysp_maskcov_win_t *win, ysp_complex_t *S_tmp, ysp_complex_t *N_tmp);

#endif
