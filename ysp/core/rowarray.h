#ifndef YSP_CORE_ROWARRAY_H
#define YSP_CORE_ROWARRAY_H
#include "ysp/core/complex.h"

/* Row-pointer arrays: every pointer array and every innermost row is its own
 * zero-filled allocation, so a row can be passed on as a plain vector and rows
 * can be exchanged by swapping pointers. The dimensions are not stored; the
 * owner passes them again. Loops over a dimension <= 0 do nothing.
 * A constructor refuses a negative dimension and returns null when an
 * allocation fails, after freeing what it had built. */

float **ysp_float_new_p2(int rows, int cols);
void ysp_float_zero_p2(float **p, int rows, int cols);
void ysp_float_delete_p2(float **p, int rows);
float ***ysp_float_new_p3(int d1, int d2, int d3);
void ysp_float_delete_p3(float ***p, int d1, int d2);

ysp_complex_t **ysp_complex_new_p2(int rows, int cols);
void ysp_complex_zero_p2(ysp_complex_t **p, int rows, int cols);
/* dst and src must not share rows. */
void ysp_complex_cpy_p2(ysp_complex_t **dst, ysp_complex_t **src, int rows, int cols);
void ysp_complex_delete_p2(ysp_complex_t **p, int rows);
ysp_complex_t ***ysp_complex_new_p3(int d1, int d2, int d3);
void ysp_complex_zero_p3(ysp_complex_t ***p, int d1, int d2, int d3);
void ysp_complex_delete_p3(ysp_complex_t ***p, int d1, int d2);

#endif
