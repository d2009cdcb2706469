#ifndef YSP_SSL_GCCSPEC_H
#define YSP_SSL_GCCSPEC_H
#include "ysp/core/complex.h"
#include "ysp/ssl/grid_plane.h"

/* Signal-based estimators, scored straight from one frame's spectrum:
 * normalised delay-and-sum (gccspec) with its quick, bin-major and
 * all-directions forms, and its logarithm (ml). The steering vectors carry
 * 1/sqrt(nmic), so the normalised score lies in [0, 1]. */

typedef struct ysp_gccspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer; /* [ngrid][nbin][nmic], bins 0 and nbin-1 zero */
    ysp_grid_plane_t grid;  /* the same vectors laid out across the grid */
    ysp_complex_t *xk;      /* nmic: one bin of a channel-major spectrum */
} ysp_gccspec_t;

typedef ysp_gccspec_t ysp_ml_t;

ysp_gccspec_t *ysp_gccspec_new(int nbin, int nmic, int ngrid);
int ysp_gccspec_reset(ysp_gccspec_t *s);
int ysp_gccspec_delete(ysp_gccspec_t *s);
/* mic: nmic rows of x, y, z. -1 for g outside the grid. */
int ysp_gccspec_start(ysp_gccspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi);

/* Per bin: channel-major (k, k2 quick) and bin-major (k3, k4 quick). */
float ysp_gccspec_flush_spec_k(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_gccspec_flush_spec_k2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_gccspec_flush_spec_k3(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_gccspec_flush_spec_k4(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
/* Directions 0 ... n-1 of bin k into out, same four variants. */
int ysp_gccspec_flush_spec_k_2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_spec_k2_2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_spec_k3_2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_spec_k4_2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
/* The per-point forms above for grid points 0 ... n-1 of bin k at once,
 * out[g] bit for bit what they give for g; -1 (nothing written) for n
 * outside 0 ... ngrid. */
int ysp_gccspec_flush_grid_k(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                             ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_grid_k2(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                              ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_grid_k3(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                              ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
int ysp_gccspec_flush_grid_k4(ysp_gccspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                              ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);

ysp_ml_t *ysp_ml_new(int nbin, int nmic, int ngrid);
int ysp_ml_reset(ysp_ml_t *s);
int ysp_ml_delete(ysp_ml_t *s);
int ysp_ml_start(ysp_ml_t *s, float **mic, int rate, int g, float speed, float theta, float phi);
/* -ln(1 - normalised score): channel-major (k) and bin-major (k2). */
float ysp_ml_flush_spec_k(ysp_ml_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                          ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_ml_flush_spec_k2(ysp_ml_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                           ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

#endif
