#ifndef YSP_BFIO_KALMAN_H
#define YSP_BFIO_KALMAN_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"

/* Frequency-domain Kalman echo canceller on time samples. Each feed takes
 * one hop (L = wins/2) of every microphone and of one loudspeaker reference
 * and leaves one echo-cancelled hop per microphone in out. The echo path of
 * a microphone is T blocks of per-bin weights over the current and past
 * reference spectra (overlap-save partitioned convolution): B linear blocks,
 * then, with use_nonlinear, B_n[j] blocks for each power x^(j+2) of the
 * reference frame. A B_n entry of 0 keeps that power out of the model.
 *
 * Spectra are unscaled (ysp_drft_fft23), so update_thresh and echo_thresh
 * compare mean bin magnitudes of a frame of wins samples, not per-sample
 * levels.
 *
 * For long runs: a bin the reference leaves at exactly 0 in every block
 * does not adapt, and each bin keeps process noise of at least
 * phi_delta_init / 100 in some block. After a fault (a muted microphone, a
 * tone, DC) P sits at its floor where echo returns; a bin whose error stays
 * coherent with the newest reference block (coherence above 0.5, smoothed
 * over about 5 hops) gets P of at least the power of the weight error that
 * shows (|S_ex / S_xx|^2, at most P_init), so it re-adapts like a fresh
 * canceller, while double talk (error not coherent with the reference) and
 * a converged filter leave P alone. */

typedef struct {
    int channel; /* at least nmicchannel + nspchannel after the update */
    int nmicchannel;
    int nspchannel;
    int rate;
    int wins; /* frame and transform length: even, and a size the transform takes */
    int nbin; /* wins/2 + 1, set by the update */
    int B;    /* linear blocks */
    int L;    /* hop, wins/2, set by the update */
    float A;  /* state transition; only A^2 is used */
    float P_init;
    float alpha; /* error-power smoothing while the reference is quiet */
    float beta;  /* process-noise smoothing */
    float update_thresh;
    float clip_thresh; /* floor of P */
    float phi_delta_init;
    float phi_ss_init;
    float echo_thresh; /* above it the error power is smoothed by 0.75 + alpha/4 */
    int *B_n;          /* owned; blocks per power term, x^2 first */
    int nB_n;
    int T; /* B + sum of B_n with use_nonlinear, else B */
    unsigned char use_sec_iter : 1;
    unsigned char use_res : 1;
    unsigned char use_nonlinear : 1;
} ysp_kalman_cfg_t;

typedef struct {
    ysp_kalman_cfg_t *cfg; /* not owned */
    ysp_drft_t *fft;       /* PFFFT kind, wins points */
    float *ref;            /* wins: the last two reference hops, oldest first */
    float **yhat;          /* nmic x L: echo estimate of the last hop */
    float **out;           /* nmic x L: the result of the last feed */
    float **P;             /* T x nbin: state error variance */
    float *phi_ss;         /* nbin: smoothed error power */
    float **phi_delta;     /* T x nbin: process-noise power */
    float **mu;            /* T x nbin: step of the last adaptation */
    float *level_ring;     /* B: mean reference magnitude of the last B hops */
    ysp_complex_t **X;     /* T x nbin: reference history, newest block of each section first */
    ysp_complex_t **G;     /* T x nbin: Kalman gain mu conj(X) */
    ysp_complex_t **W;     /* nmic x (T * nbin): echo-path weights, block t at t * nbin */
    ysp_complex_t **E;     /* nmic x nbin: a-priori error spectra */
    ysp_complex_t *spec;   /* T * nbin scratch */
    float *power;          /* T * nbin scratch: |X|^2 of the adapting call */
    float *frame;          /* wins scratch */
    int ring_index;
    /* Re-inflation: the error of a microphone that stays coherent with the
     * reference is echo the weights miss, so P of that bin goes back up
     * (see kalman.cpp). */
    ysp_complex_t **Sex; /* nmic x nbin: smoothed E conj(X) of the newest block */
    float **See;         /* nmic x nbin: smoothed |E|^2 */
    float *Sxx;          /* nbin: smoothed |X|^2 of the newest block */
} ysp_kalman_t;

int ysp_kalman_cfg_init(ysp_kalman_cfg_t *cfg);
/* Accepts a zero-filled record. */
int ysp_kalman_cfg_clean(ysp_kalman_cfg_t *cfg);
/* Reads the keys of a section (and its ancestors). -1 when use_nonlinear is
 * set and B_n is missing or holds a negative entry; what was read before
 * stays. */
int ysp_kalman_cfg_update_local(ysp_kalman_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives L, nbin, T and channel; -1 for sizes the canceller cannot run:
 * nmicchannel < 1, B < 1, wins odd or not a transform size, negative B_n. */
int ysp_kalman_cfg_update(ysp_kalman_cfg_t *cfg);

/* Null for a configuration the update would refuse or whose derived sizes
 * disagree with wins, B and B_n. */
ysp_kalman_t *ysp_kalman_new(ysp_kalman_cfg_t *cfg);
int ysp_kalman_delete(ysp_kalman_t *kalman);
int ysp_kalman_reset(ysp_kalman_t *kalman);
/* mic[m] and ref hold L samples; afterwards out[m] holds the result. */
int ysp_kalman_feed(ysp_kalman_t *kalman, float **mic, const float *ref);

#endif
