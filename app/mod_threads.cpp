/*
 * Carries audio blocks between the daemon's threads in pooled nodes passed through blocking
 * queues. A producer takes a node from the pool that serves the queue, fills it and pushes it; the
 * consumer pops it, uses the data and returns it to that same pool. Capture feeds the engine and
 * the consistency test, the engine's callbacks feed the players, recordings and serial reports,
 * and overfull queues drop nodes rather than hold up a producer. Bits in run_flags end the loops:
 * most waits are bounded, but a consumer that waits without limit also needs a wake-up. Thread
 * state must be initialised before the first step and cleaned after the last.
 */
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "app/mod.h"
#include "ysp/core/debug.h"
#include "ysp/core/file.h"
#include "ysp/core/stats.h"

/* The road of a block: capture, engine, players, recordings, the serial
 * line and the consistency test. Every loop is a shell around one step, so
 * that tests can drive a built hub one block at a time. */

namespace {

// A negative cpu leaves the thread unpinned. Linux accepts at most 15 characters for a thread
// name, so a longer one would not be set.
void begin(jrn_mod_t *hub, const char *name, int cpu)
{
    pthread_setname_np(pthread_self(), name);
    if (cpu >= 0)
        jrn_mod_set_cpu(hub, cpu);
}

bool running(const jrn_mod_t *hub, uint8_t bit)
{
    return (hub->run_flags.load() & bit) != 0;
}

/* The threads wait without limit in the device; a bounded wait lets a
 * cleared run bit end a loop without a wake-up. */
const int kLoopWaitMs = 200;

// Null has two meanings, a time-out or a wake-up, and timed_out tells them apart for callers that
// care. A wait of 0 polls; -1 waits until a node or a wake-up arrives.
jrn_msg_node_t *pop(ysp_blockqueue_t *q, int wait_ms, int *timed_out = nullptr)
{
    ysp_queue_node_t *n = ysp_blockqueue_pop(q, wait_ms, timed_out);
    return n ? jrn_msg_node_of(n) : nullptr;
}

// q must be the queue the node was taken for, since it selects the pool. Another queue could move
// nodes from one pool to the other for good.
void give_back(jrn_mod_t *hub, ysp_blockqueue_t *q, jrn_msg_node_t *node)
{
    jrn_msg_push_node(jrn_mod_pool_of(hub, q), node);
}

/* A node of q's pool with the given type holding bytes of data; null when
 * memory runs out. */
jrn_msg_node_t *node_with(jrn_mod_t *hub, ysp_blockqueue_t *q, jrn_msg_type_t type, const void *data,
                          int bytes)
{
    jrn_msg_node_t *node = jrn_msg_pop_node(jrn_mod_pool_of(hub, q));
    if (!node)
        return nullptr;
    node->type = (int16_t)type;
    // Zero bytes skips the copy: end markers carry no data, and post_copies fills the buffer
    // itself.
    if (bytes > 0 && ysp_strbuf_push(node->buf, data, bytes) != 0) {
        give_back(hub, q, node);
        return nullptr;
    }
    return node;
}

// Pushing hands the node over to the consumer, so it must not be touched afterwards. When no node
// can be had the block is dropped and the caller is not told.
void post(jrn_mod_t *hub, ysp_blockqueue_t *q, jrn_msg_type_t type, const void *data, int bytes)
{
    if (jrn_msg_node_t *node = node_with(hub, q, type, data, bytes))
        ysp_blockqueue_push(q, &node->q_n);
}

/* One sample out of every stride, each written copies times: one frame per
 * sample on a device of that many channels. A block whose copy would not fit
 * an int is not posted. */
void post_copies(jrn_mod_t *hub, ysp_blockqueue_t *q, jrn_msg_type_t type, const short *pcm, int samples,
                 int stride, int copies)
{
    // Computed in 64 bits so that the test against INT_MAX sees the true size: 480 samples in 2
    // copies make 1920 bytes.
    const int64_t bytes = (int64_t)samples * copies * 2;
    if (samples < 0 || copies < 1 || bytes > INT_MAX)
        return;
    jrn_msg_node_t *node = node_with(hub, q, type, nullptr, 0);
    if (!node)
        return;
    if (ysp_strbuf_expand(node->buf, (int)bytes) != 0) {
        give_back(hub, q, node);
        return;
    }
    // Taken after the expand, so that it points into the buffer as grown.
    auto *out = (short *)node->buf->data;
    // With a stride of 6 and 2 copies the output is pcm[0], pcm[0], pcm[6], pcm[6] and so on.
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < copies; ++c)
            *out++ = pcm[(ptrdiff_t)i * stride];
    // The samples were written directly, so the fill length has to be set by hand before the
    // consumer sees the node.
    node->buf->pos = (int)bytes;
    ysp_blockqueue_push(q, &node->q_n);
}

/* Output queues shed load on the producer's side, after its push. */
void limit(jrn_mod_t *hub, ysp_blockqueue_t *q)
{
    // Going over the limit empties the queue instead of trimming it: at the default of 30, the
    // push that makes 31 discards the backlog with the new block in it. That brings the delay back
    // to zero at the price of one gap.
    if (jrn_mod_queue_length(q) > hub->cfg->max_output_length)
        jrn_mod_drop_queued(hub, q);
}

/* An output queue that sheds its oldest nodes beyond max, counted in
 * dropped until it next drains. */
struct Shed {
    // Member pointers let one constant description serve whichever hub is passed in.
    ysp_blockqueue_t jrn_mod_t::*queue;
    int max;
    // Atomic because the producer adds to it while the consumer takes and clears it.
    std::atomic<long long> jrn_mod_t::*dropped;
    const char *what;
};
const Shed kSavepcmShed = {&jrn_mod_t::savepcm_queue, JRN_MOD_SAVEPCM_QUEUE_MAX, &jrn_mod_t::savepcm_dropped,
                           "savepcm"};
const Shed kUartShed = {&jrn_mod_t::uart_queue, JRN_MOD_UART_QUEUE_MAX, &jrn_mod_t::uart_dropped, "uart"};

/* The producer's side: the log gets the count when it reaches 1, 2, 4,
 * 8, ... */
void bound(jrn_mod_t *hub, const Shed &shed)
{
    ysp_blockqueue_t *q = &(hub->*shed.queue);
    while (jrn_mod_queue_length(q) > shed.max) {
        // A wait of 0, so that a producer is not held up when the consumer empties the queue
        // first.
        int timed_out = 0;
        jrn_msg_node_t *node = pop(q, 0, &timed_out);
        if (!node) {
            /* That was a wake-up, not a node: it is the consumer's. */
            if (!timed_out)
                ysp_blockqueue_wake(q);
            return;
        }
        give_back(hub, q, node);
        // fetch_add returns the count before this drop, so n is this drop's own number even with
        // several producers.
        const long long n = (hub->*shed.dropped).fetch_add(1) + 1;
        // Clearing the lowest set bit leaves 0 for powers of two alone: 4 & 3 is 0, while 6 & 5 is
        // 4. A long stall thus logs a handful of lines instead of one per block.
        if ((n & (n - 1)) == 0)
            jrn_mod_log(hub, 1, "%s queue full: %lld dropped", shed.what, n);
    }
}

/* The consumer's side: an empty queue after drops ends the stall, and the
 * log gets its total, which the lines at powers of two seldom name. The
 * next stall counts from 0; a drop racing the exchange falls in one stall
 * or the other, never both. */
void settle(jrn_mod_t *hub, const Shed &shed)
{
    std::atomic<long long> &dropped = hub->*shed.dropped;
    if (dropped.load() == 0 || jrn_mod_queue_length(&(hub->*shed.queue)) != 0)
        return;
    // Reads and clears in one step, so a drop counted in between cannot be lost.
    const long long n = dropped.exchange(0);
    if (n > 0)
        jrn_mod_log(hub, 1, "%s queue drained: %lld dropped", shed.what, n);
}

/* A block for the recordings. */
void post_wav(jrn_mod_t *hub, jrn_msg_type_t type, const void *data, int bytes)
{
    // The push comes before the trimming, so under load the oldest blocks go and the newest stays.
    post(hub, &hub->savepcm_queue, type, data, bytes);
    bound(hub, kSavepcmShed);
}

/* The serial report of value. */
void post_report(jrn_mod_t *hub, int value)
{
    uint8_t report[JRN_UART_REPORT_BYTES];
    jrn_uart_report(report, value);
    post(hub, &hub->uart_queue, JRN_MSG_REPORT, report, sizeof report);
    bound(hub, kUartShed);
}

/* Printed and logged alike. */
#define say(hub, level, fmt, ...)                                                                            \
    do {                                                                                                     \
        ysp_debug(fmt "\n", __VA_ARGS__);                                                                    \
        jrn_mod_log(hub, level, fmt, __VA_ARGS__);                                                           \
    } while (0)

/* Engine output to USB and line-out; copies is the USB frame width. */
void fan_out(jrn_mod_t *hub, short *pcm, int bytes, int copies)
{
    jrn_mod_cfg_t *cfg = hub->cfg;
    /* With use_mul the USB side carries the microphone, not the engine. */
    if (cfg->use_usbaudio && !cfg->use_mul) {
        // Each mono sample becomes a frame of copies channels: 640 bytes with copies = 2 are 320
        // samples and 1280 bytes on the queue. Line-out below gets the block unwidened.
        post_copies(hub, &hub->usbaudio_queue, JRN_MSG_USB_VOICE, pcm, bytes / 2, 1, copies);
        limit(hub, &hub->usbaudio_queue);
    }
    if (cfg->use_lineout) {
        post(hub, &hub->lineout_queue, JRN_MSG_BLOCK, pcm, bytes);
        limit(hub, &hub->lineout_queue);
    }
}

// Types other than 1 and 2 fall to the localisation adapter. The result must match the ops that
// engine_feed looks up for the same audio_type.
void *adapter_of(jrn_mod_t *hub)
{
    switch (hub->cfg->audio_type) {
    case 1:
        return hub->vboxebf;
    case 2:
        return hub->gainnetbf;
    default:
        return hub->ssl;
    }
}

// The call with is_end set and no data closes the stream. An engine without a feed function or
// adapter gives -1 and nothing is fed.
int engine_feed(jrn_mod_t *hub, char *data, int bytes, int is_end)
{
    jrn_mod_engine_ops_t *ops = jrn_mod_engine_ops(hub->cfg->audio_type);
    void *adapter = adapter_of(hub);
    if (!ops || !ops->feed || !adapter)
        return -1;
    return ops->feed(adapter, data, bytes, is_end);
}

// The collector calls this with the hub that jrn_mod_uart_bind registered as user.
void on_frame(void *user, const uint8_t *frame, int len)
{
    jrn_uart_cmd_run(&((jrn_mod_t *)user)->uart_cmd, frame, len);
}

int port_write(void *user, const void *data, int bytes)
{
    auto *hub = (jrn_mod_t *)user;
    return hub->uart ? jrn_uart_write(hub->uart, data, bytes) : -1;
}

/* Hands back every queued node and eats pending wake-ups. */
void empty_queue(jrn_mod_t *hub, ysp_blockqueue_t *q)
{
    // Only a time-out proves the queue empty. A null without one was a wake-up, and the loop goes
    // on so that the wake-up cannot reach a later session.
    for (;;) {
        int timed_out = 0;
        jrn_msg_node_t *node = pop(q, 0, &timed_out);
        if (node)
            give_back(hub, q, node);
        else if (timed_out)
            return;
    }
}

} // namespace

// A snapshot under the queue's lock: other threads may push or pop before the caller acts on it,
// so it serves for limits and logs, not as a promise that a pop will succeed.
int jrn_mod_queue_length(ysp_blockqueue_t *queue)
{
    pthread_mutex_lock(&queue->lockqueue.mutex);
    const int n = queue->lockqueue.queue.length;
    pthread_mutex_unlock(&queue->lockqueue.mutex);
    return n;
}

// Serial reports have a pool of their own; the other queues share one.
jrn_msg_t *jrn_mod_pool_of(jrn_mod_t *hub, const ysp_blockqueue_t *queue)
{
    return queue == &hub->uart_queue ? hub->report_msg : hub->msg;
}

int jrn_mod_drop_queued(jrn_mod_t *hub, ysp_blockqueue_t *queue)
{
    // The length is fixed up front so that the loop ends even while a producer keeps pushing. A
    // node the consumer takes first costs one short wait and is skipped.
    const int n = jrn_mod_queue_length(queue);
    for (int i = 0; i < n; ++i)
        if (jrn_msg_node_t *node = pop(queue, 1))
            give_back(hub, queue, node);
    return n;
}

/* ---- capture ---- */

int jrn_mod_rcd_init(jrn_mod_t *hub, jrn_mod_rcd_t *st)
{
    const jrn_mod_cfg_t *cfg = hub->cfg;
    // Also sets det to null, so a clean after a failed init has nothing to delete.
    memset(st, 0, sizeof *st);
    st->k = jrn_mod_cfg_block_channels(cfg);
    // Frame width of the microphone copies: a use_uac device of two or more channels gets each
    // sample repeated across its frame, others get plain mono.
    st->dup = cfg->usbaudio.use_uac && cfg->usbaudio.channel >= 2 ? cfg->usbaudio.channel : 1;
    /* Checked where the configuration loads; a size that does not fit
     * still stops here. */
    const int64_t head = (int64_t)st->k * cfg->skip_head_tm * 32, win = (int64_t)cfg->spk_energy_time * 32;
    const double consist = (double)(cfg->consist_time * 32000.0f * (float)st->k);
    // The last test is written as a negated <= so that a NaN is refused too; a plain > would let
    // it through to the int conversion.
    if (st->k < 1 || head > INT_MAX || head < INT_MIN || win > INT_MAX || win < INT_MIN ||
        !(fabs(consist) <= (double)INT_MAX)) {
        ysp_debug("capture sizes out of range\n");
        return -1;
    }
    // With 6 channels and a skip_head_tm of 200 this is 6 x 200 x 32 = 38400 bytes.
    st->head_bytes = (int)head;
    st->consist_len = (int)consist;
    st->win = (int)win;
    st->det = ysp_strbuf_new(1024, 1.0f);
    return st->det ? 0 : -1;
}

int jrn_mod_rcd_clean(jrn_mod_rcd_t *st)
{
    if (st->det)
        ysp_strbuf_delete(st->det);
    // Makes a second clean harmless.
    st->det = nullptr;
    return 0;
}

// The gains are applied in place, so the microphone copy, engine, consistency test and detector
// below all see the scaled samples. Returns 0 when the block was empty or fell into the skipped
// head, 1 when it was processed.
int jrn_mod_rcd_block(jrn_mod_t *hub, jrn_mod_rcd_t *st, char *data, int bytes)
{
    const jrn_mod_cfg_t *cfg = hub->cfg;
    if (bytes <= 0) {
        if (cfg->debug)
            ysp_debug("read bytes=%d\n", bytes);
        return 0;
    }
    // Blocks are dropped whole. With 38400 bytes to skip and blocks of 6144, six are dropped
    // (36864) and the seventh, which crosses the mark, is passed on complete.
    if (st->head_count < st->head_bytes) {
        if (st->head_count + bytes < st->head_bytes) {
            st->head_count += bytes;
            return 0;
        }
        // Pinned to the limit, so later blocks skip this test and the count cannot overflow.
        st->head_count = st->head_bytes;
    }
    const int k = st->k, frames = bytes / 2 / k;
    auto *s = (short *)data;
    // Microphones come first in a frame and the references last, hence the split at k - spknum.
    if (cfg->mic_shift != 1.0f || cfg->spk_shift != 1.0f)
        jrn_data_change_vol2(s, bytes, k - cfg->spknum, cfg->spknum, cfg->mic_shift, cfg->spk_shift);

    if (cfg->use_mul && cfg->use_usbaudio) {
        // A stride of k picks the first channel of each frame.
        post_copies(hub, &hub->usbaudio_queue, JRN_MSG_MIC_COPY, s, frames, k, st->dup);
        limit(hub, &hub->usbaudio_queue);
    }

    post(hub, &hub->jform_queue, JRN_MSG_BLOCK, data, bytes);

    // The length test closes the session's intake: once enough bytes are counted, no further block
    // is posted until a new start resets the counter.
    if (hub->consist && running(hub, JRN_MOD_RUN_CONSIST) && hub->consist_bytes.load() < st->consist_len) {
        post(hub, &hub->consist_queue, JRN_MSG_CONSIST_BLOCK, data, bytes);
        // fetch_add returns the old total, so adding bytes again gives the new one. The block that
        // crosses the limit is still tested, and the end marker follows it once: for 1920000 bytes
        // and blocks of 6144 that is block 313.
        if (hub->consist_bytes.fetch_add(bytes) + bytes >= st->consist_len)
            post(hub, &hub->consist_queue, JRN_MSG_CONSIST_END, nullptr, 0);
    }

    const int ch = cfg->spk_energy_channel;
    // A window under 2 bytes holds no sample, and a window of 0 would keep the loop below from
    // ending.
    if (ch >= 0 && ch < k && st->win >= 2) {
        if (ysp_strbuf_expand(st->det, frames * 2) == 0) {
            // Appended behind what the last block left over, so windows run on across block
            // borders.
            auto *d = (short *)(st->det->data + st->det->pos);
            for (int f = 0; f < frames; ++f)
                d[f] = s[f * k + ch];
            st->det->pos += frames * 2;
        }
        /* A block may hold several windows. */
        while (st->det->pos >= st->win) {
            // win counts bytes, the sum wants samples: 4096 bytes are 2048 samples.
            const float sum = ysp_short_abs_sum((const short *)st->det->data, st->win / 2);
            if (cfg->debug)
                ysp_debug("+=====================>>>>>>>>>sum=%f\n", sum);
            // One window at or below the threshold ends the run, so only consecutive loud windows
            // add up.
            if (sum <= cfg->spk_energy_threshold) {
                st->loud_count = 0;
            } else if (++st->loud_count > cfg->spk_energy_cnt && cfg->use_uart) {
                // With spk_energy_cnt = 10 the first report goes out at the 11th loud window in a
                // row and repeats with each further one.
                post_report(hub, JRN_UART_SPEAKER_ACTIVE);
                // Holds the counter just above the limit, so a long loud stretch keeps reporting
                // without the counter growing.
                st->loud_count = cfg->spk_energy_cnt + 1;
            }
            // The null destination discards the window just measured; the rest stays for the next
            // round.
            ysp_strbuf_pop(st->det, nullptr, st->win);
        }
    }
    return 1;
}

int jrn_mod_rcd_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-capture", 1);
    jrn_mod_rcd_t st;
    if (jrn_mod_rcd_init(hub, &st) != 0) {
        ysp_debug("capture state new failed\n");
        return -1;
    }
    while (running(hub, JRN_MOD_RUN_CAPTURE)) {
        // The buffer remains the recorder's: it is changed in place but not freed here.
        ysp_strbuf_t *buf = jrn_record_read(hub->record);
        jrn_mod_rcd_block(hub, &st, buf->data, buf->pos);
    }
    jrn_mod_rcd_clean(&st);
    return 0;
}

/* ---- engine ---- */

int jrn_mod_jform_init(jrn_mod_t *hub, jrn_mod_jform_t *st)
{
    const jrn_record_cfg_t &rcd = hub->cfg->rcd;
    // Milliseconds to bytes of 16-bit samples, where dividing by 500 stands for x 2 / 1000: 8
    // channels, 16 ms at 16000 Hz give 4096 bytes.
    const int64_t bytes = (int64_t)rcd.channel * rcd.buf_time * rcd.sample_rate / 500;
    // Set before the size check, so that a clean after a refusal frees null.
    st->conv = nullptr;
    if (bytes < 0 || bytes > INT_MAX)
        return -1;
    st->conv_bytes = (int)bytes;
    // At least one byte is asked for, because calloc may return null for a size of 0, which would
    // look like a failure.
    st->conv = (char *)calloc((size_t)std::max(st->conv_bytes, 1), 1);
    return st->conv ? 0 : -1;
}

int jrn_mod_jform_clean(jrn_mod_t *, jrn_mod_jform_t *st)
{
    free(st->conv);
    st->conv = nullptr;
    return 0;
}

int jrn_mod_jform_step(jrn_mod_t *hub, jrn_mod_jform_t *st, int wait_ms)
{
    const jrn_mod_cfg_t *cfg = hub->cfg;
    const int queued = jrn_mod_queue_length(&hub->jform_queue);
    // An engine this far behind does not catch up block by block; the backlog is thrown away and
    // work resumes with fresh audio.
    if (queued > cfg->max_add_count) {
        say(hub, 0, "jform clean=============>>%d", queued);
        jrn_mod_drop_queued(hub, &hub->jform_queue);
    }
    jrn_msg_node_t *node = pop(&hub->jform_queue, wait_ms);
    if (!node)
        return 0;
    if (cfg->debug) {
        const int n = jrn_mod_queue_length(&hub->jform_queue);
        if (n > 2)
            say(hub, 0, "jform =============>>%d", n);
    }
    // The same width that capture used to form the block; the frame arithmetic below relies on
    // that.
    const int k = jrn_mod_cfg_block_channels(cfg);
    char *data = node->buf->data;
    int bytes = node->buf->pos;
    if (hub->in_resample) {
        /* The output is never longer than the input: room for as many
         * frames as came in, within the buffer. */
        spx_uint32_t in = (spx_uint32_t)(bytes / 2 / k);
        // Counted in frames, not samples or bytes: 6144 bytes of 6 channels are 512 frames. The
        // call takes both counts by pointer and overwrites them with the frames consumed and
        // produced.
        spx_uint32_t out = std::min(in, (spx_uint32_t)(st->conv_bytes / 2 / k));
        memset(st->conv, 0, (size_t)std::min(bytes, st->conv_bytes));
        speex_resampler_process_interleaved_int(hub->in_resample, (const spx_int16_t *)data, &in,
                                                (spx_int16_t *)st->conv, &out);
        data = st->conv;
        // out now holds the frames really produced, so the engine gets no stale tail of the
        // buffer.
        bytes = (int)out * 2 * k;
    }
    if (cfg->log_wav_on)
        post_wav(hub, JRN_MSG_WAV_INPUT, data, bytes);
    engine_feed(hub, data, bytes, 0);
    // Returned only after the feed, because without resampling data still points into this node.
    give_back(hub, &hub->jform_queue, node);
    return 1;
}

int jrn_mod_jform_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-engine", 3);
    jrn_mod_jform_t st;
    if (jrn_mod_jform_init(hub, &st) != 0)
        return -1;
    while (running(hub, JRN_MOD_RUN_ENGINE))
        jrn_mod_jform_step(hub, &st, kLoopWaitMs);
    // Sent from the engine thread after its last step, so the end cannot overtake a block in
    // progress.
    engine_feed(hub, nullptr, 0, 1);
    jrn_mod_jform_clean(hub, &st);
    return 0;
}

/* ---- engine output ---- */

void jrn_mod_on_vboxebf(void *user, short *pcm, int bytes)
{
    auto *hub = (jrn_mod_t *)user;
    const jrn_mod_cfg_t *cfg = hub->cfg;
    // Scales in place ahead of the branches, so players, resampler and recording get the same
    // level.
    if (cfg->echo_shift != 1.0f)
        jrn_data_change_vol(pcm, bytes, cfg->echo_shift);
    if (cfg->use_resample) {
        // Nothing is fanned out here: the resampled blocks go to the players through
        // jrn_mod_on_resample.
        ysp_resample_feed(hub->resample, (const char *)pcm, bytes, 0);
    } else {
        const jrn_play_cfg_t &usb = cfg->usbaudio;
        fan_out(hub, pcm, bytes, usb.use_uac && usb.channel >= 2 && !cfg->use_mul ? usb.channel : 1);
    }
    // Records the engine's output before any resampling, so the recording keeps the engine's rate.
    if (cfg->log_wav_on)
        post_wav(hub, JRN_MSG_WAV_OUTPUT, pcm, bytes);
}

void jrn_mod_on_resample(void *user, short *pcm, int bytes)
{
    auto *hub = (jrn_mod_t *)user;
    // The lower bound of 1 matters because post_copies drops a block whose copy count is less.
    fan_out(hub, pcm, bytes, std::max(hub->cfg->usbaudio.channel, 1));
}

void jrn_mod_on_vboxebf_ssl(void *user, int theta, float nspecsum)
{
    auto *hub = (jrn_mod_t *)user;
    // The filter steps even when the serial line is off, so its state follows the engine
    // regardless.
    const int v = jrn_dirfilter_step(&hub->dirfilter, theta, nspecsum);
    if (hub->cfg->use_uart)
        post_report(hub, v);
}

/* ---- players ---- */

int jrn_mod_usb_init(jrn_mod_t *hub, jrn_mod_usb_t *st)
{
    const jrn_play_cfg_t &usb = hub->cfg->usbaudio;
    memset(st, 0, sizeof *st);
    // 100 ms of 16-bit silence: 48000 Hz with 2 channels gives 19200 bytes.
    const int64_t bytes = (int64_t)usb.sample_rate * usb.channel * 100 / 1000 * 2;
    if (bytes < 0 || bytes > INT_MAX)
        return -1;
    st->zero_bytes = (int)bytes;
    st->zero = (char *)calloc((size_t)std::max(st->zero_bytes, 1), 1);
    return st->zero ? 0 : -1;
}

int jrn_mod_usb_clean(jrn_mod_t *hub, jrn_mod_usb_t *st)
{
    free(st->zero);
    st->zero = nullptr;
    // The device is stopped only if a node ever started it.
    if (st->started)
        jrn_play_stop(hub->play);
    st->started = 0;
    return 0;
}

int jrn_mod_usb_step(jrn_mod_t *hub, jrn_mod_usb_t *st, int wait_ms)
{
    const jrn_mod_cfg_t *cfg = hub->cfg;
    jrn_msg_node_t *node = pop(&hub->usbaudio_queue, wait_ms);
    if (!node)
        return 0;
    if (cfg->debug) {
        // write_ms is still the previous node's write time here; this node's is measured further
        // down.
        if (st->write_ms > 5.0) {
            ysp_debug("wwwwwwwwwwwwwwwwwwwww>>%f\n", st->write_ms);
            jrn_mod_log(hub, 0, "wwwwwwwwwwwwwwwwwwwwww>>%f", st->write_ms);
        }
        const int n = jrn_mod_queue_length(&hub->usbaudio_queue);
        if (n > 3) {
            ysp_debug("usbaudio =============>>%d %f\n", n, st->write_ms);
            jrn_mod_log(hub, 0, "usbaudio =============>>%d", n);
        }
    }
    // The device starts with the first node rather than with the thread, so it does not run dry
    // while no audio arrives. The silence written first gives the real blocks a cushion against
    // jitter.
    if (!st->started) {
        st->started = 1;
        jrn_play_start(hub->play);
        memset(st->zero, 0, (size_t)st->zero_bytes);
        const int r = jrn_play_write(hub->play, st->zero, st->zero_bytes, 1);
        if (r < 0)
            ysp_debug("play zero buf %d\n", r);
    }
    const double t0 = time_get_ms();
    ysp_strbuf_t *b = node->buf;
    // Gain, recording, then playback: the recording holds what the device is given. A node that
    // fits neither branch, such as engine voice under use_mul, goes back to the pool unplayed.
    if (node->type == JRN_MSG_MIC_COPY) {
        if (cfg->mic2_shift != 1.0f)
            jrn_data_change_vol((short *)b->data, b->pos, cfg->mic2_shift);
        if (cfg->log_wav_on)
            post_wav(hub, JRN_MSG_MIC_COPY, b->data, b->pos);
        jrn_play_write(hub->play, b->data, b->pos, 1);
    } else if (node->type == JRN_MSG_USB_VOICE && !cfg->use_mul) {
        /* The engine's voice, already shaped for the device. */
        jrn_play_write(hub->play, b->data, b->pos, 1);
    }
    // Kept for the debug lines of the next step.
    st->write_ms = time_get_ms() - t0;
    give_back(hub, &hub->usbaudio_queue, node);
    return 1;
}

int jrn_mod_usbaudio_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-usb", 2);
    jrn_mod_usb_t st;
    if (jrn_mod_usb_init(hub, &st) != 0)
        return -1;
    pthread_attr_t attr;
    sched_param param = {};
    int policy = 0;
    pthread_attr_init(&attr);
    pthread_attr_getschedpolicy(&attr, &policy);
    pthread_attr_getschedparam(&attr, &param);
    pthread_attr_destroy(&attr);
    printf("==================== usb audio scurrent priroytiy %d/%d\n", policy, param.sched_priority);
    fflush(stdout);
    while (running(hub, JRN_MOD_RUN_USB))
        jrn_mod_usb_step(hub, &st, kLoopWaitMs);
    jrn_mod_usb_clean(hub, &st);
    return 0;
}

int jrn_mod_lineout_step(jrn_mod_t *hub, int *started, int wait_ms)
{
    jrn_msg_node_t *node = pop(&hub->lineout_queue, wait_ms);
    if (!node)
        return 0;
    const int n = jrn_mod_queue_length(&hub->lineout_queue);
    if (n > 10)
        say(hub, 0, "lineout =============>>%d", n);
    // started belongs to the caller and outlives the step, so the device is started once, on the
    // first block.
    if (!*started) {
        *started = 1;
        jrn_play2_start(hub->play2);
    }
    jrn_play2_write(hub->play2, node->buf->data, node->buf->pos);
    give_back(hub, &hub->lineout_queue, node);
    return 1;
}

int jrn_mod_lineout_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-lineout", -1);
    int started = 0;
    while (running(hub, JRN_MOD_RUN_LINEOUT))
        jrn_mod_lineout_step(hub, &started, kLoopWaitMs);
    jrn_play2_stop(hub->play2);
    return 0;
}

/* ---- recordings ---- */

int jrn_mod_savepcm_step(jrn_mod_t *hub, long long *written, int wait_ms)
{
    int timed_out = 0;
    // The result separates three cases for the loop: -1 for a wake-up, 0 for a time-out and 1 for
    // a node handled.
    jrn_msg_node_t *node = pop(&hub->savepcm_queue, wait_ms, &timed_out);
    if (!node) {
        if (!timed_out)
            return -1;
        settle(hub, kSavepcmShed);
        return 0;
    }
    if (hub->cfg->debug) {
        const int n = jrn_mod_queue_length(&hub->savepcm_queue);
        if (n > 10) {
            ysp_debug("savepcm =============>>%d\n", n);
            jrn_mod_log(hub, 0, "savepcm ===============>>%d", n);
        }
    }
    /* Recording stops for good 8 MiB short of the measured free space; any
     * disk larger than the bytes a long long counts is as good as endless. */
    const long long kib = std::min(std::max(hub->free_space, 8192LL), LLONG_MAX / 1024);
    // Free space counts in KiB: 1048576 gives (1048576 - 8192) x 1024 = 1065353216 bytes. At 8192
    // or less the limit is 0 and nothing is written.
    const long long limit = (kib - 8192) * 1024;
    ysp_wavfile_t *w = nullptr;
    switch (node->type) {
    case JRN_MSG_WAV_INPUT:
        w = hub->mul;
        break;
    case JRN_MSG_WAV_OUTPUT:
        w = hub->single;
        break;
    case JRN_MSG_MIC_COPY:
        w = hub->tmp;
        break;
    default:
        break;
    }
    // The total covers the three recordings together. It is tested before the block is added, so
    // the last block may pass the limit by less than its own size. Nodes over the limit are still
    // popped and returned, which keeps the queue moving.
    if (w && *written < limit) {
        *written += node->buf->pos;
        ysp_wavfile_write(w, node->buf->data, node->buf->pos);
    }
    give_back(hub, &hub->savepcm_queue, node);
    settle(hub, kSavepcmShed);
    return 1;
}

int jrn_mod_savepcm_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-wav", 0);
    long long written = 0;
    // Waits without limit, so clearing the run bit is not enough to stop this loop: the queue must
    // be woken too.
    while (running(hub, JRN_MOD_RUN_WAV))
        if (jrn_mod_savepcm_step(hub, &written, -1) < 0)
            break;
    return 0;
}

/* ---- serial line ---- */

int jrn_mod_uart_step(jrn_mod_t *hub, int wait_ms)
{
    jrn_msg_node_t *node = pop(&hub->uart_queue, wait_ms);
    const int got = node ? 1 : 0;
    if (node) {
        // The writer is told whether a consistency test or an upgrade is in progress, read afresh
        // for each node.
        jrn_uart_write_node(hub->uart, node, running(hub, JRN_MOD_RUN_CONSIST),
                            hub->uart_cmd.upgrading.load());
        give_back(hub, &hub->uart_queue, node);
    }
    // Runs on empty passes too, so the total of a stall is logged within about one loop wait of
    // the queue draining.
    settle(hub, kUartShed);
    return got;
}

int jrn_mod_uart_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-uart-w", -1);
    while (running(hub, JRN_MOD_RUN_UART_W))
        jrn_mod_uart_step(hub, kLoopWaitMs);
    return 0;
}

int jrn_mod_uart_read_step(jrn_mod_t *hub)
{
    if (!hub->uart) {
        /* The port's own read time-out, so that no port is no spin. */
        usleep(300 * 1000);
        return 0;
    }
    char buf[1024];
    const int n = (int)read(hub->uart->fd, buf, sizeof buf);
    // The collector gets bytes as they arrive and on_frame gets the frames it finds. A read error
    // pauses for 100 ms, so a lasting one does not spin the thread.
    if (n > 0)
        jrn_uart_collector_feed(&hub->uart_rx, buf, n);
    else if (n < 0)
        usleep(100 * 1000);
    return std::max(n, 0);
}

int jrn_mod_uart_read_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-uart-r", -1);
    while (running(hub, JRN_MOD_RUN_UART_R))
        jrn_mod_uart_read_step(hub);
    return 0;
}

// Must run before the reader thread starts, as that thread feeds the collector and runs commands
// through these callbacks. The lambdas capture nothing, which lets them convert to plain function
// pointers; the hub reaches them as user data.
void jrn_mod_uart_bind(jrn_mod_t *hub)
{
    jrn_uart_collector_init(&hub->uart_rx);
    jrn_uart_collector_set_notify(&hub->uart_rx, hub, on_frame);
    hub->uart_cmd.user_data = hub;
    hub->uart_cmd.write = port_write;
    hub->uart_cmd.consist_start = [](void *u) { jrn_mod_consist_start((jrn_mod_t *)u); };
    hub->uart_cmd.consist_stop = [](void *u) { jrn_mod_consist_stop((jrn_mod_t *)u); };
    // The filter is initialised first and then takes its settings from the configuration.
    jrn_dirfilter_init(&hub->dirfilter, nullptr);
    jrn_dirfilter_configure(&hub->dirfilter, hub->cfg);
}

/* ---- consistency test ---- */

void jrn_mod_consist_start(jrn_mod_t *hub)
{
    // A start while the run bit is set does nothing. A test that finished by itself keeps its bit,
    // so a stop has to come before the next start.
    if (!hub->cfg->use_consist || !hub->consist || running(hub, JRN_MOD_RUN_CONSIST))
        return;
    /* Blocks a stopped session left behind must not feed this one. */
    empty_queue(hub, &hub->consist_queue);
    // Counter and faults are cleared before the bit is set, because capture posts blocks as soon
    // as it sees the bit.
    hub->consist_bytes.store(0);
    for (int i = 0; i < hub->n_mic_faults; ++i)
        __atomic_store_n(&hub->mic_faults[i], 0, __ATOMIC_RELAXED);
    // Set before the thread starts: with the bit clear, its first step would end the thread.
    hub->run_flags.fetch_or(JRN_MOD_RUN_CONSIST);
    const int r = jrn_mod_thread_start_hook ? jrn_mod_thread_start_hook(hub, &hub->consist_thread)
                                            : ysp_thread_start(&hub->consist_thread);
    if (r != 0)
        ysp_debug("consist thread start failed\n");
}

void jrn_mod_consist_stop(jrn_mod_t *hub)
{
    if (!hub->cfg->use_consist || !hub->consist || !running(hub, JRN_MOD_RUN_CONSIST))
        return;
    // The order matters: the cleared bit stops capture from posting and tells the consumer to
    // quit, the wake-up frees it from its unlimited wait, and the join makes sure it is done with
    // the detector and the queue.
    hub->run_flags.fetch_and((uint8_t)~JRN_MOD_RUN_CONSIST);
    ysp_blockqueue_wake(&hub->consist_queue);
    ysp_thread_join(&hub->consist_thread);
    // Removes blocks posted around the stop, and the wake-up too if the thread had already
    // finished.
    empty_queue(hub, &hub->consist_queue);
}

// Eleven bytes: 0xFF, nine fault flags and their sum. Faults on the first and third microphones
// give FF 01 00 01, six zeros, then 02. Positions beyond n_mic_faults report 0.
void jrn_mod_consist_report(const jrn_mod_t *hub, uint8_t out[11])
{
    out[0] = 0xFF;
    unsigned sum = 0;
    for (int i = 0; i < 9; ++i) {
        out[1 + i] = i < hub->n_mic_faults && __atomic_load_n(&hub->mic_faults[i], __ATOMIC_RELAXED) ? 1 : 0;
        sum += out[1 + i];
    }
    out[10] = (uint8_t)(sum % 256);
}

// Returns 0 to end the thread and 1 to go on.
int jrn_mod_consist_step(jrn_mod_t *hub, int wait_ms)
{
    jrn_msg_node_t *node = pop(&hub->consist_queue, wait_ms);
    // Tested after the wait, so a node popped during a stop is returned unused and the detector is
    // reset for the next session.
    if (!running(hub, JRN_MOD_RUN_CONSIST)) {
        if (node)
            give_back(hub, &hub->consist_queue, node);
        ysp_consist_reset(hub->consist);
        return 0;
    }
    if (!node)
        return 1;
    const int k = jrn_mod_cfg_block_channels(hub->cfg);
    if (node->type == JRN_MSG_CONSIST_BLOCK) {
        if (hub->cfg->log_wav_on && hub->consit)
            ysp_wavfile_write(hub->consit, node->buf->data, node->buf->pos);
        // Bytes to frames: 6144 / 6 / 2 = 512.
        ysp_consist_feed2(hub->consist, (const short *)node->buf->data, node->buf->pos / k / 2, 0);
        give_back(hub, &hub->consist_queue, node);
        return 1;
    }
    if (node->type != JRN_MSG_CONSIST_END) {
        give_back(hub, &hub->consist_queue, node);
        return 1;
    }
    // Closes the detector's input before the report is built, so that faults flagged during this
    // call are still counted.
    ysp_consist_feed2(hub->consist, nullptr, 0, 1);
    uint8_t report[11];
    jrn_mod_consist_report(hub, report);
    printf("write mic:\n");
    int sum = 0;
    // The second figure printed is the running total, so the last line shows the number of faulty
    // microphones.
    for (int i = 1; i <= 9; ++i) {
        sum += report[i];
        printf("mic err[%d/%d]:%d ", i, 9, report[i]);
        printf("  %d\n", sum);
    }
    fflush(stdout);
    if (hub->uart)
        jrn_uart_write(hub->uart, report, sizeof report);
    give_back(hub, &hub->consist_queue, node);
    ysp_consist_reset(hub->consist);
    return 0;
}

// Waits without limit between blocks and ends either on the end marker or on a stop, which wakes
// it.
int jrn_mod_consist_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-consist", -1);
    while (jrn_mod_consist_step(hub, -1)) {
    }
    return 0;
}

void jrn_mod_on_consist(void *user, int code, int channel, float)
{
    auto *hub = (jrn_mod_t *)user;
    // Codes 0 to 3 mark a microphone as faulty and so reach the report; codes 5 to 8 are printed
    // only.
    if (code >= 0 && code <= 3) {
        printf("===========>>>>>>>>>schannel=%d\n", channel - 1);
        fflush(stdout);
        // channel counts from 1, so channel 3 sets mic_faults[2]. The range test keeps the write
        // inside the n_mic_faults entries.
        if (channel >= 1 && channel <= hub->n_mic_faults)
            __atomic_store_n(&hub->mic_faults[channel - 1], 1, __ATOMIC_RELAXED);
    } else if (code >= 5 && code <= 8) {
        // Numbered on from the test's own channels: with 6 of them, channel 1 prints as 6.
        printf("===========>>>>>>>>>schannel=%d\n", channel + hub->consist_cfg->channel - 1);
        fflush(stdout);
    }
}
