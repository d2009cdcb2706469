/*
 * Tests a multichannel recording for microphones and speaker reference channels that are silent,
 * clipped, crackling, off in level or off in delay. Interleaved samples are appended to one buffer
 * per channel, and the feed marked as the end starts the analysis. The speaker channels and the
 * first half of the microphones go to two worker threads, while the calling thread does the other
 * microphones and then waits. Results gather in one record per channel and are also passed to an
 * optional callback, which may run on the workers as well as on the caller. A tester is created,
 * given its callback, fed to the end, and reset before the next recording.
 */
#include "app/consist.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "app/cfg_load.h"
#include "app/cpu_pin.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/fft/rfft.h"
#include "ysp/core/riff.h"
#include "ysp/core/sem.h"
#include "ysp/core/stats.h"

/* ---- configuration ---- */

int ysp_consist_cfg_init(ysp_consist_cfg_t *cfg)
{
    cfg->playfn = nullptr;
    cfg->channel = 8;
    cfg->spchannel = 2;
    cfg->use_xcorr = 1;
    cfg->use_equal = 0;
    cfg->eq_offset = 35000.0f;
    cfg->nil_er = 50.0f;
    cfg->mic_corr_er = 200.0f;
    cfg->mic_corr_aver = 180.0f;
    cfg->mic_energy_er = 800.0f;
    cfg->mic_energy_aver = 700.0f;
    cfg->mic_energy_min = 800.0f;
    cfg->spk_corr_er = 200.0f;
    cfg->spk_corr_aver = 180.0f;
    cfg->spk_energy_er = 600.0f;
    cfg->spk_energy_aver = 500.0f;
    return 0;
}

int ysp_consist_cfg_clean(ysp_consist_cfg_t *)
{
    return 0;
}

int ysp_consist_cfg_update_local(ysp_consist_cfg_t *cfg, ysp_local_cfg_t *section)
{
    // Keeps the pointer it gets, without copying the text, so the section's storage must stay
    // alive as long as playfn is used.
    if (const char *fn = ysp_cfg_value(section, "playfn"))
        cfg->playfn = (char *)fn;
    /* The counts index the per-channel arrays; held to them here, their sum
     * cannot overflow either. */
    static const jrn_cfg_int_key<ysp_consist_cfg_t> ints[] = {
        {"channel", &ysp_consist_cfg_t::channel, 1, YSP_CONSIST_MAX_CHANNEL},
        {"spchannel", &ysp_consist_cfg_t::spchannel, 0, YSP_CONSIST_MAX_CHANNEL},
    };
    // A refused count keeps its earlier value and the remaining keys are still read; the failure
    // shows in the return value at the end.
    const int ret = jrn_cfg_value_ints(section, cfg, ints);
    cfg->use_xcorr = ysp_cfg_value_switch(section, "use_xcorr", cfg->use_xcorr);
    cfg->use_equal = ysp_cfg_value_switch(section, "use_equal", cfg->use_equal);
    static const struct {
        const char *key;
        float ysp_consist_cfg_t::*field;
    } floats[] = {
        {"eq_offset", &ysp_consist_cfg_t::eq_offset},
        {"nil_er", &ysp_consist_cfg_t::nil_er},
        {"mic_corr_er", &ysp_consist_cfg_t::mic_corr_er},
        {"mic_corr_aver", &ysp_consist_cfg_t::mic_corr_aver},
        {"mic_energy_er", &ysp_consist_cfg_t::mic_energy_er},
        {"mic_energy_aver", &ysp_consist_cfg_t::mic_energy_aver},
        {"mic_energy_min", &ysp_consist_cfg_t::mic_energy_min},
        {"spk_corr_er", &ysp_consist_cfg_t::spk_corr_er},
        {"spk_corr_aver", &ysp_consist_cfg_t::spk_corr_aver},
        {"spk_energy_er", &ysp_consist_cfg_t::spk_energy_er},
        {"spk_energy_aver", &ysp_consist_cfg_t::spk_energy_aver},
    };
    for (const auto &f : floats)
        ysp_cfg_value_float(section, f.key, &(cfg->*f.field));
    return ret;
}

namespace {

/* The counts index the per-channel arrays (a record not loaded from a pack
 * has not been checked). */
int check_counts(const ysp_consist_cfg_t *cfg)
{
    if (cfg->channel < 1 || cfg->channel > YSP_CONSIST_MAX_CHANNEL) {
        ysp_debug("channel=%d out of 1..%d\n", cfg->channel, YSP_CONSIST_MAX_CHANNEL);
        return -1;
    }
    if (cfg->spchannel < 0 || cfg->spchannel > YSP_CONSIST_MAX_CHANNEL) {
        ysp_debug("spchannel=%d out of 0..%d\n", cfg->spchannel, YSP_CONSIST_MAX_CHANNEL);
        return -1;
    }
    return 0;
}

} // namespace

int ysp_consist_cfg_update2(ysp_consist_cfg_t *, ysp_source_loader_t *)
{
    return 0;
}

ysp_consist_cfg_t *ysp_consist_cfg_new_bin(const char *path)
{
    ysp_mbin_cfg_t *m = ysp_mbin_cfg_new(
        (int)sizeof(ysp_consist_cfg_t), [](void *c) { return ysp_consist_cfg_init((ysp_consist_cfg_t *)c); },
        [](void *c) { return ysp_consist_cfg_clean((ysp_consist_cfg_t *)c); },
        [](void *c, ysp_local_cfg_t *s) { return ysp_consist_cfg_update_local((ysp_consist_cfg_t *)c, s); },
        [](void *c, ysp_source_loader_t *l) { return ysp_consist_cfg_update2((ysp_consist_cfg_t *)c, l); },
        path, "./cfg", nullptr);
    if (!m)
        return nullptr;
    auto *cfg = (ysp_consist_cfg_t *)m->cfg;
    // The record lives inside m, and this back pointer is what ysp_consist_cfg_delete_bin frees it
    // through. The record must not be freed by itself.
    cfg->mbin_cfg = m;
    return cfg;
}

int ysp_consist_cfg_delete_bin(ysp_consist_cfg_t *cfg)
{
    if (cfg)
        ysp_mbin_cfg_delete(cfg->mbin_cfg);
    return 0;
}

/* ---- measures ---- */

void ysp_consist_mean_spread(const float *values, int n, float *mean, float *spread)
{
    *mean = 0.0f;
    *spread = 0.0f;
    // No values give 0 for both results, which check_spread relies on when faults have ruled out
    // all microphones.
    if (n <= 0)
        return;
    float sum = values[0];
    int taken = 1;
    // The first pass compares each value with the running mean of those taken so far, so it
    // depends on the order and on values[0]. For 100, 110, 9000 it takes the first two, as 9000 is
    // 8895 away from their mean of 105.
    for (int i = 1; i < n; ++i)
        if (fabsf(values[i] - sum / (float)taken) <= 5000.0f) {
            sum += values[i];
            ++taken;
        }
    const float first = sum / (float)taken;
    float near = 0.0f;
    int count = 0;
    // The second pass averages the values within 1000 of the first mean. When there are none,
    // dividing by n avoids a division by zero and the mean is 0.
    for (int i = 0; i < n; ++i)
        if (fabsf(values[i] - first) <= 1000.0f) {
            near += values[i];
            ++count;
        }
    const float m = near / (float)(count > 0 ? count : n);
    float sq = 0.0f;
    // Outliers count again here: for 100, 110, 9000 the mean stays 105 but the spread is about
    // 8895. The sum of squares is not divided by n, so the spread also grows with the number of
    // channels, and the configured limits have to allow for that.
    for (int i = 0; i < n; ++i)
        sq += (values[i] - m) * (values[i] - m);
    *mean = m;
    *spread = sqrtf(sq);
}

// Counts isolated loud samples. One counts when its magnitude is over 16383 and at least three of
// its two neighbours on either side differ from it by 80 percent or more of that magnitude. For
// 20000 between 1000, 2000 and 5000, 3000 the differences are 0.95, 0.9, 0.75 and 0.85, so it
// counts. The first and last two samples lack neighbours and are not tested.
int ysp_consist_crackles(const short *x, int n)
{
    int count = 0;
    for (int i = 2; i + 2 < n; ++i) {
        const int m = abs(x[i]);
        if (m <= 16383)
            continue;
        int far = 0;
        for (int j : {i - 2, i - 1, i + 1, i + 2})
            if ((double)abs(m - abs(x[j])) / m >= 0.8)
                ++far;
        if (far >= 3)
            ++count;
    }
    return count;
}

static_assert(sizeof(ysp_consist_result_t) == 40, "one result record is 40 bytes");

namespace {

constexpr int kNodeBytes = 6400;
constexpr int kMaxFreeNodes = 30;
constexpr int kClipCount = 21;

// A view of samples owned elsewhere, with its length in bytes, not samples. It must not be used
// after its buffer has grown or been freed.
struct Signal {
    const short *data;
    int bytes;
};

Signal signal_of(const ysp_strbuf_t *b)
{
    return {(const short *)b->data, b->pos};
}

void report(ysp_consist_t *t, ysp_consist_result_t *r, int code, int channel, float value)
{
    // Sets one bit per code, so a repeated report leaves codes unchanged but calls notify again.
    // The level codes come through here too, so a set bit does not by itself mean a fault.
    r->codes |= 1u << code;
    if (t->notify)
        t->notify(t->user, code, channel, value);
}

/* Delay, peak and clipping, level, and for microphones crackles. */
void measure(ysp_consist_t *t, Signal s, const Signal &ref, int ref_index, bool crackles,
             ysp_consist_result_t *r)
{
    const int n = s.bytes / 2;
    r->samples = n;
    r->ref = ref_index;
    r->corr = t->cfg->use_xcorr ? (float)ysp_rfft_xcorr2(s.data, s.bytes, ref.data, ref.bytes) : 0.0f;
    int peak = 0, nclip = 0;
    for (int i = 0; i < n; ++i) {
        // The short is widened to int first, so -32768 gives 32768 instead of overflowing.
        const int a = abs(s.data[i]);
        if (a > peak)
            peak = a;
        if (a > 32766)
            ++nclip;
    }
    r->nclip = nclip;
    // One to 20 clipped samples are shown as a peak of 32766; from 21 on the true peak is kept and
    // the callers report clipping.
    r->max = nclip > 0 && nclip < kClipCount ? 32766.0f : (float)peak;
    r->energy = n > 0 ? ysp_short_abs_mean(s.data, n) : 0.0f;
    r->ncrack = crackles ? ysp_consist_crackles(s.data, n) : 0;
}

/* Microphone i (0-based) against ref; worker tells which thread runs it. */
void check_mic(ysp_consist_t *t, int i, const Signal &ref, int ref_index, bool worker)
{
    ysp_consist_result_t *r = &t->results[i];
    const ysp_consist_cfg_t *cfg = t->cfg;
    measure(t, signal_of(t->bufs[i]), ref, ref_index, true, r);
    // The copies in corr and energy are what mic_spread compares later, once both halves are done.
    t->corr[i] = r->corr;
    t->energy[i] = r->energy;
    printf("mic: channel=%d corr=%f max=%f energy=%f\n", i + 1, r->corr, r->max, r->energy);
    report(t, r, YSP_CONSIST_MIC_LEVEL, i + 1, r->energy);
    // Three or more crackles are reported under the energy code, the same one that mic_spread uses
    // for an outlying level.
    if (r->ncrack > 2) {
        t->faults[i] = 1;
        printf(worker ? "channel %d energy error\n" : "==========>>>channel %d energy error\n", i + 1);
        report(t, r, YSP_CONSIST_MIC_ENERGY, i + 1, r->energy);
    }
    if (r->nclip >= kClipCount) {
        t->faults[i] = 1;
        printf("channel %d break sound\n", i + 1);
        report(t, r, YSP_CONSIST_MIC_CLIP, i + 1, r->max);
    }
    // Both limits must be undercut. With the defaults of 800 and 50, an energy of 60 passes and
    // one of 40 is a fault.
    if (r->energy < cfg->mic_energy_min && r->energy < cfg->nil_er) {
        t->faults[i] = 1;
        printf("channel %d energy min >> nil_er=%f\n", i + 1, cfg->nil_er);
        // A channel that analyse found all zero has had this code reported already. The caller's
        // half does not repeat it; the worker's half does.
        if (worker || !r->nil)
            report(t, r, YSP_CONSIST_MIC_NIL, i + 1, r->energy);
    }
}

/* Spread of delays and levels over the given channels, and the channels
 * far from the mean when either spread is too wide. */
struct SpreadRule {
    // The _er limits apply to the spread of the whole group and decide whether channels are looked
    // at singly; the _aver limits apply to one channel's distance from the mean.
    const char *tag;
    float corr_er, corr_aver, energy_er, energy_aver;
    int corr_code, energy_code;
    const char *corr_msg, *energy_msg;
};

void check_spread(ysp_consist_t *t, const SpreadRule &rule, const float *corr, const float *energy,
                  ysp_consist_result_t *results, const int *channels, int n)
{
    float c[YSP_CONSIST_MAX_CHANNEL], e[YSP_CONSIST_MAX_CHANNEL];
    // Packs the chosen channels together, so k is a place in the list and channels[k] the real
    // index, needed again for the results and messages.
    for (int k = 0; k < n; ++k) {
        c[k] = corr[channels[k]];
        e[k] = energy[channels[k]];
    }
    const bool xcorr = t->cfg->use_xcorr;
    float corr_mean = 0.0f, corr_spread = 0.0f, energy_mean, energy_spread;
    if (xcorr)
        ysp_consist_mean_spread(c, n, &corr_mean, &corr_spread);
    ysp_consist_mean_spread(e, n, &energy_mean, &energy_spread);
    printf("%s: corr_er=%f  energy_er=%f // corr_aver=%f  energy_aver=%f\n", rule.tag, corr_spread,
           energy_spread, corr_mean, energy_mean);
    // One wide spread is enough to test both delay and level below. Without cross-correlation
    // corr_spread stays 0 and the delay test is skipped.
    if (!(corr_spread > rule.corr_er || energy_spread > rule.energy_er))
        return;
    // Delays 0, 0, 0, 400 have mean 100 and spread about 346. With limits of 200 and 180, the last
    // channel is 300 away and is reported; the others are 100 away and are not. Faults are not set
    // here.
    for (int k = 0; k < n; ++k) {
        const int ch = channels[k];
        if (xcorr && fabsf(c[k] - corr_mean) > rule.corr_aver) {
            printf(rule.corr_msg, ch + 1);
            report(t, &results[ch], rule.corr_code, ch + 1, c[k]);
        }
        if (fabsf(e[k] - energy_mean) > rule.energy_aver) {
            printf(rule.energy_msg, ch + 1);
            report(t, &results[ch], rule.energy_code, ch + 1, e[k]);
        }
    }
}

void mic_spread(ysp_consist_t *t)
{
    static const SpreadRule rule = {"mic",
                                    0,
                                    0,
                                    0,
                                    0,
                                    YSP_CONSIST_MIC_CORR,
                                    YSP_CONSIST_MIC_ENERGY,
                                    "channel %d corr error\n",
                                    "channel %d energy error\n"};
    SpreadRule r = rule;
    r.corr_er = t->cfg->mic_corr_er;
    r.corr_aver = t->cfg->mic_corr_aver;
    r.energy_er = t->cfg->mic_energy_er;
    r.energy_aver = t->cfg->mic_energy_aver;
    int channels[YSP_CONSIST_MAX_CHANNEL], n = 0;
    // Microphones with a fault are left out so that a dead or clipped one does not pull the mean
    // and get good ones reported. Both halves must have finished, as they set these faults.
    for (int i = 0; i < t->cfg->channel; ++i)
        if (!t->faults[i])
            channels[n++] = i;
    check_spread(t, r, t->corr, t->energy, t->results, channels, n);
}

/* The speaker worker's part: every reference channel against the played
 * signal. */
void check_spk(ysp_consist_t *t, const Signal &played)
{
    const ysp_consist_cfg_t *cfg = t->cfg;
    const int nspk = cfg->spchannel;
    // Speaker entries follow the microphones in the shared arrays: with 8 microphones, speaker 0
    // is results[8] and faults[8].
    ysp_consist_result_t *results = t->results + cfg->channel;
    uint32_t *faults = t->faults + cfg->channel;
    for (int j = 0; j < nspk; ++j) {
        ysp_consist_result_t *r = &results[j];
        measure(t, signal_of(t->spbufs[j]), played, -1, false, r);
        t->spcorr[j] = r->corr;
        t->spenergy[j] = r->energy;
        if (r->nclip >= kClipCount) {
            faults[j] = 1;
            printf("spchannel %d break sound\n", j + 1);
            report(t, r, YSP_CONSIST_SPK_CLIP, j + 1, r->max);
        }
        report(t, r, YSP_CONSIST_SPK_LEVEL, j + 1, r->energy);
        // Speakers have a single silence limit, and a channel that analyse found all zero is
        // reported again here.
        if (r->energy < cfg->nil_er) {
            faults[j] = 1;
            report(t, r, YSP_CONSIST_SPK_NIL, j + 1, r->energy);
        }
        printf("spk: channel=%d corr=%f max=%f energy=%f\n", j + 1, r->corr, r->max, r->energy);
    }
    SpreadRule rule = {"spk",
                       cfg->spk_corr_er,
                       cfg->spk_corr_aver,
                       cfg->spk_energy_er,
                       cfg->spk_energy_aver,
                       YSP_CONSIST_SPK_CORR,
                       YSP_CONSIST_SPK_ENERGY,
                       "spchannel %d corr error\n",
                       "spchannel %d energy error\n"};
    int channels[YSP_CONSIST_MAX_CHANNEL];
    // Unlike the microphones, speaker channels with a fault stay in the comparison.
    for (int j = 0; j < nspk; ++j)
        channels[j] = j;
    check_spread(t, rule, t->spcorr, t->spenergy, results, channels, nspk);
}

/* The microphone worker's part: the first half of the microphones. */
void check_mic_first_half(ysp_consist_t *t, const Signal &played)
{
    const int last = t->cfg->channel - 1;
    const bool last_ref = t->flags.load() & YSP_CONSIST_LAST_REF;
    const Signal ref = last_ref ? signal_of(t->bufs[last]) : played;
    // The caller takes the rest, so an odd count gives it one more: of 5 microphones the worker
    // does 0 and 1, the caller 2 to 4. The halves touch separate entries and need no lock.
    for (int i = 0; i < t->cfg->channel / 2; ++i)
        check_mic(t, i, ref, last_ref ? last : -1, true);
}

void *node_new(void *)
{
    auto *node = (ysp_consist_node_t *)calloc(1, sizeof(ysp_consist_node_t));
    if (!node)
        return nullptr;
    // Type -1 marks an idle node, and post sets 0 for one that carries a signal. The worker skips
    // the analysis for other types.
    node->type = -1;
    node->buf = ysp_strbuf_new(kNodeBytes, 1.0f);
    if (!node->buf) {
        free(node);
        return nullptr;
    }
    return node;
}

int node_delete(void *object)
{
    auto *node = (ysp_consist_node_t *)object;
    ysp_strbuf_delete(node->buf);
    free(node);
    return 0;
}

void node_done(ysp_consist_t *t, ysp_consist_node_t *node)
{
    // The node is cleared before it enters the pool, since another thread may take it out at once.
    // With pos at 0 the next signal starts at the front of the buffer.
    node->type = -1;
    node->buf->pos = 0;
    ysp_lockhoard_push(&t->pool, node);
}

void print_cpu_line(void *, int, const char *text)
{
    printf("%s", text);
    if (!strchr(text, '\n'))
        printf("\n");
    fflush(stdout);
}

/* Both workers: pin, then analyse each node until the running bit goes. */
template <int RunBit, int Cpu> int worker_entry(void *user, ysp_thread_t *)
{
    auto *t = (ysp_consist_t *)user;
    const bool spk = RunBit == YSP_CONSIST_SPK_RUN;
    pthread_setname_np(pthread_self(), spk ? "af-cst-spk" : "af-cst-mic");
    jrn_cpu_pin(Cpu, print_cpu_line, nullptr);
    ysp_blockqueue_t *queue = spk ? &t->spk_queue : &t->mic_queue;
    // The bit is tested before each wait, and an empty pop leads back to the test. This is how the
    // thread ends after ysp_consist_delete clears the bit and wakes the queue.
    while (t->flags.load() & RunBit) {
        ysp_queue_node_t *q = ysp_blockqueue_pop(queue, -1, nullptr);
        if (!q)
            continue;
        auto *node = ysp_queue_data(q, ysp_consist_node_t, link);
        if (node->type == 0)
            (spk ? check_spk : check_mic_first_half)(t, signal_of(node->buf));
        /* The node goes back before the caller is told, so the next test
         * finds it in the pool instead of making another. */
        node_done(t, node);
        ysp_sem_release(spk ? &t->spk_sem : &t->mic_sem, 1);
    }
    return 0;
}

/* Hands the played signal to a worker; without a node the caller does the
 * worker's part itself. Returns whether a worker took it. */
bool post(ysp_consist_t *t, ysp_blockqueue_t *queue, const Signal &played,
          void (*part)(ysp_consist_t *, const Signal &))
{
    auto *node = (ysp_consist_node_t *)ysp_lockhoard_pop(&t->pool);
    if (node && ysp_strbuf_push(node->buf, played.data, played.bytes) == 0) {
        node->type = 0;
        // From here the node belongs to the worker, which returns it to the pool; the caller must
        // not touch it again.
        ysp_blockqueue_push(queue, &node->link);
        return true;
    }
    if (node)
        node_done(t, node);
    // Reached when the pool gave no node or the signal did not fit into it. The part is finished
    // on return and no semaphore is released, so a caller that waited regardless would hang.
    ysp_debug("no node for a worker: its part runs here\n");
    part(t, played);
    return false;
}

bool all_zero(const ysp_strbuf_t *b)
{
    const short *x = (const short *)b->data;
    // An empty buffer counts as all zero.
    for (int i = 0; i < b->pos / 2; ++i)
        if (x[i])
            return false;
    return true;
}

int lag(const ysp_strbuf_t *a, const ysp_strbuf_t *b)
{
    return ysp_rfft_xcorr2((const short *)a->data, a->pos, (const short *)b->data, b->pos);
}

int analyse(ysp_consist_t *t)
{
    const ysp_consist_cfg_t *cfg = t->cfg;
    const int nmic = cfg->channel, nspk = cfg->spchannel;
    ysp_consist_result_t *spres = t->results + nmic;
    // Feeding lengthens the channels together, so an empty first one means nothing was recorded.
    // Each channel is reported silent and the workers are not used.
    if (t->bufs[0]->pos == 0) {
        for (int i = 0; i < nmic; ++i) {
            printf("channel %d micerr nil\n", i + 1);
            report(t, &t->results[i], YSP_CONSIST_MIC_NIL, i + 1, 0.0f);
        }
        for (int j = 0; j < nspk; ++j) {
            printf("channel %d spkerr nil\n", j + 1);
            report(t, &spres[j], YSP_CONSIST_SPK_NIL, j + 1, 0.0f);
        }
        return 0;
    }
    // Compares neighbours in pairs, 1 with 2, 3 with 4; an odd last microphone has no partner.
    // With the default offset of 35000, sums of 1000000 and 1020000 differ by 20000 and both
    // channels are reported.
    if (cfg->use_equal)
        for (int i = 0; i + 1 < nmic; i += 2) {
            ysp_consist_result_t *a = &t->results[i], *b = &t->results[i + 1];
            a->sum = ysp_short_abs_sum((const short *)t->bufs[i]->data, t->bufs[i]->pos / 2);
            b->sum = ysp_short_abs_sum((const short *)t->bufs[i + 1]->data, t->bufs[i + 1]->pos / 2);
            printf("equal channel=[%d %d] s1=%f s2=%f s1-s2=%f\n", i + 1, i + 2, a->sum, b->sum,
                   a->sum - b->sum);
            if (fabsf(a->sum - b->sum) < cfg->eq_offset) {
                report(t, a, YSP_CONSIST_MIC_EQUAL, i + 1, a->sum);
                report(t, b, YSP_CONSIST_MIC_EQUAL, i + 2, b->sum);
            }
        }
    // Runs over microphones and speakers in one index: with 8 microphones, i = 9 is speaker 2.
    // This must come before the workers start, since check_mic reads nil and mic_spread reads
    // faults.
    for (int i = 0; i < nmic + nspk; ++i) {
        if (!all_zero(t->bufs[i]))
            continue;
        t->faults[i] = 1;
        t->results[i].nil = 1;
        const bool mic = i < nmic;
        const int ch = mic ? i + 1 : i - nmic + 1;
        printf(mic ? "channel %d micerr nil\n" : "channel %d spkerr nil\n", ch);
        report(t, &t->results[i], mic ? YSP_CONSIST_MIC_NIL : YSP_CONSIST_SPK_NIL, ch, 0.0f);
    }

    printf("ppppppppppppppppppplay fn=%s\n", cfg->playfn ? cfg->playfn : "");
    int nplay = 0;
    ysp_strbuf_t **play = cfg->playfn ? ysp_riff_read_channel(cfg->playfn, &nplay) : nullptr;
    // Uses the first channel of the played file. Without a file, or when none could be read, a
    // buffer sized for the recording stands in, so the analysis still runs.
    ysp_strbuf_t *played = play && nplay > 0 ? play[0] : ysp_strbuf_new(t->bufs[0]->pos, 1.0f);
    if (!played) {
        ysp_debug("no room for the played signal\n");
        return -1;
    }
    if (played->pos < t->bufs[0]->pos)
        ysp_strbuf_push(played, nullptr, t->bufs[0]->pos - played->pos);

    // The first and last microphones serve as references for the opposite halves as long as they
    // agree within one sample of lag. If they do not, and one of them also disagrees with an inner
    // microphone, the bit is cleared and the played signal becomes the reference. This must be
    // settled before posting, as the worker reads the bit.
    ysp_strbuf_t *first = t->bufs[0], *last = t->bufs[nmic - 1];
    if (nmic >= 2 && abs(lag(first, last)) > 1)
        if (abs(lag(first, t->bufs[nmic - 2])) > 1 || abs(lag(last, t->bufs[1])) > 1)
            t->flags.fetch_and((unsigned char)~YSP_CONSIST_LAST_REF);

    const Signal sig = signal_of(played);
    const bool spk_posted = post(t, &t->spk_queue, sig, check_spk);
    const bool mic_posted = post(t, &t->mic_queue, sig, check_mic_first_half);

    const bool last_ref = t->flags.load() & YSP_CONSIST_LAST_REF;
    // The second half is measured against the first microphone, while the worker measures the
    // first half against the last, so with two or more microphones none is its own reference.
    const Signal ref = last_ref ? signal_of(first) : sig;
    for (int i = nmic / 2; i < nmic; ++i)
        check_mic(t, i, ref, last_ref ? 0 : -1, false);

    // The spread needs the worker's delays, levels and faults, so it has to wait for them. The
    // semaphore is released just for a posted part.
    if (mic_posted)
        ysp_sem_acquire(&t->mic_sem, -1);
    mic_spread(t);

    t->flags.fetch_and((unsigned char)~YSP_CONSIST_READY);
    // The speaker worker may still be running, but it reads the signal from its node's buffer, not
    // from played. When a file was read, played belongs to the play array and is freed with it.
    if (play)
        ysp_strbufs_delete(play, nplay);
    else
        ysp_strbuf_delete(played);
    // The worker still uses the speaker buffers and results until this point; returning sooner
    // would let the caller reset or feed them under it.
    if (spk_posted)
        ysp_sem_acquire(&t->spk_sem, -1);
    return 0;
}

} // namespace

/* ---- tester ---- */

ysp_consist_t *ysp_consist_new(ysp_consist_cfg_t *cfg)
{
    if (!cfg || check_counts(cfg) != 0)
        return nullptr;
    auto *t = (ysp_consist_t *)calloc(1, sizeof(ysp_consist_t));
    if (!t)
        return nullptr;
    // calloc gives raw zeroed memory, so the atomic is constructed in place; ysp_consist_delete
    // destroys it by hand to match.
    new (&t->flags) std::atomic<unsigned char>(0);
    // The configuration is kept by pointer and must outlive the tester. Its channel counts must
    // not change meanwhile, as reset and delete size the arrays by them.
    t->cfg = cfg;
    const int n = cfg->channel + cfg->spchannel;
    printf("channel=%d\n", cfg->channel);
    ysp_lockhoard_init(&t->pool, (int)offsetof(ysp_consist_node_t, pool_link), kMaxFreeNodes, node_new,
                       node_delete, t);
    ysp_blockqueue_init(&t->spk_queue);
    ysp_blockqueue_init(&t->mic_queue);
    sem_init(&t->spk_sem, 0, 0);
    sem_init(&t->mic_sem, 0, 0);
    t->bufs = ysp_strbufs_new(n);
    t->faults = (uint32_t *)calloc((size_t)n, sizeof(uint32_t));
    t->results = (ysp_consist_result_t *)calloc((size_t)n, sizeof(ysp_consist_result_t));
    // The threads are initialised before the allocations are checked, because ysp_consist_delete
    // joins them and destroys their semaphores on the failure path too.
    ysp_thread_init(&t->spk_thread, worker_entry<YSP_CONSIST_SPK_RUN, 1>, t);
    ysp_thread_init(&t->mic_thread, worker_entry<YSP_CONSIST_MIC_RUN, 0>, t);
    if (!t->bufs || !t->faults || !t->results) {
        ysp_debug("no memory for %d channels\n", n);
        ysp_consist_delete(t);
        return nullptr;
    }
    // Points into bufs and is not an allocation of its own, so it is not freed separately.
    t->spbufs = t->bufs + cfg->channel;
    // The run bits must be set before the threads start, or a worker would find its bit missing
    // and leave at once.
    t->flags.store(YSP_CONSIST_MIC_RUN | YSP_CONSIST_SPK_RUN);
    if (ysp_thread_start(&t->spk_thread) != 0 || ysp_thread_start(&t->mic_thread) != 0) {
        ysp_consist_delete(t);
        return nullptr;
    }
    ysp_consist_reset(t);
    return t;
}

int ysp_consist_delete(ysp_consist_t *t)
{
    if (!t)
        return 0;
    // The bits are cleared before the wake, so that a woken worker sees them gone. The joins must
    // come before anything is freed, since the workers use the queues, the pool and the buffers.
    t->flags.fetch_and((unsigned char)~(YSP_CONSIST_MIC_RUN | YSP_CONSIST_SPK_RUN));
    ysp_blockqueue_wake(&t->spk_queue);
    ysp_blockqueue_wake(&t->mic_queue);
    ysp_thread_join(&t->spk_thread);
    ysp_thread_join(&t->mic_thread);
    sem_destroy(&t->spk_thread.start_sem);
    sem_destroy(&t->mic_thread.start_sem);
    /* Nodes still queued belong to the pool, which frees them. */
    ysp_lockhoard_clean(&t->pool);
    ysp_blockqueue_clean(&t->spk_queue);
    ysp_blockqueue_clean(&t->mic_queue);
    sem_destroy(&t->spk_sem);
    sem_destroy(&t->mic_sem);
    if (t->bufs)
        ysp_strbufs_delete(t->bufs, t->cfg->channel + t->cfg->spchannel);
    free(t->faults);
    free(t->results);
    t->flags.~atomic();
    free(t);
    return 0;
}

int ysp_consist_set_notify(ysp_consist_t *t, void *user, ysp_consist_notify_f notify)
{
    // These two fields are written without a lock while workers may read them, so they have to be
    // set between tests, not during one.
    t->user = user;
    t->notify = notify;
    return 0;
}

int ysp_consist_reset(ysp_consist_t *t)
{
    const int n = t->cfg->channel + t->cfg->spchannel;
    ysp_strbufs_reset(t->bufs, n);
    memset(t->faults, 0, sizeof(uint32_t) * (size_t)n);
    memset(t->results, 0, sizeof(ysp_consist_result_t) * (size_t)n);
    // Turns the last-microphone reference back on, as an earlier analysis may have cleared it. The
    // run bits are left as they are.
    t->flags.fetch_or(YSP_CONSIST_READY | YSP_CONSIST_LAST_REF);
    return 0;
}

int ysp_consist_feed2(ysp_consist_t *t, const short *samples, int frames, int is_end)
{
    const int nmic = t->cfg->channel, n = nmic + t->cfg->spchannel;
    // Bounds the byte count and the sample index below to the int range: with 10 channels, at most
    // 107374182 frames are taken in one feed.
    if (frames < 0 || (frames > 0 && !samples) || frames > INT32_MAX / 2 / n) {
        ysp_debug("bad feed of %d frames\n", frames);
        return -1;
    }
    if (frames > 0) {
        // Room is made in all channels before a sample is stored, so a failure leaves their
        // lengths equal and nothing half fed.
        for (int c = 0; c < n; ++c)
            if (ysp_strbuf_expand(t->bufs[c], frames * 2) != 0) {
                ysp_debug("no room for %d frames\n", frames);
                return -1;
            }
        for (int c = 0; c < n; ++c) {
            ysp_strbuf_t *b = t->bufs[c];
            short *dst = (short *)(b->data + b->pos);
            // Picks one channel out of the interleaved frames: with 10 channels, frame 2 of
            // channel 3 is samples[23].
            for (int f = 0; f < frames; ++f)
                dst[f] = samples[f * n + c];
            b->pos += frames * 2;
        }
    }
    // The end may come with the last samples or in a feed of 0 frames, for which samples may be
    // null.
    return is_end ? analyse(t) : 0;
}
