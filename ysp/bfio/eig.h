#ifndef YSP_BFIO_EIG_H
#define YSP_BFIO_EIG_H
#include "ysp/core/complex.h"

/* Eigen-decomposition of small complex matrices of one fixed order n, solved
 * in double precision by LAPACK's general (non-Hermitian) routine with right
 * eigenvectors only. Matrices in and out are n x n ysp_complex_t row after
 * row, the per-bin covariance layout; A is only read. The eigenvectors are
 * LAPACK's: unit Euclidean norm, largest component real.
 *
 * The process calls return LAPACK's status rather than 0 / -1: 0 on success,
 * negative for an illegal argument (-4 when A holds a NaN or an infinity,
 * which is checked here first), positive when the iteration did not converge.
 * On a non-zero status the outputs are left untouched. No call after creation
 * allocates. One solver serves one thread. */

/* Layout-compatible with LAPACK's double complex. */
typedef struct {
    double a;
    double b;
} ysp_eig_complex_t;

typedef struct {
    ysp_eig_complex_t *a;    /* n x n, column after column; overwritten by the solver */
    double *rwork;           /* 2n */
    ysp_eig_complex_t *work; /* lwork, a separate allocation */
    ysp_eig_complex_t *w;    /* n eigenvalues of the last call, in the solver's order */
    ysp_eig_complex_t *vr;   /* n x n, column j the eigenvector of w[j] */
    int n;
    int lda;
    int ldvl;
    int ldvr;
    int lwork;
    char jobvl; /* 'N' */
    char jobvr; /* 'V' */
    int *idx;   /* n: the sort's index table */
    /* Work space of the Hermitian solver, sized once by its own query. */
    ysp_eig_complex_t *hwork;
    double *hrwork;
    int *hiwork; /* hliwork values, then 2 n support indices */
    int hlwork;
    int hlrwork;
    int hliwork;
    ysp_eig_complex_t *iter; /* 4 n x n + 2 n: the iteration's matrices and vectors */
} ysp_eig_t;

/* Null with a diagnostic for n < 1 or an order too large to allocate, or when
 * the workspace query fails. */
ysp_eig_t *ysp_eig_new(int n);
int ysp_eig_delete(ysp_eig_t *eig);
/* v (n values): the eigenvector of the eigenvalue with the largest real part
 * (compared in single precision; the lowest index wins a tie). */
int ysp_eig_process_maxfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *v);
/* As ysp_eig_process_maxfv for a Hermitian A, of which only the upper
 * triangle with the diagonal's real parts is read, and several times
 * cheaper: Rayleigh-quotient iteration, accepted only once converged and
 * shown to be the top pair, else LAPACK's Hermitian solver for that pair.
 * The vector gets the general solver's normalisation (unit norm, the first
 * component of largest modulus real and positive); only among tied largest
 * eigenvalues may it pick another vector of their space. a, w and vr are
 * not kept. */
int ysp_eig_process_hmaxfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *v);
/* The same, the iteration starting from guess (n values, e.g. the vector of
 * the previous frame) when not null: fewer steps when A has moved little,
 * the same pair within rounding, and a cold start when the guess fails. */
int ysp_eig_process_hmaxfv_near(ysp_eig_t *eig, const ysp_complex_t *A, const ysp_complex_t *guess,
                                ysp_complex_t *v);
/* As ysp_eig_process_maxfv for M = Rn^-1 Rs as the caller solved it, with
 * Rn and Rs Hermitian (upper triangles read): the same iteration on M, its
 * top pair confirmed on the pencil (Rs, Rn); else the general solver on M. */
int ysp_eig_process_gmaxfv(ysp_eig_t *eig, const ysp_complex_t *M, const ysp_complex_t *Rn,
                           const ysp_complex_t *Rs, ysp_complex_t *v);
/* lambda[r] and row r of V: the eigen-pairs by real part, largest first;
 * equal values keep the solver's order. The imaginary parts are dropped. */
int ysp_eig_process_fv2(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V, float *lambda);
/* As ysp_eig_process_fv2 for a Hermitian A (upper triangle with the
 * diagonal's real parts read), from LAPACK's Hermitian solver: the rows of V
 * are orthonormal also within a repeated eigenvalue, where the general
 * solver's vectors may be nearly dependent. */
int ysp_eig_process_hfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V, float *lambda);
/* Column j of V: the eigenvector of w[j], unsorted. */
int ysp_eig_process2_matlab(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V);

#endif
