#ifndef YSP_CORE_COMPLEX_H
#define YSP_CORE_COMPLEX_H

/* One complex value. Arrays of them are interleaved (re, im, re, im, ...) and
 * other code reads them as plain float pairs, so no field may be added. */
typedef struct {
    float a; /* real */
    float b; /* imaginary */
} ysp_complex_t;

#endif
