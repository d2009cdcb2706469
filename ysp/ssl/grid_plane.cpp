#include "ysp/ssl/grid_plane.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

typedef float v4f __attribute__((vector_size(16)));

inline v4f vload(const float *p)
{
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void vstore(float *p, v4f v) { memcpy(p, &v, sizeof v); }

inline v4f vdup(float x) { return v4f{x, x, x, x}; }

} // namespace

int ysp_grid_plane_init(ysp_grid_plane_t *p, int nbin, int nmic, int ngrid)
{
    memset(p, 0, sizeof(*p));
    if (nbin < 0 || nmic < 0 || ngrid < 0 || ngrid > (1 << 28)) {
        ysp_debug("refused size nbin=%d nmic=%d ngrid=%d\n", nbin, nmic, ngrid);
        return -1;
    }
    p->nbin = nbin;
    p->nmic = nmic;
    p->ngrid = ngrid;
    p->stride = (ngrid + 3) & ~3;
    int64_t row = (int64_t)2 * nmic * p->stride;
    if (row > 0x7fffffff) {
        ysp_debug("refused size nmic=%d ngrid=%d\n", nmic, ngrid);
        return -1;
    }
    p->plane = ysp_float_new_p2(nbin, (int)row);
    p->acc = ysp_aligned_floats((int64_t)3 * p->stride);
    if (p->plane && p->acc)
        return 0;
    ysp_debug("no memory for %d x %lld scan planes\n", nbin, (long long)row);
    return -1;
}

void ysp_grid_plane_clean(ysp_grid_plane_t *p)
{
    ysp_float_delete_p2(p->plane, p->nbin);
    free(p->acc);
    p->plane = nullptr;
    p->acc = nullptr;
}

void ysp_grid_plane_zero(ysp_grid_plane_t *p)
{
    for (int k = 0; k < p->nbin; ++k)
        memset(p->plane[k], 0, sizeof(float) * 2 * (size_t)p->nmic * p->stride);
}

void ysp_grid_plane_set(ysp_grid_plane_t *p, int g, int k, const ysp_complex_t *a)
{
    float *re = p->plane[k], *im = re + (size_t)p->nmic * p->stride;
    for (int m = 0; m < p->nmic; ++m) {
        re[(size_t)m * p->stride + g] = a[m].a;
        im[(size_t)m * p->stride + g] = a[m].b;
    }
}

void ysp_grid_plane_power(ysp_grid_plane_t *p, int k, const ysp_complex_t *x, int n, float *out)
{
    const int nmic = p->nmic, st = p->stride;
    const float *re = p->plane[k], *im = re + (size_t)nmic * st;
    n = n < p->ngrid ? n : p->ngrid;
    float *yr = p->acc, *yi = yr + st;
    const int nv = (n + 3) & ~3;
    memset(yr, 0, sizeof(float) * 2 * st);
    for (int m = 0; m < nmic; ++m) {
        const v4f xa = vdup(x[m].a), xb = vdup(x[m].b);
        const float *ar = re + (size_t)m * st, *ai = im + (size_t)m * st;
        for (int g = 0; g < nv; g += 4) {
            const v4f a = vload(ar + g), b = vload(ai + g);
            vstore(yr + g, vload(yr + g) + (a * xa + b * xb));
            vstore(yi + g, vload(yi + g) + (a * xb - b * xa));
        }
    }
    for (int g = 0; g < n; ++g)
        out[g] = yr[g] * yr[g] + yi[g] * yi[g];
}

void ysp_grid_plane_quad_form(ysp_grid_plane_t *p, int k, const ysp_complex_t *M, int n, float *out)
{
    const int nmic = p->nmic, st = p->stride;
    const float *re = p->plane[k], *im = re + (size_t)nmic * st;
    n = n < p->ngrid ? n : p->ngrid;
    float *s = p->acc, *ta = s + st, *tb = ta + st;
    const int nv = (n + 3) & ~3;
    memset(s, 0, sizeof(float) * st);
    for (int i = 0; i < nmic; ++i) {
        const ysp_complex_t *row = M + (size_t)i * nmic;
        memset(ta, 0, sizeof(float) * 2 * st);
        for (int j = 0; j < nmic; ++j) {
            const v4f ra = vdup(row[j].a), rb = vdup(row[j].b);
            const float *xa = re + (size_t)j * st, *xb = im + (size_t)j * st;
            for (int g = 0; g < nv; g += 4) {
                const v4f a = vload(xa + g), b = vload(xb + g);
                vstore(ta + g, vload(ta + g) + (ra * a - rb * b));
                vstore(tb + g, vload(tb + g) + (ra * b + rb * a));
            }
        }
        const float *xa = re + (size_t)i * st, *xb = im + (size_t)i * st;
        for (int g = 0; g < nv; g += 4)
            vstore(s + g, vload(s + g) + (vload(xa + g) * vload(ta + g) + vload(xb + g) * vload(tb + g)));
    }
    memcpy(out, s, sizeof(float) * (size_t)n);
}
