#ifndef YSP_SSL_COVSPEC_H
#define YSP_SSL_COVSPEC_H
#include "ysp/core/complex.h"
#include "ysp/ssl/grid_plane.h"

/* Full-array estimators scored from a bin's spatial covariance R (nmic x
 * nmic, row-major, both triangles): MVDR (reads R^-1), delay-and-sum and
 * superdirective beams. Each turns its beam power P into the output ratio
 * P / (P0 - P), P0 the bin's covariance power trace(R)/nmic. The weighted
 * forms also account for a diffuse noise field. Starts return -1 (after a
 * diagnostic) for a grid index outside the table or when scratch memory is
 * short. */

/* (Sigma + ls_eye I) of every bin: the planar scan sum over whole-degree
 * azimuths, which depends only on the geometry and the start arguments. It
 * is rebuilt when those change. */
typedef struct {
    ysp_complex_t **sigma; /* [nbin][nmic * nmic] */
    float *mic;            /* nmic x, y, z the sums were built for */
    int rate;
    float speed;
    float ls_eye;
    int use_line;
    unsigned int valid : 1;
} ysp_zds_scan_t;

typedef struct ysp_mvdrspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer; /* [ngrid][nbin][nmic] */
    ysp_complex_t *tmp;
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_mvdrspec_t;

typedef struct ysp_dsspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer;
    ysp_complex_t *tmp;
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_dsspec_t;

typedef struct ysp_zdsspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***w; /* [ngrid][nbin][nmic] superdirective weights */
    ysp_complex_t *tmp;
    ysp_zds_scan_t scan;
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_zdsspec_t;

typedef struct ysp_mvdrwspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer;
    float **wgt; /* [ngrid][nbin] a^H Re(Gamma^-1) a */
    ysp_complex_t *tmp;
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_mvdrwspec_t;

typedef struct ysp_dswspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer;
    float **wgt;           /* [ngrid][nbin] a^H Re(Gamma) a */
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_dswspec_t;

typedef struct ysp_zdswspec {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***w;
    ysp_complex_t *tmp;
    float **u; /* [ngrid][nbin] w^H Re(Gamma) w */
    float **v; /* [ngrid][nbin] Re(a^H w) */
    ysp_zds_scan_t scan;
    ysp_grid_plane_t grid; /* the vector table laid out across the grid */
} ysp_zdswspec_t;

/* Delays tau_m = (u . p_m) / speed of direction (theta, phi) in degrees, and
 * from them the steering vector a(theta, phi, k) = e^(+j omega_k tau_m) of
 * bin k, not normalised: the look vectors of every full-array kind. */
void ysp_covspec_delays(float *tau, float **mic, int nmic, float speed, float theta, float phi);
void ysp_covspec_steer_vec(ysp_complex_t *a, const float *tau, int nmic, int rate, int nbin, int k);

/* out = m^-1 by ysp_complex_invx4 (flag as there). A failed inversion is
 * retried once with 0.01 added to m's diagonal in place, and that result is
 * kept whatever its status. work: 2 n^2 complex doubles. */
void ysp_covspec_inv_loaded(ysp_complex_t *m, double *work, int n, ysp_complex_t *out, int flag);

/* Gamma(k): the diffuse (sin x / x) coherence of the array in bin k, nmic x
 * nmic, real. Coincident microphones get 1, the limit at x = 0. */
void ysp_diffuse_gamma(ysp_complex_t *gamma, float **mic, int nmic, int rate, int nbin, int k, float speed);

/* Planar steering vector of azimuth deg (z ignored) in bin k; delay: nmic scratch floats. */
void ysp_zdsspec_flush_ovec(ysp_zdsspec_t *s, ysp_complex_t *out, float **mic, int rate, float speed,
                            float deg, int k, float *delay);
void ysp_zdswspec_flush_ovec(ysp_zdswspec_t *s, ysp_complex_t *out, float **mic, int rate, float speed,
                             int deg, int k, float *delay);

ysp_mvdrspec_t *ysp_mvdrspec_new(int nbin, int nmic, int ngrid);
int ysp_mvdrspec_reset(ysp_mvdrspec_t *s);
int ysp_mvdrspec_delete(ysp_mvdrspec_t *s);
float ysp_mvdrspec_flush_spec_k(ysp_mvdrspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
ysp_dsspec_t *ysp_dsspec_new(int nbin, int nmic, int ngrid);
int ysp_dsspec_reset(ysp_dsspec_t *s);
int ysp_dsspec_delete(ysp_dsspec_t *s);
float ysp_dsspec_flush_spec_k(ysp_dsspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                              ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
ysp_zdsspec_t *ysp_zdsspec_new(int nbin, int nmic, int ngrid);
int ysp_zdsspec_reset(ysp_zdsspec_t *s);
int ysp_zdsspec_delete(ysp_zdsspec_t *s);
float ysp_zdsspec_flush_spec_k(ysp_zdsspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
ysp_mvdrwspec_t *ysp_mvdrwspec_new(int nbin, int nmic, int ngrid);
int ysp_mvdrwspec_reset(ysp_mvdrwspec_t *s);
int ysp_mvdrwspec_delete(ysp_mvdrwspec_t *s);
float ysp_mvdrwspec_flush_spec_k(ysp_mvdrwspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                 ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
ysp_dswspec_t *ysp_dswspec_new(int nbin, int nmic, int ngrid);
int ysp_dswspec_reset(ysp_dswspec_t *s);
int ysp_dswspec_delete(ysp_dswspec_t *s);
float ysp_dswspec_flush_spec_k(ysp_dswspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
ysp_zdswspec_t *ysp_zdswspec_new(int nbin, int nmic, int ngrid);
int ysp_zdswspec_reset(ysp_zdswspec_t *s);
int ysp_zdswspec_delete(ysp_zdswspec_t *s);
float ysp_zdswspec_flush_spec_k(ysp_zdswspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

int ysp_mvdrspec_start(ysp_mvdrspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi);
int ysp_dsspec_start(ysp_dsspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi);
int ysp_mvdrwspec_start(ysp_mvdrwspec_t *s, float **mic, int rate, int g, float speed, float theta,
                        float phi);
int ysp_dswspec_start(ysp_dswspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi);
/* phi is not used: the superdirective beams are designed in the array plane. */
int ysp_zdsspec_start(ysp_zdsspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi,
                      float ls_eye, int use_line);
/* theta is truncated to whole degrees. */
int ysp_zdswspec_start(ysp_zdswspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi,
                       float ls_eye, int use_line);

/* The per-point scores of grid points 0 ... n-1 of bin k at once, out[g]
 * bit for bit what flush_spec_k gives for g; -1 (nothing written) for n
 * outside 0 ... ngrid. */
#define YSP_COVSPEC_GRID(kind)                                                                               \
    int ysp_##kind##_flush_grid_k(ysp_##kind##_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov, \
                                  ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow,            \
                                  float covpow)
YSP_COVSPEC_GRID(mvdrspec);
YSP_COVSPEC_GRID(dsspec);
YSP_COVSPEC_GRID(zdsspec);
YSP_COVSPEC_GRID(mvdrwspec);
YSP_COVSPEC_GRID(dswspec);
YSP_COVSPEC_GRID(zdswspec);

/* Grid points 0 ... n-1 of bin k into out; nothing for n <= 0. */
int ysp_dswspec_flush_spec_k2(ysp_dswspec_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                              ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);

#endif
