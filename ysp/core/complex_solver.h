#ifndef YSP_CORE_COMPLEX_SOLVER_H
#define YSP_CORE_COMPLEX_SOLVER_H
#include "ysp/core/complex.h"

/* Small dense complex systems, one per frequency bin: Gauss-Jordan elimination
 * with partial pivoting, carried out in double precision on float data.
 *
 * Matrices are flat and row-major: (r, c) is entry r*n + c. work is the
 * caller's scratch of n rows of w complex doubles (re, im pairs), w = 2n for
 * the inverse and p2, w = n + 1 for p1; its contents on entry do not matter and
 * on return it holds the reduced matrix. Outputs must not overlap the inputs
 * or work. Every function returns 0, or -1 when a pivot column is all zero
 * (output untouched); n < 1 returns 0 and writes nothing. */

/* out = a^-1. With flag != 0 only the upper triangle is computed and the lower
 * one is its conjugate mirror; then an element that overflows to infinity in
 * single precision stops the call with -1, leaving what was written so far. */
int ysp_complex_invx4(const ysp_complex_t *a, double *work, int n, ysp_complex_t *out, int flag);
/* x = a^-1 b for one right-hand side b of n values. */
int ysp_complex_guass_elimination_p1(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                                     ysp_complex_t *x);
/* x = a^-1 b for one right-hand side, as ysp_complex_guass_elimination_p1
 * (same work size), through a Cholesky factorisation in double when a is
 * Hermitian (both triangles exact conjugates, real diagonal) and every
 * pivot is positive: about a sixth of the operations. Any other a takes the
 * Gauss-Jordan path, with its result and status. */
int ysp_complex_cholesky_p1(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                            ysp_complex_t *x);
/* The same for an n x n right-hand side, as ysp_complex_guass_elimination_p2. */
int ysp_complex_cholesky_p2(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                            ysp_complex_t *x);
/* x = a^-1 b for an n x n right-hand side b. */
int ysp_complex_guass_elimination_p2(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                                     ysp_complex_t *x);

/* Principal square root of a + ib (real part >= 0). */
ysp_complex_t ysp_complex_sqrf(float a, float b);

#endif
