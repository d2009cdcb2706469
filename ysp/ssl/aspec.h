#ifndef YSP_SSL_ASPEC_H
#define YSP_SSL_ASPEC_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Angular spectrum: one of seventeen estimators scores how well a bin of the
 * array's signals fits a source in a prepared grid direction. The owner
 * prepares every direction with ysp_aspec_start, then scores bins. */

typedef struct {
    int rate;
    float speed;
    int nmic;
    float **mic; /* nmic rows of x, y, z in metres, channel order */
    int npairs;
    float **pairs_mic; /* npairs rows of two microphone indices, truncated where used */
    float ls_eye;
    unsigned int use_gccspec : 1;
    unsigned int use_ml : 1;
    unsigned int use_gccspec2 : 1;
    unsigned int use_ngccspec2 : 1;
    unsigned int use_dnmspec : 1;
    unsigned int use_dnmspec2 : 1;
    unsigned int use_mvdrspec : 1;
    unsigned int use_mvdrspec2 : 1;
    unsigned int use_mvdrwspec : 1;
    unsigned int use_mvdrwspec2 : 1;
    unsigned int use_dsspec : 1;
    unsigned int use_dsspec2 : 1;
    unsigned int use_dswspec : 1;
    unsigned int use_dswspec2 : 1;
    unsigned int use_musicspec2 : 1;
    unsigned int use_zdsspec : 1;
    unsigned int use_zdswspec : 1;
    unsigned int use_quick : 1;
    unsigned int use_fftnbinfirst : 1; /* spectra are [bin][mic] instead of [mic][bin] */
    unsigned int use_line : 1;
} ysp_aspec_cfg_t;

int ysp_aspec_cfg_init(ysp_aspec_cfg_t *cfg);
int ysp_aspec_cfg_clean(ysp_aspec_cfg_t *cfg);
int ysp_aspec_cfg_update_local(ysp_aspec_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_aspec_cfg_update(ysp_aspec_cfg_t *cfg);

/* Scoring of one bin: fft is one frame's spectrum (layout as
 * use_fftnbinfirst says), cov and inv_cov the bin's nmic x nmic covariance
 * and its inverse, row-major; inputs an estimator does not use may be null.
 * sigpow is the frame's sum of |x_m(k)|^2, covpow trace(R)/nmic. */
typedef float (*ysp_aspec_flush_f)(void *spec, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                   ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
/* The same for directions 0 ... n-1 into out. */
typedef int (*ysp_aspec_flush2_f)(void *spec, float **pairs, ysp_complex_t **fft, ysp_complex_t *cov,
                                  ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow,
                                  float covpow);

typedef struct {
    ysp_aspec_cfg_t *cfg; /* not owned */
    int nbin;
    int ngrid; /* directions prepared; written by the owner, 0 after reset */
    struct ysp_gccspec *gccspec;
    struct ysp_gccspec *ml;
    struct ysp_gccspec2 *gccspec2;
    struct ysp_ngccspec2 *ngccspec2;
    struct ysp_dnmspec *dnmspec;
    struct ysp_dnmspec2 *dnmspec2;
    struct ysp_mvdrspec *mvdrspec;
    struct ysp_mvdrspec2 *mvdrspec2;
    struct ysp_mvdrwspec *mvdrwspec;
    struct ysp_mvdrwspec2 *mvdrwspec2;
    struct ysp_dsspec *dsspec;
    struct ysp_dsspec2 *dsspec2;
    struct ysp_dswspec *dswspec;
    struct ysp_dswspec2 *dswspec2;
    struct ysp_musicspec2 *musicspec2;
    struct ysp_zdsspec *zdsspec;
    struct ysp_zdswspec *zdswspec;
    void *spec; /* the created estimator, or null */
    ysp_aspec_flush_f spec_f;
    ysp_aspec_flush2_f spec_k2_f; /* null: no array form */
    unsigned int need_cov : 1;
    unsigned int trace_power : 1;
    unsigned int need_inv : 1;
    unsigned int no_spec_said : 1;  /* the missing-estimator diagnostic is printed once */
    int kind;                       /* index of the created kind in slot order, -1 for none */
    ysp_aspec_flush2_f spec_grid_f; /* spec_f over a run of grid points; null: one call per point */
    int grid_room;                  /* grid points the estimator was created for */
} ysp_aspec_t;

/* Null (after a diagnostic) on a negative size, a pair index outside the
 * microphones for a pair kind, or an estimator that cannot be created. */
ysp_aspec_t *ysp_aspec_new(ysp_aspec_cfg_t *cfg, int nbin, int ngrid);
int ysp_aspec_delete(ysp_aspec_t *aspec);
int ysp_aspec_reset(ysp_aspec_t *aspec);
/* Prepares grid direction g (degrees). -1 when the estimator refuses it. */
int ysp_aspec_start(ysp_aspec_t *aspec, int g, float theta, float phi);
/* 0.0 when no estimator exists. */
float ysp_aspec_flush_spec_k(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                             ysp_complex_t *inv_cov, int k, int g, float sigpow, float covpow);
/* Writes out[0 ... n-1]; writes nothing and returns -1 when there is no
 * estimator or the kind has no array form. */
int ysp_aspec_flush_spec_k2(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                            ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);
/* out[g] = ysp_aspec_flush_spec_k(..., g, ...) for g = 0 ... n-1, bit for
 * bit, in one pass over the grid where the kind allows. -1 (nothing
 * written) for n outside the estimator's grid; zeros when no estimator
 * exists, as the per-point form. */
int ysp_aspec_flush_grid_k(ysp_aspec_t *aspec, ysp_complex_t **fft, ysp_complex_t *cov,
                           ysp_complex_t *inv_cov, int k, int n, float *out, float sigpow, float covpow);

#endif
