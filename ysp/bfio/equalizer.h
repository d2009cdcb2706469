#ifndef YSP_BFIO_EQUALIZER_H
#define YSP_BFIO_EQUALIZER_H
#include "ysp/core/cfg_file.h"

/* Graphic equalizer: one second-order band-pass per band, the weighted band
 * outputs added to the input, optionally a second pass through the bank. */

typedef struct {
    int nbands;
    float *rate;  /* centre frequencies, Hz */
    float *value; /* gains, dB */
    float octave;
    float sfreq;
    unsigned int extra_filter : 1;
} ysp_equalizer_cfg_t;

int ysp_equalizer_cfg_init(ysp_equalizer_cfg_t *cfg);
int ysp_equalizer_cfg_clean(ysp_equalizer_cfg_t *cfg);
int ysp_equalizer_cfg_update_local(ysp_equalizer_cfg_t *cfg, ysp_local_cfg_t *section);
/* Drops the bands of exactly 0 dB. */
int ysp_equalizer_cfg_update(ysp_equalizer_cfg_t *cfg);

typedef struct {
    float gain;
    float beta;
    float alpha;
    float gamma;
    float x[3];
    float y[3];
    float x2[3];
    float y2[3];
} ysp_equalizer_band_t;

typedef struct {
    ysp_equalizer_cfg_t *cfg; /* not owned */
    ysp_equalizer_band_t *bands;
    float dither[256];
    float preamp;
    float sfreq;
    int di;
    int cur;
    int prev;
    int prev2;
} ysp_equalizer_t;

ysp_equalizer_t *ysp_equalizer_new(ysp_equalizer_cfg_t *cfg);
int ysp_equalizer_delete(ysp_equalizer_t *eq);
int ysp_equalizer_reset(ysp_equalizer_t *eq);
int ysp_equalizer_calc_coeffs(ysp_equalizer_t *eq, const float *rate);
int ysp_equalizer_feed_float(ysp_equalizer_t *eq, float *samples, int n);

#endif
