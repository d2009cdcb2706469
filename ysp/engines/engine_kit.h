#ifndef YSP_ENGINES_ENGINE_KIT_H
#define YSP_ENGINES_ENGINE_KIT_H
#include <math.h>
#include <pthread.h>
#include <stdint.h>

#include "ysp/core/cfg_file.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/complex.h"
#include "ysp/core/debug.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"
#include "ysp/core/stats.h"
#include "ysp/core/strbuf.h"

/* What every engine shares: setting readers beside cfg_value.h, Hz-to-bin
 * conversions, the level tables of the voice engines, creation checks, the
 * 16-bit output conversion, the comfort-noise generator, the level report,
 * the input split into per-channel queues and the localiser slot. Internal
 * to the engines layer. */

/* ---- settings ---- */

/* use_cnon takes the lowest bit of its number: odd is on. Returns the new
 * state, or current when the key is missing. */
static inline int ysp_engine_cfg_odd(ysp_local_cfg_t *section, const char *key, int current)
{
    const char *s = ysp_cfg_value(section, key);
    return s ? (ysp_cfg_atoi(s) & 1) : current;
}

/* The section's list items of exactly width values, in file order, read
 * as numbers into rows of width floats (*rows, freed with free()); other
 * items (scalars, sub-sections, lists of another length) are skipped and
 * ancestors are not searched. The parser keeps one item per key, so a key
 * written twice gives one row, its later value. 0 with *rows null and
 * *nrows 0 when there are none; -1 when memory is short. */
int ysp_engine_cfg_rows(const ysp_local_cfg_t *section, int width, float **rows, int *nrows);

/* A model named in a pack's configuration: the pack item of that name
 * (exact, else normalised) gives the pack file's path and the item's
 * absolute offset for the model loaders' _new_bin3. Null with a diagnostic
 * when the item is missing or the loader holds no pack. */
template <class T>
T *ysp_engine_pack_model(ysp_source_loader_t *loader, const char *name, T *(*new_bin3)(const char *, int))
{
    ysp_rbin2_t *pack = loader ? (ysp_rbin2_t *)loader->hook : nullptr;
    ysp_rbin2_item_t *item = pack && name ? ysp_rbin2_get(pack, name, (int)strlen(name)) : nullptr;
    if (!item) {
        ysp_debug("model %s not in the pack\n", name ? name : "(none)");
        return nullptr;
    }
    T *cfg = new_bin3(pack->path, item->offset);
    if (!cfg)
        ysp_debug("model %s does not load\n", name);
    return cfg;
}

/* ---- Hz to bins ----
 * Frequencies are float settings; the products run in double and are
 * truncated toward zero. */

/* Truncation toward zero; values past the int range (an absurd setting)
 * saturate and NaN gives 0 instead of being undefined. */
static inline int ysp_engine_trunc(double v)
{
    if (v != v)
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (-2147483647 - 1);
    return (int)v;
}

/* int(hz * wins * (1 / rate)). */
static inline int ysp_engine_hz_bin(float hz, int wins, int rate)
{
    return ysp_engine_trunc((double)hz * wins * (1.0 / rate));
}

/* The position of hz in bins, hz * wins / rate, and the order where the
 * division comes first, hz / rate * wins. */
static inline double ysp_engine_hz_pos(float hz, int wins, int rate)
{
    return (double)hz * wins / rate;
}
static inline double ysp_engine_hz_pos2(float hz, int wins, int rate)
{
    return (double)hz / rate * wins;
}

/* A band's first bin: at least 1. */
static inline int ysp_engine_bin_first(double pos)
{
    return ysp_engine_trunc(pos > 1.0 ? pos : 1.0);
}

/* A band's last bin: at most wins/2 - 2, the halving in integers. */
static inline int ysp_engine_bin_last(double pos, int wins)
{
    double top = (double)(wins / 2 - 2);
    return ysp_engine_trunc(pos < top ? pos : top);
}

/* A configured bin range [*s, *e) kept inside 0 ... nbin - 1. */
static inline void ysp_engine_bin_range(int *s, int *e, int nbin)
{
    if (*s < 0)
        *s = 0;
    if (*s > nbin)
        *s = nbin;
    if (*e > nbin)
        *e = nbin;
    if (*e < *s)
        *e = *s;
}

/* ---- level tables ---- */

enum { YSP_ENGINE_LEVELS = 6, YSP_ENGINE_LEVEL_LISTS = 7 };
enum { YSP_ENGINE_AGC_GROUP = 0, YSP_ENGINE_ANS_GROUP = 1, YSP_ENGINE_AEC_GROUP = 2 };

typedef struct {
    const char *key;     /* the list's key */
    const char *message; /* printed when its length differs from the group's */
    int group;           /* YSP_ENGINE_*_GROUP */
    float defaults[YSP_ENGINE_LEVELS];
} ysp_engine_level_list_t;

/* The seven lists in reading order: jmmse_agc_level, jmmse_max_gain,
 * agc_model_level, gc_gain_level, jmmse_noise_suppress, gbias_level,
 * aec_leak_scale. */
extern const ysp_engine_level_list_t ysp_engine_level_lists[YSP_ENGINE_LEVEL_LISTS];

/* Reads one level list from the section (ancestors included) into *list
 * (freed first), fixing *count from it when *count is below 1; a length
 * other than a count already set prints the list's message and returns -1.
 * A missing key, or an empty list while the count is unset, leaves both as
 * they are. */
int ysp_engine_levels_read(ysp_local_cfg_t *section, const ysp_engine_level_list_t *def, float **list,
                           int *count);

/* A group count of 0 or less becomes 6; a list not given gets count
 * entries of its defaults, the sixth repeated. -1 when memory is short. */
int ysp_engine_levels_fill(const ysp_engine_level_list_t *def, float **list, int *count);

/* 1 + the index of the entry nearest to v; a later entry wins only when
 * strictly nearer. 1 for an empty table. */
int ysp_engine_level_nearest(const float *list, int n, float v);

/* A setter's level: at most count, then at least 1. */
static inline int ysp_engine_level_clamp(int l, int count)
{
    if (l > count)
        l = count;
    return l < 1 ? 1 : l;
}

/* The output bound of out_agc_level: 10^((75 + 3 (min(l, 6) - 1)) / 20)
 * for l of 1 or more; below 1 the configured bound stays. */
float ysp_engine_max_out(int level, float configured);

/* ---- creation checks ----
 * Each prints "function:line:" of the check and a message, and returns -1
 * on failure, 0 otherwise. */

enum { YSP_ENGINE_MAX_MICS = 64, YSP_ENGINE_MAX_REFS = 10 };

/* Every index in 0 ... channel - 1. */
int ysp_engine_check_channels(const char *what, const int *idx, int n, int channel);
/* Microphones 1 ... 64, references 0 ... 10. */
int ysp_engine_check_counts(int nmic, int nref);
/* A framing value of a sub-configuration that the engine does not write
 * must equal the engine's own. */
int ysp_engine_check_same(const char *what, int have, int want);
/* A model's input row width against what the engine feeds it. */
int ysp_engine_check_width(const char *model, int width, int feed);

/* ---- numbers ---- */

/* floor(x + 0.5) in double, saturated to 16 bits; NaN gives 0. */
static inline short ysp_engine_to_short(float x)
{
    double v = floor((double)x + 0.5);
    if (v != v)
        return 0;
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return (short)v;
}

/* A sample times an integer factor, saturated to 16 bits. */
static inline short ysp_engine_mul_short(short x, int factor)
{
    int64_t v = (int64_t)x * factor;
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (short)v;
}

/* ln(1/v - 1) with v kept in [1e-6, 1 - 1e-6], so a saturated gain stays
 * finite. */
static inline double ysp_engine_inv_logistic(float v)
{
    double d = v;
    if (!(d >= 1e-6))
        d = 1e-6; /* NaN too */
    if (d > 1.0 - 1e-6)
        d = 1.0 - 1e-6;
    return log(1.0 / d - 1.0);
}

/* ---- spectra ---- */

/* x[0 ... n - 1] times g, in place. */
static inline void ysp_engine_scale(ysp_complex_t *x, int n, float g)
{
    for (int k = 0; k < n; ++k) {
        x[k].a *= g;
        x[k].b *= g;
    }
}

/* sum |x[k]|^2 over [s, e): each term in single precision, summed in Acc.
 * The engines differ in Acc, and their outputs depend on it. */
template <class Acc> Acc ysp_engine_power(const ysp_complex_t *x, int s, int e)
{
    Acc p = 0;
    for (int k = s; k < e; ++k)
        p += x[k].a * x[k].a + x[k].b * x[k].b;
    return p;
}

/* ---- activity and peaks ---- */

/* Activity with a hold: loud clears the silence flag at once and reloads
 * the count; quiet hops count down while active, and silence begins when
 * the count reaches 0. Returns the new silence flag. */
static inline bool ysp_engine_hold(bool loud, int reload, int *count, bool silent)
{
    if (loud) {
        *count = reload;
        return false;
    }
    return silent || --*count <= 0;
}

/* A peak-hold output limiter: a hop peaking above the limit pulls the
 * scale down to it at once (never above the last scale); after hold hops
 * without an overload it recovers by 10 % a hop, up to 1. Silent hops
 * restore 1 and pass unscaled. */
typedef struct {
    float scale;
    float last_scale;
    int max_cnt;
} ysp_engine_limiter_t;

enum { YSP_ENGINE_LIMIT_HOLD = 10 };

static inline void ysp_engine_limit(ysp_engine_limiter_t *l, float limit, int hold, float *out, int n,
                                    bool silent)
{
    if (silent) {
        l->scale = l->last_scale = 1.0f;
        l->max_cnt = 0;
        return;
    }
    const float peak = ysp_float_abs_max(out, n);
    if (peak > limit) {
        l->scale = l->last_scale = fminf(limit / peak, l->last_scale);
        l->max_cnt = hold;
    }
    for (int i = 0; i < n; ++i)
        out[i] *= l->scale;
    if (l->max_cnt > 0)
        --l->max_cnt;
    if (l->max_cnt == 0 && l->scale < 1.0f)
        l->scale = l->last_scale = (float)fmin(1.0, (double)l->scale * 1.1);
}

/* ---- comfort noise ----
 * A 31-bit generator per engine, seeded at its reset: one draw per bin of
 * the band, used or not. */

typedef struct {
    uint32_t state;
} ysp_engine_rand_t;

enum { YSP_ENGINE_RAND_SEED = 1 };

static inline void ysp_engine_rand_reset(ysp_engine_rand_t *r)
{
    r->state = YSP_ENGINE_RAND_SEED;
}

/* The next value, uniform over 0 ... 2^31 - 1. */
static inline uint32_t ysp_engine_rand_next(ysp_engine_rand_t *r)
{
    r->state = r->state * 1103515245u + 12345u;
    return r->state & 0x7fffffffu;
}

/* A phase r * 2 pi / 2^31, in single precision. */
static inline float ysp_engine_rand_phase(ysp_engine_rand_t *r)
{
    return (float)ysp_engine_rand_next(r) * 2.9258362e-9f;
}

/* For k in [s, e): draws a phase; where g = gain[k]^2 < 1 adds
 * (1 - g) * sym * (cos, sin) of it to out[k], in single precision. */
void ysp_engine_cnon_add(ysp_engine_rand_t *r, ysp_complex_t *out, const float *gain, int s, int e,
                         float sym);

/* ---- level report ---- */

/* sqrt(2 sum |x[k]|^2) over k = 1 ... nbin - 2, in single precision. */
float ysp_engine_band_level(const ysp_complex_t *x, int nbin);

/* The level in dBFS of the output level e and the ratio in dB of e to its
 * difference from the input level ein, in double precision. */
void ysp_engine_level_report(float ein, float e, float *level_db, float *ratio_db);

/* ---- input ---- */

/* Appends, for each i < n, the samples of channel chan[i] of nframes
 * interleaved frames of stride channels to queue[i] (16-bit samples). -1
 * for nframes < 0, for null data with nframes > 0, for more frames than a
 * queue can count in bytes, or when a queue cannot grow; then nothing is
 * queued. */
int ysp_engine_split(ysp_strbuf_t **queue, const int *chan, int n, const short *data, int nframes,
                     int stride);
/* The same into queues of floats, the samples unscaled. */
int ysp_engine_split_float(ysp_strbuf_t **queue, const int *chan, int n, const short *data, int nframes,
                           int stride);

/* ---- localiser slot ----
 * The localiser of an engine, its enable flag and the mutex that lets
 * another thread install, enable or flush it while the engine thread
 * feeds. Feeding locks once per hop. */

typedef struct {
    int (*reset)(void *ssl);
    void (*flush)(void *ssl); /* one end mark with no spectrum and no mask */
    int (*del)(void *ssl);
} ysp_engine_ssl_ops_t;

typedef struct {
    pthread_mutex_t lock;
    void *ssl; /* null: no localiser */
    const ysp_engine_ssl_ops_t *ops;
    int enable;
} ysp_engine_ssl_slot_t;

/* The engines' localisers; the flush of each is its end mark with no
 * spectrum (and no mask). */
extern const ysp_engine_ssl_ops_t ysp_engine_ssl_maskssl_ops;
extern const ysp_engine_ssl_ops_t ysp_engine_ssl_maskssl2_ops;
extern const ysp_engine_ssl_ops_t ysp_engine_ssl_ssl2_ops;

int ysp_engine_ssl_init(ysp_engine_ssl_slot_t *slot);
/* Deletes the localiser. */
void ysp_engine_ssl_clean(ysp_engine_ssl_slot_t *slot);
/* Installs a localiser built outside the lock (null: none), resets it and
 * sets the flag; one installed before is deleted after the lock is left. */
void ysp_engine_ssl_install(ysp_engine_ssl_slot_t *slot, void *ssl, const ysp_engine_ssl_ops_t *ops);
/* flag = lowest bit of v; v 0 also flushes the localiser. */
void ysp_engine_ssl_set_enable(ysp_engine_ssl_slot_t *slot, int v);
/* The engine's reset: resets the localiser; the flag is on exactly when
 * one exists. */
void ysp_engine_ssl_reset(ysp_engine_ssl_slot_t *slot);

/* Runs fn(ssl) under the lock when a localiser exists and is enabled. */
template <class F> void ysp_engine_ssl_feed(ysp_engine_ssl_slot_t *slot, F &&fn)
{
    pthread_mutex_lock(&slot->lock);
    if (slot->ssl && slot->enable)
        fn(slot->ssl);
    pthread_mutex_unlock(&slot->lock);
}

#endif
