#ifndef YSP_BFIO_GAIN_CONTROLLER_H
#define YSP_BFIO_GAIN_CONTROLLER_H
#include <stdint.h>

#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"

/* Spectral automatic gain control of one mono stream, once per frame on a
 * half spectrum. A scalar Kalman filter tracks the power gain G that brings
 * the smoothed frame energy S to the target T; G is clamped in dB and its
 * square root scales the whole spectrum in place. With an output buffer the
 * spectrum also becomes one hop of samples (inverse FFT, overlap-add, no
 * window) passed through a peak limiter.
 *
 * Target adaptation collects the energies of voiced frames (lined up with a
 * late speech probability through a short delay line) in a ring, and on each
 * completed ring moves T to the clip level whose clipped mean matches
 * ref_mean. The voice-level freeze holds G in frames much quieter than the
 * tracked speech level. Mode 1 gathers frame energies instead (into the
 * file "galis" and a buffer); leaving it derives ref_target and ref_mean
 * from them and restarts the tracker.
 *
 * Frame energy e = (|X0|^2 + 2 sum_{k>0} |Xk|^2) / n, n = 2 hop_size. */

typedef struct {
    float update_thresh; /* e at or below it leaves G as it is */
    float alpha;         /* smoothing of P and R */
    float beta;          /* weight of the new e in S */
    float pworg;         /* initial gain variance */
    float pvorg;         /* initial measurement-noise variance */
    float max_gain_db;   /* "Maximun_Gain", read every frame */
    float max_atten_db;  /* "Maximun_Atten", copied at creation */
    int hop_size;        /* at least 16; 2 hop_size must be a transform size */
    int sample_rate;
    int static_size; /* ring length, at least 1 */
    float pvad_threshold;
    float low_energy_threshold;
    float high_energy_threshold;
    int vad_delay; /* ms at 16 kHz; delay line of vad_delay / (hop_size / 16) >= 1 frames */
    int vad_init_frame;
    int voice_init_cnt;
    int voice_frame; /* at least 1 with use_voice_prob */
    float voice_precent;
    float voice_alpha;
    float voice_alpha2;
    float voice_prob;
    float voice_thresh;
    unsigned char use_evad : 1; /* accepted, no effect */
    unsigned char use_update_gali : 1;
    unsigned char use_voice_prob : 1;
} jrn_ahs_gain_controller_cfg_t;

typedef struct {
    float attack;
    float release;
    float spare; /* 0.01, part of the record; nothing reads it */
    float threshold;
    float target;
    float envelope;
    float gain;
} jrn_ahs_limiter_t;

#define JRN_GC_NEDGES 300
#define JRN_GC_NBINS (JRN_GC_NEDGES - 1)

typedef struct {
    jrn_ahs_gain_controller_cfg_t *cfg; /* not owned */
    float alpha;
    float update_thresh;
    float noise_var; /* P */
    float gain_var;  /* V */
    float gain;      /* G, a power gain */
    float target;    /* T; owners may overwrite it after creation */
    float drift;     /* R */
    float level;     /* S */
    float beta;
    float *delay; /* delay_len energies, oldest first */
    float *ring;  /* ring_len voiced energies */
    float *edges; /* JRN_GC_NEDGES histogram edges */
    float *cdf;   /* JRN_GC_NBINS each from here on */
    float *pdf;
    int *counts;
    float *low_moment;   /* [k] = sum_{i<k} pdf[i] edge[i] */
    float *upper_weight; /* [k] = sum_{i>=k} pdf[i] */
    float *clipped_mean; /* [k] = low_moment[k] + edge[k] upper_weight[k] */
    int *bin_index;      /* ring_len: histogram scratch */
    int delay_len;
    int64_t stored; /* energies ever written to the ring */
    int ring_len;
    int nedges;
    jrn_ahs_limiter_t limiter;
    ysp_drft_t *fft; /* PFFFT kind, n points */
    int n;
    int frame_rate;
    int64_t frames; /* calls in mode 0 */
    float *frame;   /* n, 16-byte aligned */
    float *overlap; /* hop_size */
    float min_gain_db;
    ysp_strbuf_t *energies; /* floats gathered in mode 1 */
    float ref_target;
    float ref_mean;
    int mode;
    float *voice_values; /* voice_frame, only with use_voice_prob */
    int voice_count;
    float voice_level;
    int voice_updates;
} jrn_gain_controller_t;

int jrn_ahs_gain_controller_cfg_init(jrn_ahs_gain_controller_cfg_t *cfg);
int jrn_ahs_gain_controller_cfg_clean(jrn_ahs_gain_controller_cfg_t *cfg);
int jrn_ahs_gain_controller_cfg_update_local(jrn_ahs_gain_controller_cfg_t *cfg, ysp_local_cfg_t *section);
/* -1 for settings the controller cannot run: hop_size < 16, a delay line
 * shorter than one frame, static_size < 1, voice_frame < 1 with
 * use_voice_prob, or 2 hop_size not a transform size. */
int jrn_ahs_gain_controller_cfg_update(jrn_ahs_gain_controller_cfg_t *cfg);

/* Null for settings the update refuses, or when allocation fails. */
jrn_gain_controller_t *jrn_gain_controller_new(jrn_ahs_gain_controller_cfg_t *cfg);
void jrn_gain_controller_delete(jrn_gain_controller_t *gc);
/* Forgets the voice level only; the gain tracker and the rest stay. */
void jrn_gain_controller_reset(jrn_gain_controller_t *gc);
/* Mode 1 gathers; any other mode controls, first deriving the reference
 * target and mean from what was gathered (if anything). -1 when the
 * histogram's scratch cannot be allocated; the mode is set regardless. */
int jrn_gain_controller_set_mode(jrn_gain_controller_t *gc, int mode);
/* X holds nbin bins, changed in place in mode 0; out is null or hop_size
 * samples, and then nbin must be hop_size + 1. prob is the frame's speech
 * probability. -1, with nothing changed, for nbin < 1 or an output buffer
 * with the wrong nbin. */
int jrn_gain_controller_run(jrn_gain_controller_t *gc, ysp_complex_t *X, int nbin, float *out, float prob);

/* Limits samples in place; exposed for its tests. */
void jrn_ahs_limiter_process(jrn_ahs_limiter_t *limiter, float *samples, int count);

#endif
