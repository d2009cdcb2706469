#ifndef YSP_SSL_GRID_PLANE_H
#define YSP_SSL_GRID_PLANE_H
#include "ysp/core/complex.h"

/* Steering vectors of every grid point of a bin laid out across the grid:
 * per bin, the real parts of microphones 0 ... nmic-1, then their imaginary
 * parts, each a row of `stride` floats (ngrid rounded up to 4; the padding
 * stays zero). A scan then runs four grid points per vector with no call per
 * point, each point summing in the same order as the per-point forms, so
 * the scores are the same bit for bit. */
typedef struct {
    int nbin;
    int nmic;
    int ngrid;
    int stride;
    float **plane; /* [nbin][2 * nmic * stride] */
    float *acc;    /* 3 * stride scan sums */
} ysp_grid_plane_t;

/* -1 (after a diagnostic) when memory is short; clean is safe after that. */
int ysp_grid_plane_init(ysp_grid_plane_t *p, int nbin, int nmic, int ngrid);
void ysp_grid_plane_clean(ysp_grid_plane_t *p);
void ysp_grid_plane_zero(ysp_grid_plane_t *p);
/* Stores a (nmic values) as grid point g of bin k. */
void ysp_grid_plane_set(ysp_grid_plane_t *p, int g, int k, const ysp_complex_t *a);

/* out[g] = |sum over m of conj(a_gm) x_m|^2, g = 0 ... n-1; n is taken
 * as at most ngrid. */
void ysp_grid_plane_power(ysp_grid_plane_t *p, int k, const ysp_complex_t *x, int n, float *out);
/* out[g] = Re(a_g^H M a_g), M nmic x nmic row-major, t = M a_g formed row
 * by row. */
void ysp_grid_plane_quad_form(ysp_grid_plane_t *p, int k, const ysp_complex_t *M, int n, float *out);

#endif
