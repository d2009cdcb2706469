#ifndef YSP_SSL_PAIRSPEC_H
#define YSP_SSL_PAIRSPEC_H
#include "ysp/core/complex.h"

/* Pair estimators scored from a bin's spatial covariance R (nmic x nmic,
 * row-major): each configured microphone pair (i, j) adds one term from the
 * 2 x 2 sub-matrix Rii, Rjj, Rij, Rji. A pair list holds two microphone
 * indices per row as floats, truncated here. Tables are written for bins
 * 1 ... nbin-2 only; starts return -1 (after a diagnostic) for a grid index
 * outside the table. No pairs score 0. */

/* Delay-and-sum, MVDR and MUSIC of the pair. */
typedef struct ysp_dsspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer; /* [ngrid][nbin][npairs] e^(-j omega_k (tau_i - tau_j)) */
} ysp_dsspec2_t;

typedef struct ysp_mvdrspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer;
} ysp_mvdrspec2_t;

typedef struct ysp_musicspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer;
} ysp_musicspec2_t;

/* The same corrected by the pair's diffuse-noise coherence. */
typedef struct ysp_dswspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer;
    float **gamma;                /* [nbin][npairs] sin x / x of the pair distance */
    unsigned int gamma_ready : 1; /* gamma filled since the last reset */
} ysp_dswspec2_t;

typedef struct ysp_mvdrwspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer;
    float **gamma;
    unsigned int gamma_ready : 1;
} ysp_mvdrwspec2_t;

/* Pair likelihood of a source over diffuse noise; every table [ngrid][nbin][npairs]. */
typedef struct ysp_dnmspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    float ***dnm_ii;
    float ***dnm_jj;
    ysp_complex_t ***dnm_ji;
    ysp_complex_t ***dnm_ij;
    float ***dnm_num;
    float ***dnm_den;
} ysp_dnmspec2_t;

/* new: null (after a diagnostic) for a negative size or short memory.
 * reset: dsspec2, mvdrspec2, musicspec2 zero steer; dswspec2, mvdrwspec2
 * also clear gamma_ready, so the next start refills gamma from its
 * positions; dnmspec2 keeps everything (each start rewrites its direction).
 * flush: the fft, inverse and power arguments are not used. */
ysp_dsspec2_t *ysp_dsspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_dsspec2_reset(ysp_dsspec2_t *s);
int ysp_dsspec2_delete(ysp_dsspec2_t *s);
int ysp_dsspec2_start(ysp_dsspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                      float phi, int g);
float ysp_dsspec2_flush_spec_k(ysp_dsspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                               ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_mvdrspec2_t *ysp_mvdrspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_mvdrspec2_reset(ysp_mvdrspec2_t *s);
int ysp_mvdrspec2_delete(ysp_mvdrspec2_t *s);
int ysp_mvdrspec2_start(ysp_mvdrspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                        float phi, int g);
float ysp_mvdrspec2_flush_spec_k(ysp_mvdrspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                 ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_musicspec2_t *ysp_musicspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_musicspec2_reset(ysp_musicspec2_t *s);
int ysp_musicspec2_delete(ysp_musicspec2_t *s);
int ysp_musicspec2_start(ysp_musicspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                         float phi, int g);
float ysp_musicspec2_flush_spec_k(ysp_musicspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                  ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_dswspec2_t *ysp_dswspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_dswspec2_reset(ysp_dswspec2_t *s);
int ysp_dswspec2_delete(ysp_dswspec2_t *s);
int ysp_dswspec2_start(ysp_dswspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                       float phi, int g);
float ysp_dswspec2_flush_spec_k(ysp_dswspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_mvdrwspec2_t *ysp_mvdrwspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_mvdrwspec2_reset(ysp_mvdrwspec2_t *s);
int ysp_mvdrwspec2_delete(ysp_mvdrwspec2_t *s);
int ysp_mvdrwspec2_start(ysp_mvdrwspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                         float phi, int g);
float ysp_mvdrwspec2_flush_spec_k(ysp_mvdrwspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                  ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_dnmspec2_t *ysp_dnmspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_dnmspec2_reset(ysp_dnmspec2_t *s);
int ysp_dnmspec2_delete(ysp_dnmspec2_t *s);
int ysp_dnmspec2_start(ysp_dnmspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                       float phi, int g);
float ysp_dnmspec2_flush_spec_k(ysp_dnmspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

#endif
