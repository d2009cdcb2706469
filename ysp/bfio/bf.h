#ifndef YSP_BFIO_BF_H
#define YSP_BFIO_BF_H
#include "ysp/bfio/eig.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Per-bin narrowband beamformer: per frequency bin a steering vector from the
 * microphone geometry, the diffuse-noise coherence, its own complete
 * Hermitian noise and speech covariances taken over from the covariance
 * estimator, and one weight per microphone; the output of a bin is w^H x.
 *
 * Covariances use the estimator's layout: nmic x nmic row after row, (i, j)
 * at i*nmic + j. Engines read nmic, nbin and w directly and write mu into the
 * configuration between calls.
 *
 * Calling order: ysp_bf_update_ovec then ysp_bf_init_w at start and after
 * every reset; per frame and bin the take-overs when the estimator reports
 * ready, ysp_bf_update_w, then ysp_bf_output_fft_k. A bin whose solve or
 * normalisation fails keeps its previous weights (or steering vector). */

typedef struct {
    int rate;              /* Hz */
    float speed;           /* m/s */
    int nmic;              /* "mic" positions read; engines may rewrite it afterwards */
    float **mic;           /* nmic_pos rows of (x, y, z) in metres; owned */
    float eye;             /* noise diagonal loading on take-over when > 0 */
    float sd_eye;          /* coherence diagonal loading when != 0 */
    float mu;              /* Wiener and variable-span trade-off, read at every update */
    int qrank;             /* the variable-span rule keeps nmic - qrank eigen-pairs */
    float eig_iter_eps;    /* read, no effect */
    int eig_iter_max_iter; /* read, no effect */
    float post_gramma;     /* read, no effect */
    unsigned int use_mvdr : 1;
    unsigned int use_sdw_mwf : 1;
    unsigned int use_r1_mwf : 1;
    unsigned int use_gev : 1;
    unsigned int use_vs : 1;
    unsigned int use_ncov_eig : 1;  /* noise: trace-scaled principal rank-1 part */
    unsigned int use_scov_evd : 1;  /* speech: the same */
    unsigned int use_eig_ovec : 1;  /* speech take-over steers to its principal eigenvector */
    unsigned int use_norm : 1;      /* Wiener weights x 1/nmic */
    unsigned int use_ovec_norm : 1; /* steering x 1/sqrt(nmic) */
    unsigned int use_post : 1;      /* read, no effect */
    int nmic_pos;                   /* rows of mic: nmic as read, kept when an engine rewrites nmic */
} ysp_bf_cfg_t;

typedef struct {
    ysp_bf_cfg_t *cfg;      /* not owned */
    ysp_complex_t **sdcov;  /* nbin x nmic2: diffuse coherence (zero without positions); survives reset */
    ysp_complex_t **ovec;   /* nbin x nmic: steering vectors */
    ysp_complex_t **w;      /* nbin x nmic: weights */
    ysp_complex_t **scov;   /* nbin x nmic2, only with a weight rule on */
    ysp_complex_t **ncov;   /* nbin x nmic2 */
    ysp_complex_t *tmp_mat; /* nmic2 */
    ysp_complex_t *tmp_vec; /* 2 * nmic2 */
    ysp_complex_t *evec;    /* nmic, with use_ncov_eig, use_scov_evd or use_eig_ovec */
    double *solve_work;     /* 2 * nmic2 complex doubles */
    ysp_complex_t *vs_vec;  /* nmic2, with use_vs */
    float *vs_val;          /* nmic, with use_vs */
    ysp_eig_t *eig;         /* with use_vs, use_gev, use_ncov_eig, use_scov_evd or use_eig_ovec */
    int nmic;
    int nmic2;
    int nbin;
    int wins;
    int ovec_warned; /* steering without positions was reported */
    float *net;      /* nbin: squared limit of |y| over ||x||^2; 0: no rule computed the weights */
} ysp_bf_t;

int ysp_bf_cfg_init(ysp_bf_cfg_t *cfg);
int ysp_bf_cfg_clean(ysp_bf_cfg_t *cfg);
/* Missing keys keep their values; a switch is on only for the value 1. A
 * "mic" section (also in an ancestor) replaces the positions: its arrays of
 * exactly three values in file order, everything else skipped; nmic becomes
 * their count. -1 only when the positions cannot be allocated. */
int ysp_bf_cfg_update_local(ysp_bf_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_bf_cfg_update(ysp_bf_cfg_t *cfg);

/* nbin = wins/2 + 1 bins of cfg->nmic microphones. Null with a diagnostic,
 * nothing left allocated, for wins < 1, a negative or oversized nmic, fewer
 * positions than nmic (none at all is accepted: no coherence then), a zero or
 * non-finite speed, use_vs with qrank outside 0 .. nmic - 1, an eigen-solver
 * that cannot be made, or a failed allocation. Ends reset. */
ysp_bf_t *ysp_bf_new(ysp_bf_cfg_t *cfg, int wins);
int ysp_bf_delete(ysp_bf_t *bf);
/* Zeroes ovec, w, ncov and scov; the coherence stays. */
int ysp_bf_reset(ysp_bf_t *bf);

/* Steering towards azimuth theta and elevation phi in degrees, every bin:
 * e^(+j omega_k tau_m), tau_m the time the wave reaches microphone m before
 * the origin. Without positions ovec stays as it is. */
int ysp_bf_update_ovec(ysp_bf_t *bf, float theta, float phi);
/* Superdirective weights Gamma^-1 d / Re(d^H Gamma^-1 d) of every bin. */
int ysp_bf_init_w(ysp_bf_t *bf);
/* Take over bin k of the estimator's covariance array: cov[k] is first made
 * Hermitian in place (real diagonal, lower triangle mirrored). The per-bin
 * operations return -1 with a diagnostic for a bin out of range, or for an
 * eigen option or rule switched on after creation (its arrays are missing). */
int ysp_bf_update_ncov(ysp_bf_t *bf, ysp_complex_t **cov, int k);
int ysp_bf_update_scov(ysp_bf_t *bf, ysp_complex_t **cov, int k);
/* Recomputes w[k] by the first rule on: MVDR, SDW-MWF, R1-MWF, GEV, VS. */
int ysp_bf_update_w(ysp_bf_t *bf, int k);
int ysp_bf_update_sdw_mwf_w(ysp_bf_t *bf, int k);
int ysp_bf_update_r1_mwf_w(ysp_bf_t *bf, int k);
int ysp_bf_update_vs_w(ysp_bf_t *bf, int k);
/* *y = sum conj(w[k][i]) x[i]; 0 when nmic <= 0 or the sum is not finite.
 * A net for weights a rule computed (none for the start's; a caller who
 * writes w[k] clears net[k]):
 * where |y| passes twice the rule's level on one plane wave (||x|| / ||d||
 * for MVDR, ||x|| for the others, ||x|| / nmic for Wiener weights with
 * use_norm), a fault of the weights, y is scaled down to it. */
int ysp_bf_output_fft_k(ysp_bf_t *bf, const ysp_complex_t *x, ysp_complex_t *y, int k);

/* Bessel J0 by rational approximations, absolute error below 1e-8. */
double ysp_bf_bessel_j0(double x);

#endif
