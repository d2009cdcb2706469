#ifndef TESTS_SUPPORT_LAPACK_H
#define TESTS_SUPPORT_LAPACK_H

/* The LAPACK routines the complex solvers are held against and timed beside
 * (Fortran calling convention: everything by pointer, column-major). */

#include <complex>

extern "C" {
void zgesv_(const int *n, const int *nrhs, std::complex<double> *a, const int *lda, int *ipiv,
            std::complex<double> *b, const int *ldb, int *info);
void zgetrf_(const int *m, const int *n, std::complex<double> *a, const int *lda, int *ipiv, int *info);
void zgetri_(const int *n, std::complex<double> *a, const int *lda, const int *ipiv,
             std::complex<double> *work, const int *lwork, int *info);
}

#endif
