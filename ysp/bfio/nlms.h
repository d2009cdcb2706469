#ifndef YSP_BFIO_NLMS_H
#define YSP_BFIO_NLMS_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Per-bin complex proportionate NLMS echo filter, called like the RLS
 * filter: each output channel's microphone value is predicted from the last
 * M frames of the N reference values of the bin. The step follows the
 * smoothed coherence between echo estimate and residual, is normalised by
 * the smoothed reference power and spread over the taps in proportion to
 * their weights. use_en_step scales it by how little of the microphone
 * power the estimate already explains; use_sec_iter returns the outputs of
 * the adapted weights. Single precision throughout. */

typedef struct {
    int channel;     /* output channels (owner) */
    int M;           /* frames in the regressor and of the start-up phase */
    int N;           /* reference values per frame (owner) */
    int taps;        /* M * N, set by the update */
    float coh_alpha; /* weight of the new value in the coherence smoothers */
    float x_alpha;   /* weight of the new value in the reference power */
    float max_u;
    float min_u;      /* also the step during start-up */
    float leak_scale; /* stored only */
    float orth_m;     /* per-tap factor: centre and half-width */
    float orth_s;
    float orth2_m; /* per-frame factor: centre and half-width */
    float orth2_s;
    float power_l_scale; /* step cap relative to the largest step; <= 0 off */
    int use_en_step;
    int use_sec_iter;
} ysp_nlms_cfg_t;

typedef struct {
    ysp_nlms_cfg_t *cfg;
    ysp_complex_t *x;        /* taps; frame t at t*N .. t*N+N-1, frame 0 newest */
    ysp_complex_t *W;        /* channel x taps */
    float *g;                /* taps, proportionate gains (scratch) */
    float Px;                /* smoothed reference power */
    float step_max;          /* largest step since reset, -1 before the first */
    float count;             /* feed3 calls since reset, up to 20000 */
    ysp_complex_t *residual; /* channel */
    ysp_complex_t *echo;     /* channel */
    float *Ree;              /* channel: residual power */
    float *Ryy;              /* channel: echo estimate power */
    ysp_complex_t *Rye;      /* channel: echo estimate times conj(residual) */
    float *o;                /* taps, per-tap step factors (scratch) */
} ysp_nlms_t;

int ysp_nlms_cfg_init(ysp_nlms_cfg_t *cfg);
int ysp_nlms_cfg_clean(ysp_nlms_cfg_t *cfg);
/* Reads the keys named like the fields (not N, which the owner sets, nor
 * taps). */
int ysp_nlms_cfg_update_local(ysp_nlms_cfg_t *cfg, ysp_local_cfg_t *section);
/* taps = M * N; -1 with a diagnostic when M, N or channel is <= 0 or the
 * sizes overflow. */
int ysp_nlms_cfg_update(ysp_nlms_cfg_t *cfg);

/* Allocates every array and resets; -1 when an allocation fails or the sizes
 * are not positive, leaving nothing allocated. */
int ysp_nlms_init(ysp_nlms_t *nlms, ysp_nlms_cfg_t *cfg);
void ysp_nlms_reset(ysp_nlms_t *nlms);
/* Accepts a zero-filled record. */
void ysp_nlms_clean(ysp_nlms_t *nlms);
/* d: channel microphone values, xnew: N reference values. Count, regressor
 * and reference power advance on every call; the filter adapts and the
 * outputs change only when flag != 0. */
void ysp_nlms_feed3(ysp_nlms_t *nlms, const ysp_complex_t *d, const ysp_complex_t *xnew, int flag);
/* The step of one output channel: its microphone value, weight row,
 * outputs and statistics. */
void ysp_nlms_feed2(ysp_nlms_t *nlms, const ysp_complex_t *d, ysp_complex_t *W, ysp_complex_t *residual,
                    float *Ree, float *Ryy, ysp_complex_t *Rye, ysp_complex_t *echo);

#endif
