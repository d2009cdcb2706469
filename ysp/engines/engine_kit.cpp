/*
 * Gives the engines their common set-up checks, level tables, signal helpers and the locked holder
 * of a localiser. Level lists are first read from the configuration and then filled from the
 * defaults table, both steps working on one list pointer and one count. Input frames are split
 * into per-channel byte queues that grow together or not at all. The localiser slot pairs an
 * untyped object with a table of functions for its type, and its mutex covers swapping, flushing
 * and resetting, but not initialisation or clean-up.
 */
#include "ysp/engines/engine_kit.h"

#include <limits.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

// Works in two passes: the first counts the matching lists, the second converts them into one
// block. Both must apply the same test, because the block has room for exactly n * width floats.
// With width 3 and two matching lists it holds 6 floats, the second row starting at index 3.
int ysp_engine_cfg_rows(const ysp_local_cfg_t *section, int width, float **rows, int *nrows)
{
    *rows = nullptr;
    *nrows = 0;
    if (!section || width < 1)
        return 0;
    int n = 0;
    for (ysp_queue_node_t *q = section->items->queue.head; q; q = q->next) {
        ysp_cfg_item_t *item = ysp_queue_data(q, ysp_cfg_item_t, link);
        if (item->type == YSP_CFG_ARRAY && ((ysp_array_t *)item->value)->count == width)
            ++n;
    }
    if (n == 0)
        return 0;
    float *v = ysp_zalloc<float>((int64_t)n * width);
    if (!v) {
        ysp_debug("no memory for %d rows\n", n);
        return -1;
    }
    float *p = v;
    for (ysp_queue_node_t *q = section->items->queue.head; q; q = q->next) {
        ysp_cfg_item_t *item = ysp_queue_data(q, ysp_cfg_item_t, link);
        ysp_array_t *a = (ysp_array_t *)item->value;
        // The type is tested first, so count is read only when the value really is an array.
        if (item->type != YSP_CFG_ARRAY || a->count != width)
            continue;
        ysp_string_t *const *e = (ysp_string_t *const *)a->slot;
        for (int i = 0; i < width; ++i)
            *p++ = (float)ysp_str_atof(e[i]->data, e[i]->len);
    }
    *rows = v;
    *nrows = n;
    return 0;
}

const ysp_engine_level_list_t ysp_engine_level_lists[YSP_ENGINE_LEVEL_LISTS] = {
    {"jmmse_agc_level",
     "jmmse_agc_level size not match n_agc_level",
     YSP_ENGINE_AGC_GROUP,
     {4200, 6000, 9000, 13500, 20000, 28000}},
    {"jmmse_max_gain",
     "jmmse_max_gain size not match n_agc_level",
     YSP_ENGINE_AGC_GROUP,
     {25, 25, 25, 35, 35, 45}},
    {"agc_model_level",
     "agc_model_level size not match n_agc_level",
     YSP_ENGINE_AGC_GROUP,
     {0.51f, 0.71f, 1.0f, 1.4f, 1.96f, 2.74f}},
    {"gc_gain_level",
     "gc_gain_level size not match n_agc_level",
     YSP_ENGINE_AGC_GROUP,
     {6250, 12500, 25000, 50000, 100000, 200000}},
    {"jmmse_noise_suppress",
     "jmmse_noise_suppress size not match n_ans_level",
     YSP_ENGINE_ANS_GROUP,
     {0, -5, -15, -25, -35, -100}},
    {"gbias_level",
     "gbias_level size not match n_ans_level",
     YSP_ENGINE_ANS_GROUP,
     {0, 0.5f, 0.8f, 0.9f, 0.95f, 1.0f}},
    {"aec_leak_scale",
     "aec_leak_scale size not match n_aec_level",
     YSP_ENGINE_AEC_GROUP,
     {0, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f}},
};

// Lists that share a count must agree in length. If the count is 0 and the first list has 4
// entries, the count becomes 4, and a later list of 5 is refused.
int ysp_engine_levels_read(ysp_local_cfg_t *section, const ysp_engine_level_list_t *def, float **list,
                           int *count)
{
    if (!section)
        return 0;
    ysp_array_t *a = ysp_local_cfg_find_array(section, def->key, (int)strlen(def->key));
    if (!a)
        return 0;
    /* An empty list gives no levels: the group keeps its count, and when
     * that stays 0 the list is filled with defaults like one not given
     * (a kept empty list would be read at six entries). */
    if (a->count == 0 && *count < 1)
        return 0;
    // An empty list arriving when the count is already set also ends in the mismatch branch.
    if (*count < 1) {
        *count = a->count;
    } else if (a->count != *count) {
        ysp_debug("%s\n", def->message);
        return -1;
    }
    float *v = ysp_cfg_array_floats(a);
    if (!v) {
        ysp_debug("no memory for %s\n", def->key);
        return -1;
    }
    // The old list is released only once the new one exists, so a failed conversion leaves the
    // caller's list intact.
    free(*list);
    *list = v;
    return 0;
}

int ysp_engine_levels_fill(const ysp_engine_level_list_t *def, float **list, int *count)
{
    if (*count <= 0)
        *count = YSP_ENGINE_LEVELS;
    if (*list)
        return 0;
    float *v = ysp_zalloc<float>(*count);
    if (!v) {
        ysp_debug("no memory for %s\n", def->key);
        return -1;
    }
    // With a count of 8, entries 6 and 7 both take defaults[5].
    for (int i = 0; i < *count; ++i)
        v[i] = def->defaults[i < YSP_ENGINE_LEVELS ? i : YSP_ENGINE_LEVELS - 1];
    *list = v;
    return 0;
}

// Levels are numbered from 1, hence the final + 1. For the entries 4200, 6000, 9000 and v = 7500,
// the last two are both 1500 away; the strict comparison keeps 6000, so the result is 2.
int ysp_engine_level_nearest(const float *list, int n, float v)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (fabsf(list[i] - v) < fabsf(list[best] - v))
            best = i;
    return best + 1;
}

float ysp_engine_max_out(int level, float configured)
{
    static const float bound[YSP_ENGINE_LEVELS] = {5623.413f,  7943.282f,  11220.185f,
                                                   15848.932f, 22387.211f, 31622.777f};
    if (level < 1)
        return configured;
    // Level 1 reads bound[0]; level 9 is held at 6 and reads bound[5], 31622.777.
    return bound[(level < YSP_ENGINE_LEVELS ? level : YSP_ENGINE_LEVELS) - 1];
}

int ysp_engine_check_channels(const char *what, const int *idx, int n, int channel)
{
    for (int i = 0; i < n; ++i) {
        if (idx[i] < 0 || idx[i] >= channel) {
            ysp_debug("%s[%d] = %d outside 0 ... %d\n", what, i, idx[i], channel - 1);
            return -1;
        }
    }
    return 0;
}

int ysp_engine_check_counts(int nmic, int nref)
{
    if (nmic < 1 || nmic > YSP_ENGINE_MAX_MICS) {
        ysp_debug("%d microphones: 1 ... %d supported\n", nmic, YSP_ENGINE_MAX_MICS);
        return -1;
    }
    if (nref < 0 || nref > YSP_ENGINE_MAX_REFS) {
        ysp_debug("%d references: 0 ... %d supported\n", nref, YSP_ENGINE_MAX_REFS);
        return -1;
    }
    return 0;
}

int ysp_engine_check_same(const char *what, int have, int want)
{
    if (have == want)
        return 0;
    ysp_debug("%s is %d, the engine runs %d\n", what, have, want);
    return -1;
}

int ysp_engine_check_width(const char *model, int width, int feed)
{
    if (width == feed)
        return 0;
    ysp_debug("%s takes rows of %d, the engine feeds %d\n", model, width, feed);
    return -1;
}

void ysp_engine_cnon_add(ysp_engine_rand_t *r, ysp_complex_t *out, const float *gain, int s, int e, float sym)
{
    for (int k = s; k < e; ++k) {
        // The phase is drawn before the gain test, so the generator advances by e - s steps
        // whatever the gains are. Moving the draw inside the test would make later noise depend on
        // earlier gains.
        float phi = ysp_engine_rand_phase(r);
        float g = gain[k] * gain[k];
        // A gain of 0.5 gives g = 0.25 and noise of amplitude 0.75 * sym; a gain of 1 or more adds
        // none.
        if (g < 1.0f) {
            float w = (1.0f - g) * sym;
            out[k].a += w * cosf(phi);
            out[k].b += w * sinf(phi);
        }
    }
}

float ysp_engine_band_level(const ysp_complex_t *x, int nbin)
{
    // Bins 0 and nbin - 1 are left out, so fewer than 3 bins give a level of 0.
    return sqrtf(2.0f * ysp_engine_power<float>(x, 1, nbin - 1));
}

void ysp_engine_level_report(float ein, float e, float *level_db, float *ratio_db)
{
    double ed = e;
    // The floor of 1 keeps the logarithm finite: silence reports about -90.31 dB, and a level of
    // 32768 reports about 0 dB.
    double rounded = trunc(ed + 0.5);
    *level_db = (float)(20.0 * log10(rounded > 1.0 ? rounded : 1.0) - 90.30899869919436);
    /* The float difference truncated as an integer would be; trunc keeps
     * values past the int range defined. */
    double d = fabs(trunc((double)(ein - e)));
    // With ein = 1100 and e = 1000 the difference is 100, q is 10 and the ratio 20 dB. A
    // difference below 1 truncates to 0 and is replaced by 0.000001, which avoids dividing by
    // zero; e = 1000 then gives about 180 dB. Since q is held at 1 or more, the ratio is never
    // negative.
    double q = floor(ed / (d > 0.000001 ? d : 0.000001) + 0.5);
    *ratio_db = (float)(20.0 * log10(q > 1.0 ? q : 1.0));
}

namespace {

/* The split into queues of samples of type T. */
template <class T>
int split_as(ysp_strbuf_t **queue, const int *chan, int n, const short *data, int nframes, int stride)
{
    if (nframes < 0 || (!data && nframes > 0)) {
        ysp_debug("bad input: %d frames at %p\n", nframes, (const void *)data);
        return -1;
    }
    if (nframes == 0)
        return 0;
    // Keeps the byte count below within an int; the limit depends on the sample type, as a float
    // takes twice the bytes of a short.
    if (nframes > INT_MAX / (int)sizeof(T)) {
        ysp_debug("%d frames in one call\n", nframes);
        return -1;
    }
    int bytes = nframes * (int)sizeof(T);
    // All queues are grown before any is written. Growing and filling in one loop could fail
    // midway and leave some channels a block ahead of the others.
    for (int i = 0; i < n; ++i) {
        if (ysp_strbuf_expand(queue[i], bytes) != 0) {
            ysp_debug("queue %d cannot grow by %d bytes\n", i, bytes);
            return -1;
        }
    }
    for (int i = 0; i < n; ++i) {
        // pos counts bytes, so the offset is applied before the cast to T.
        T *dst = (T *)(queue[i]->data + queue[i]->pos);
        const short *src = data + chan[i];
        // With stride 4 and channel 2 this reads data[2], data[6], data[10] and so on. The index
        // is formed in 64 bits because f * stride can pass the int range.
        for (int f = 0; f < nframes; ++f)
            dst[f] = (T)src[(int64_t)f * stride];
        queue[i]->pos += bytes;
    }
    return 0;
}

} // namespace

int ysp_engine_split(ysp_strbuf_t **queue, const int *chan, int n, const short *data, int nframes, int stride)
{
    return split_as<short>(queue, chan, n, data, nframes, stride);
}

int ysp_engine_split_float(ysp_strbuf_t **queue, const int *chan, int n, const short *data, int nframes,
                           int stride)
{
    return split_as<float>(queue, chan, n, data, nframes, stride);
}

// Each entry casts the untyped pointer back to its own localiser type, so a table must be
// installed only with an object of that type.
const ysp_engine_ssl_ops_t ysp_engine_ssl_maskssl_ops = {
    [](void *s) { return ysp_maskssl_reset((ysp_maskssl_t *)s); },
    [](void *s) { ysp_maskssl_feed_fft2((ysp_maskssl_t *)s, nullptr, nullptr, 1); },
    [](void *s) { return ysp_maskssl_delete((ysp_maskssl_t *)s); },
};

const ysp_engine_ssl_ops_t ysp_engine_ssl_maskssl2_ops = {
    [](void *s) { return ysp_maskssl2_reset((ysp_maskssl2_t *)s); },
    [](void *s) { ysp_maskssl2_feed_fft2((ysp_maskssl2_t *)s, nullptr, nullptr, 1); },
    [](void *s) { return ysp_maskssl2_delete((ysp_maskssl2_t *)s); },
};

// This localiser's feed takes no mask argument, hence a single null.
const ysp_engine_ssl_ops_t ysp_engine_ssl_ssl2_ops = {
    [](void *s) { return ysp_ssl2_reset((ysp_ssl2_t *)s); },
    [](void *s) { ysp_ssl2_feed_fft((ysp_ssl2_t *)s, nullptr, 1); },
    [](void *s) { return ysp_ssl2_delete((ysp_ssl2_t *)s); },
};

// Must succeed before any other slot function is used, since they lock or destroy this mutex. ops
// may stay null because it is used only when ssl is set.
int ysp_engine_ssl_init(ysp_engine_ssl_slot_t *slot)
{
    slot->ssl = nullptr;
    slot->ops = nullptr;
    slot->enable = 0;
    return pthread_mutex_init(&slot->lock, nullptr) == 0 ? 0 : -1;
}

// Takes no lock, so no other thread may still be using the slot. Afterwards the slot needs a new
// initialisation before reuse.
void ysp_engine_ssl_clean(ysp_engine_ssl_slot_t *slot)
{
    if (slot->ssl)
        slot->ops->del(slot->ssl);
    slot->ssl = nullptr;
    pthread_mutex_destroy(&slot->lock);
}

void ysp_engine_ssl_install(ysp_engine_ssl_slot_t *slot, void *ssl, const ysp_engine_ssl_ops_t *ops)
{
    pthread_mutex_lock(&slot->lock);
    // The old table is saved with the old object, because the new localiser may be of another type
    // and needs a different delete function.
    void *old = slot->ssl;
    const ysp_engine_ssl_ops_t *old_ops = slot->ops;
    slot->ssl = ssl;
    slot->ops = ops;
    if (ssl)
        ops->reset(ssl);
    slot->enable = 1;
    pthread_mutex_unlock(&slot->lock);
    // Feeding runs under the lock, so after the swap no feed can still hold the old object.
    // Deleting it here keeps the engine thread from waiting for the deletion.
    if (old)
        old_ops->del(old);
}

void ysp_engine_ssl_set_enable(ysp_engine_ssl_slot_t *slot, int v)
{
    pthread_mutex_lock(&slot->lock);
    slot->enable = v & 1;
    // The flush tests the whole value, not the lowest bit: 0 clears the flag and flushes, while 2
    // only clears the flag. It stays under the lock so that it cannot overlap a feed.
    if (v == 0 && slot->ssl)
        slot->ops->flush(slot->ssl);
    pthread_mutex_unlock(&slot->lock);
}

void ysp_engine_ssl_reset(ysp_engine_ssl_slot_t *slot)
{
    pthread_mutex_lock(&slot->lock);
    if (slot->ssl)
        slot->ops->reset(slot->ssl);
    // This overrides an earlier disable: a localiser switched off before the reset is on again
    // after it.
    slot->enable = slot->ssl != nullptr;
    pthread_mutex_unlock(&slot->lock);
}
