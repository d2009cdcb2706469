/*
 * Declares double-precision complex LAPACK routines for linear systems, LU factors, inverses and
 * eigenvalues, with C linkage so that the names match the Fortran symbols. They work in place on
 * the caller's arrays, so a test that needs its matrix afterwards, or runs a routine repeatedly,
 * must keep a copy.
 */
#ifndef TESTS_SUPPORT_LAPACK_H
#define TESTS_SUPPORT_LAPACK_H

/* The LAPACK routines the complex solvers are held against and timed beside
 * (Fortran calling convention: everything by pointer, column-major). */

#include <stddef.h>

#include <complex>

extern "C" {
/* On success a holds the LU factors and b the solution. */
void zgesv_(const int *n, const int *nrhs, std::complex<double> *a, const int *lda, int *ipiv,
            std::complex<double> *b, const int *ldb, int *info);
void zgetrf_(const int *m, const int *n, std::complex<double> *a, const int *lda, int *ipiv, int *info);
/* Needs a and ipiv just as zgetrf_ left them, and a factorisation that ended with info 0. */
void zgetri_(const int *n, std::complex<double> *a, const int *lda, const int *ipiv,
             std::complex<double> *work, const int *lwork, int *info);
/* Routines with character arguments take gfortran's hidden lengths last, one
 * per character argument (pass 1). */
void zposv_(const char *uplo, const int *n, const int *nrhs, std::complex<double> *a, const int *lda,
            std::complex<double> *b, const int *ldb, int *info, size_t uplo_len);
void zheev_(const char *jobz, const char *uplo, const int *n, std::complex<double> *a, const int *lda,
            double *w, std::complex<double> *work, const int *lwork, double *rwork, int *info,
            size_t jobz_len, size_t uplo_len);
/* The eigenvalues in w are complex here, unlike the real w of the Hermitian routines. */
void zgeev_(const char *jobvl, const char *jobvr, const int *n, std::complex<double> *a, const int *lda,
            std::complex<double> *w, std::complex<double> *vl, const int *ldvl, std::complex<double> *vr,
            const int *ldvr, std::complex<double> *work, const int *lwork, double *rwork, int *info,
            size_t jobvl_len, size_t jobvr_len);
/* Overwrites b as well as a: b ends up holding its Cholesky factor. */
void zhegv_(const int *itype, const char *jobz, const char *uplo, const int *n, std::complex<double> *a,
            const int *lda, std::complex<double> *b, const int *ldb, double *w, std::complex<double> *work,
            const int *lwork, double *rwork, int *info, size_t jobz_len, size_t uplo_len);
}

#endif
