#ifndef YSP_SSL_MASKCOV_H
#define YSP_SSL_MASKCOV_H
#include "ysp/core/complex.h"
#include "ysp/ssl/maskaspec.h"
#include "ysp/ssl/ssl_grid.h"

/* What the mask-driven localisers share: the mask weights of a frame's bin,
 * the window sums of mask-weighted outer products, and the scoring of a
 * window's normalised covariances. A band is the bins ns, ns + skip, ...
 * below ne. */

/* m^nmic as a product of nmic single-precision factors; 1 when nmic < 1. */
float ysp_maskcov_pow(float m, int nmic);

/* One frame's bin into the window: S += m^n x x^H, N += (1 - m)^n x x^H and
 * the weights into their sums. Only the upper triangle is summed; the lower
 * one is its mirror and the diagonal stays real. */
void ysp_maskcov_add(ysp_complex_t *S, ysp_complex_t *N, float *swsum, float *nwsum,
                     const ysp_complex_t *x, int nmic, float m);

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

/* Adds every band bin's scores to grid[g].nspecsum, each bin weighted by its
 * share of the window's speech weight. A bin whose speech or noise weight
 * sum is 0 would divide by zero and is left out. A failed inversion is
 * retried once with 0.03 on the diagonal. Returns the number of bins
 * scored. */
int ysp_maskcov_score(const ysp_maskcov_win_t *win);

#endif
