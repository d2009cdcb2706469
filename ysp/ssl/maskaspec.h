#ifndef YSP_SSL_MASKASPEC_H
#define YSP_SSL_MASKASPEC_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Mask angular spectrum: scores one grid direction in one bin from the
 * mask-weighted speech and noise covariances S and N of the bin (or from the
 * bin's microphone spectrum) and the bin's weight w. One of four estimators:
 *   maskmvdr  w Ps / (Ps + Pn) through the MVDR beam of the inverse of N;
 *   maskds    w Ps / (Ps + Pn) through the delay-and-sum beam;
 *   maskzds   w Ps / (Ps + Pn) through a superdirective beam designed
 *             against a circle of scan directions;
 *   maskgcc   w |a^H x| / |x|, the normalised steered response.
 * Per grid direction, start precomputes one vector per bin; scoring only
 * reads these tables. Matrices are nmic x nmic, row after row, Hermitian
 * with both triangles filled. */

typedef struct {
    int rate;
    float speed;
    int nmic;     /* rows of mic */
    float **mic;  /* nmic rows of x, y, z in metres */
    float **mic2; /* second geometry, nmic2 rows; null when absent */
    float th_step;
    float ls_eye;
    unsigned int use_maskmvdr : 1;
    unsigned int use_maskds : 1;
    unsigned int use_maskgcc : 1;
    unsigned int use_maskzds : 1;
    unsigned int use_line : 1;
    unsigned int use_mic2 : 1;
    int nmic2; /* rows of mic2: each list is freed with its own count */
} ysp_maskaspec_cfg_t;

int ysp_maskaspec_cfg_init(ysp_maskaspec_cfg_t *cfg);
int ysp_maskaspec_cfg_clean(ysp_maskaspec_cfg_t *cfg);
/* Keys and the "mic" / "mic2" (or "mic_2") sub-sections, also from
 * ancestors; -1 only when memory runs out. */
int ysp_maskaspec_cfg_update_local(ysp_maskaspec_cfg_t *cfg, ysp_local_cfg_t *section);
/* -1 when a second geometry does not hold as many microphones as the first. */
int ysp_maskaspec_cfg_update(ysp_maskaspec_cfg_t *cfg);

typedef struct {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer; /* [ngrid][nbin][nmic] */
} ysp_maskdsspec_t;

typedef ysp_maskdsspec_t ysp_maskgccspec_t;

typedef struct {
    int nbin;
    int nmic;
    int ngrid;
    ysp_complex_t ***steer;
    ysp_complex_t *tmp; /* nmic, scratch of the scoring */
} ysp_maskmvdrspec_t;

typedef struct {
    int nbin;
    int nmic;
    int ngrid;
    int max_scan;                /* 359, or 180 for a linear array */
    float **scan_tau;            /* [max_scan + 1][nmic] delays, s */
    float *omega;                /* [nbin] */
    ysp_complex_t ***w;          /* [ngrid][nbin][nmic] */
    ysp_complex_t ***scan_steer; /* [max_scan + 1][nbin][nmic] */
    ysp_complex_t *tmp;          /* nmic */
    ysp_complex_t *mat;          /* nmic x nmic, the scan covariance of start */
    double *work;                /* the solve's n x (n + 1) complex doubles */
} ysp_maskzdsspec_t;

typedef struct {
    ysp_maskaspec_cfg_t *cfg; /* not owned */
    int nbin;
    ysp_maskmvdrspec_t *maskmvdrspec;
    ysp_maskdsspec_t *maskdsspec;
    ysp_maskzdsspec_t *maskzdsspec;
    ysp_maskgccspec_t *maskgccspec;
    unsigned int need_cov : 1; /* the estimator reads S and N */
    unsigned int need_inv : 1; /* the estimator reads the inverse of N */
} ysp_maskaspec_t;

/* The estimator of the first flag set among mvdr, ds, zds and gcc (none
 * when no flag is set), reset. Null, with a diagnostic, for nbin < 2,
 * ngrid < 0, an estimator without microphones, maskzds with a th_step whose
 * whole part is below 1, or when memory runs out. */
ysp_maskaspec_t *ysp_maskaspec_new(ysp_maskaspec_cfg_t *cfg, int nbin, int ngrid);
int ysp_maskaspec_delete(ysp_maskaspec_t *obj);
/* Zeroes the per-direction tables: every direction must be started again. */
int ysp_maskaspec_reset(ysp_maskaspec_t *obj);
/* Prepares grid point g for (theta, phi) in degrees on the geometry "mic"
 * (start) or "mic2" (start2; maskzds needs no positions and gives the same
 * as start). 0, or -1 with a diagnostic for a g outside the grid, a second
 * geometry that is not there, or a maskzds azimuth off its scan circle. */
int ysp_maskaspec_start(ysp_maskaspec_t *obj, int g, float theta, float phi);
int ysp_maskaspec_start2(ysp_maskaspec_t *obj, int g, float theta, float phi);
/* Score of grid point g < ngrid in bin k < nbin; 0 without an estimator.
 * Only what the estimator reads needs to be given: fft (nmic values) for
 * maskgcc, S and N for maskds and maskzds, S and invN for maskmvdr. */
float ysp_maskaspec_flush_spec_k(ysp_maskaspec_t *obj, const ysp_complex_t *fft, const ysp_complex_t *S,
                                 const ysp_complex_t *N, const ysp_complex_t *invN, int k, int g, float w);
/* out[g] = the score of g for g = 0 .. n - 1 (at most ngrid), bit for bit. */
void ysp_maskaspec_flush_spec_k2(ysp_maskaspec_t *obj, const ysp_complex_t *fft, const ysp_complex_t *S,
                                 const ysp_complex_t *N, const ysp_complex_t *invN, int k, int n, float *out,
                                 float w);

/* The estimators; mic holds nmic rows of x, y, z. */
ysp_maskdsspec_t *ysp_maskdsspec_new(int nbin, int nmic, int ngrid);
int ysp_maskdsspec_delete(ysp_maskdsspec_t *obj);
int ysp_maskdsspec_reset(ysp_maskdsspec_t *obj);
int ysp_maskdsspec_start(ysp_maskdsspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                         float phi);
float ysp_maskdsspec_flush_spec_k(ysp_maskdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                  int k, int g, float w);
void ysp_maskdsspec_flush_spec_k2(ysp_maskdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                  int k, int n, float *out, float w);

ysp_maskgccspec_t *ysp_maskgccspec_new(int nbin, int nmic, int ngrid);
int ysp_maskgccspec_delete(ysp_maskgccspec_t *obj);
int ysp_maskgccspec_reset(ysp_maskgccspec_t *obj);
int ysp_maskgccspec_start(ysp_maskgccspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                          float phi);
float ysp_maskgccspec_flush_spec_k(ysp_maskgccspec_t *obj, const ysp_complex_t *fft, int k, int g, float w);
void ysp_maskgccspec_flush_spec_k2(ysp_maskgccspec_t *obj, const ysp_complex_t *fft, int k, int n, float *out,
                                   float w);

ysp_maskmvdrspec_t *ysp_maskmvdrspec_new(int nbin, int nmic, int ngrid);
int ysp_maskmvdrspec_delete(ysp_maskmvdrspec_t *obj);
int ysp_maskmvdrspec_reset(ysp_maskmvdrspec_t *obj);
int ysp_maskmvdrspec_start(ysp_maskmvdrspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                           float phi);
float ysp_maskmvdrspec_flush_spec_k(ysp_maskmvdrspec_t *obj, const ysp_complex_t *S,
                                    const ysp_complex_t *invN, int k, int g, float w);
void ysp_maskmvdrspec_flush_spec_k2(ysp_maskmvdrspec_t *obj, const ysp_complex_t *S,
                                    const ysp_complex_t *invN, int k, int n, float *out, float w);

ysp_maskzdsspec_t *ysp_maskzdsspec_new2(int nbin, int nmic, int ngrid, float **mic, float speed, int rate,
                                        int use_line);
int ysp_maskzdsspec_delete2(ysp_maskzdsspec_t *obj);
int ysp_maskzdsspec_reset2(ysp_maskzdsspec_t *obj);
/* Uses g, theta (whole degrees within the scan circle), ls_eye, use_line and th_step >= 1 only. */
int ysp_maskzdsspec_start2(ysp_maskzdsspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                           float phi, float ls_eye, int use_line, int th_step);
float ysp_maskzdsspec_flush_spec_k(ysp_maskzdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                   int k, int g, float w);
void ysp_maskzdsspec_flush_spec_k2(ysp_maskzdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                   int k, int n, float *out, float w);

#endif
