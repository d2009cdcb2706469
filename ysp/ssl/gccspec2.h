#ifndef YSP_SSL_GCCSPEC2_H
#define YSP_SSL_GCCSPEC2_H
#include "ysp/core/complex.h"

/* Pair estimators scored from one frame's spectrum: GCC-PHAT summed over
 * the microphone pairs (gccspec2) and its tanh-compressed form
 * (ngccspec2). A pair list holds two microphone indices per row as floats,
 * truncated here. */

typedef struct ysp_gccspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    ysp_complex_t ***steer; /* [ngrid][nbin][npairs] */
} ysp_gccspec2_t;

typedef struct ysp_ngccspec2 {
    int nbin;
    int nmic;
    int npairs;
    int ngrid;
    float **alpha;          /* [nbin][npairs] */
    ysp_complex_t ***steer; /* [ngrid][nbin][npairs] */
    unsigned int alpha_ready : 1;
} ysp_ngccspec2_t;

ysp_gccspec2_t *ysp_gccspec2_new(int nbin, int nmic, int npairs, int ngrid);
int ysp_gccspec2_reset(ysp_gccspec2_t *s);
int ysp_gccspec2_delete(ysp_gccspec2_t *s);
/* -1 for g outside the grid. */
int ysp_gccspec2_start(ysp_gccspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                       float phi, int g);
/* Channel-major (k) and bin-major (k2); the powers are not used. */
float ysp_gccspec2_flush_spec_k(ysp_gccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_gccspec2_flush_spec_k2(ysp_gccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                 ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

ysp_ngccspec2_t *ysp_ngccspec2_new(int nbin, int nmic, int npairs, int ngrid);
/* Clears the steering and alpha_ready; alpha itself stays until the next start. */
int ysp_ngccspec2_reset(ysp_ngccspec2_t *s);
int ysp_ngccspec2_delete(ysp_ngccspec2_t *s);
int ysp_ngccspec2_start(ysp_ngccspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                        float phi, int g);
float ysp_ngccspec2_flush_spec_k(ysp_ngccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                 ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
float ysp_ngccspec2_flush_spec_k2(ysp_ngccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                  ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);

#endif
