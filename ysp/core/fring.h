#ifndef YSP_CORE_FRING_H
#define YSP_CORE_FRING_H

/* Float ring: a ring of capacity c keeps the c - 1 most recent values. */
typedef struct {
    float *items;
    int start; /* oldest held value */
    int used;
    int capacity;
} ysp_fring_t;

ysp_fring_t *ysp_fring_new(int capacity);
int ysp_fring_delete(ysp_fring_t *ring);
int ysp_fring_reset(ysp_fring_t *ring);
int ysp_fring_push2(ysp_fring_t *ring, float value);
float ysp_fring_max(ysp_fring_t *ring);

#endif
