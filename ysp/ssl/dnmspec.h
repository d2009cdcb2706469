#ifndef YSP_SSL_DNMSPEC_H
#define YSP_SSL_DNMSPEC_H
#include "ysp/bfio/eig.h"
#include "ysp/core/complex.h"

/* Diffuse-noise-model estimator: a bin's covariance R is modelled as
 * v_s a a^H + v_n Gamma, a source from the grid direction over a diffuse
 * (sin x / x) noise field; v_s and v_n are fitted by least squares in a
 * basis where a occupies one coordinate, and the direction scores the whole
 * part of |v_s / v_n|. Starts are costly (one eigen-decomposition and two
 * inversions per grid point and bin); flushes are one nmic^3 product. */

typedef struct ysp_dnmspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***basis; /* [ngrid][nbin][nmic * nmic] change of basis M */
    ysp_complex_t ***fit;   /* [ngrid][nbin][2 * nmic] rows of v_s and v_n weights, real */
    ysp_complex_t *tmp;     /* nmic coordinate powers */
    ysp_complex_t *tmp_mat; /* nmic x nmic: M R */
    ysp_eig_t *eig;
} ysp_dnmspec_t;

/* Null (after a diagnostic) for a negative size, nmic < 1 (no eigen-solver),
 * tables larger than the address space, or short memory. */
ysp_dnmspec_t *ysp_dnmspec_new(int nbin, int nmic, int ngrid);
int ysp_dnmspec_reset(ysp_dnmspec_t *s);
int ysp_dnmspec_delete(ysp_dnmspec_t *s);
/* -1 (after a diagnostic) for g outside the grid, short scratch memory, or
 * an eigen-solver that fails on a bin (non-finite geometry); the point's
 * tables are then zero and it scores 0. */
int ysp_dnmspec_start(ysp_dnmspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi);
/* A whole number >= 0 from cov; 0 for NaN, 2^31 for magnitudes beyond it. */
float ysp_dnmspec_flush_spec_k(ysp_dnmspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

#endif
