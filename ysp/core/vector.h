#ifndef YSP_CORE_VECTOR_H
#define YSP_CORE_VECTOR_H

/* Length-prefixed float vector: word 0 holds the count n as an int, the values
 * are addressed 1..n. Freed with free(). */
float *ysp_vector_new(int n);

static inline int ysp_vector_size(const float *v)
{
    return *(const int *)v;
}

#endif
