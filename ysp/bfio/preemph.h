#ifndef YSP_BFIO_PREEMPH_H
#define YSP_BFIO_PREEMPH_H

/* Emphasis filters over float blocks, in place; the caller keeps the state. */

/* Second-order DC removal; state is two floats, zero at the start. */
void ysp_preemph_dc(float *samples, float *state, int n);
/* y = x - 0.9 x[-1], x[-1] = mem; returns the last input (mem when n <= 0). */
float ysp_preemph_asis(float *samples, int n, float mem);
/* y = x + 0.9 y[-1], y[-1] = mem; returns the last output (mem when n <= 0). */
float ysp_preemph_asis2(float *samples, int n, float mem);

#endif
