#ifndef YSP_BFIO_RLS_H
#define YSP_BFIO_RLS_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Per-bin complex RLS echo filter: predicts each output channel's microphone
 * value from the last L frames of the N reference values of the same bin.
 * One regressor, inverse correlation matrix and gain serve every channel;
 * each channel has its own weight row. The owner embeds one filter per bin,
 * all sharing one configuration, writes N and channel into the
 * configuration before its update, and reads residual and echo after a
 * feed3 with the flag set.
 *
 * Modes: a per-frame weight for an Lp-norm cost taken from the smoothed
 * prediction error (use_wx) or from the early, non-late microphone power
 * (use_admm); diagonal loading of P; a forgetting factor adapted between
 * min_lemma and max_lemma; an ADMM pull of the prediction towards a value
 * bounded by the microphone magnitude and a late-reverberation estimate. */

/* Complex double: the weights and P need more than float to stay Hermitian
 * and positive over long runs with lambda close to 1. */
typedef struct {
    double a;
    double b;
} ysp_rls_complex_t;

typedef struct {
    int L;             /* frames of reference history */
    int N;             /* reference values per frame (owner) */
    int taps;          /* L * N */
    int channel;       /* output channels (owner) */
    float lemma;       /* forgetting factor after reset */
    float sigma;       /* floor in the frame weight and the ADMM projection */
    float p;           /* norm exponent; the weight is raised to p/2 - 1 */
    float w_alpha;     /* weight of the new value in the smoothers */
    int Td;            /* ms */
    int T60;           /* ms */
    int delay;         /* Td in hops */
    float decay;       /* energy decay exponent per Td */
    int rate;          /* Hz */
    int step;          /* hop in samples */
    int iters;         /* ADMM iterations */
    float px;          /* ADMM penalty */
    float Q_eye;       /* diagonal loading of P */
    float Q_eye_alpha; /* times the regressor energy, added to the loading; -1 = off */
    float min_lemma;
    float max_lemma;
    unsigned char use_wx : 1;
    unsigned char use_admm : 1;
    unsigned char use_zvar : 1;
    /* Largest diagonal of P, a multiple of its initial identity: the
     * directions a narrow-band or silent reference leaves unexcited grow by
     * 1/lambda every frame and would overflow. Rows and columns over it are
     * scaled down together, so P stays Hermitian and positive. */
    float max_P;
} ysp_rls_cfg_t;

typedef struct {
    ysp_rls_cfg_t *cfg;
    ysp_complex_t *x;      /* taps; frame t at t*N .. t*N+N-1, frame 0 newest */
    ysp_rls_complex_t *W;  /* channel x taps */
    ysp_rls_complex_t *P;  /* taps x taps, Hermitian */
    ysp_rls_complex_t *g;  /* conjugate of the gain vector */
    ysp_rls_complex_t *pi; /* P x */
    ysp_complex_t *wx;     /* smoothed error; use_wx only */
    /* use_admm without use_wx only */
    float *power;
    float *early;
    float *late;
    float *bound;
    float **history; /* delay + 1 rows of channel smoothed powers, row 0 oldest */
    float *var;
    ysp_complex_t *yhat;
    ysp_complex_t *u;
    ysp_complex_t *z;
    float count; /* adapted frames since reset */
    ysp_complex_t *residual;
    ysp_complex_t *echo;
    float lambda; /* forgetting factor of the next adaptation */
    int restarts; /* resets forced by a state that was no longer finite */
} ysp_rls_t;

int ysp_rls_cfg_init(ysp_rls_cfg_t *cfg);
int ysp_rls_cfg_clean(ysp_rls_cfg_t *cfg);
/* Reads the keys named like the fields (not taps, delay, decay). */
int ysp_rls_cfg_update_local(ysp_rls_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives taps, delay and decay. -1 with a diagnostic for sizes and times
 * that would divide by zero or index outside the arrays: L, N, channel,
 * Td or step <= 0, a negative delay, or sizes that overflow; also for
 * max_P <= 0, which would scale P to zero or NaN. */
int ysp_rls_cfg_update(ysp_rls_cfg_t *cfg);

/* Allocates every array and resets; -1 when an allocation fails or the
 * configuration was not (successfully) updated, leaving nothing allocated. */
int ysp_rls_init(ysp_rls_t *rls, ysp_rls_cfg_t *cfg);
/* Leaves the ADMM arrays: the first adapted frames re-seed them. */
void ysp_rls_reset(ysp_rls_t *rls);
/* Accepts a zero-filled record. */
void ysp_rls_clean(ysp_rls_t *rls);
/* d: channel microphone values, xnew: N reference values. Always shifts the
 * regressor; filters and adapts only when flag != 0, else the outputs keep
 * the previous frame's values. */
void ysp_rls_feed3(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *xnew, int flag);
/* One filtering and adaptation step on the regressor x. A step whose echo
 * estimate is not finite (say, after a NaN input) resets the filter and
 * passes d through as the residual; the first such reset is reported. */
void ysp_rls_feed2(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *x);

#endif
