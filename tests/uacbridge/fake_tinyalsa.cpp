/*
 * Implements the tinyalsa calls without a sound device: each stream is a heap record, and what
 * happens to it is copied into one shared State. pcm_open allocates the record even when it
 * refuses, and pcm_close frees it, so the live count exposes a leak. Transfers log the size asked
 * for and take their result from a scripted queue, or report success once the queue is empty.
 * State outlives a single test, so reset has to run before the next one.
 */
#include "fake_tinyalsa.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

struct pcm {
    fake_pcm::Open open;
    pcm_config config;
    char error[128];
};

namespace fake_pcm {

State &state()
{
    static State s;
    return s;
}

void reset() { state() = State(); }

// Changes the stream itself; the copy in State::opens keeps the answer given at open time.
void set_ready(struct pcm *pcm, bool ready) { pcm->open.ready = ready; }

} // namespace fake_pcm

namespace {

// Takes scripted results in order, one per transfer. full is the caller's success value: the frame
// count for pcm_writei and pcm_readi, 0 for the mapped calls.
int next_result(std::deque<int> &results, int full)
{
    if (results.empty())
        return full;
    int r = results.front();
    results.pop_front();
    return r;
}

} // namespace

extern "C" {

struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags, const struct pcm_config *config)
{
    fake_pcm::State &s = fake_pcm::state();
    struct pcm *p = new pcm{};
    p->open.card = card;
    p->open.device = device;
    p->open.flags = flags;
    memcpy(p->open.config, config, sizeof p->open.config);
    p->config = *config;
    p->open.ready = !s.accept || s.accept(p->open);
    if (!p->open.ready)
        snprintf(p->error, sizeof p->error, "refused by the fake");
    s.opens.push_back(p->open);
    // A refused stream counts as live too, so the caller has to close it to bring the count back
    // to 0.
    ++s.live;
    if (!p->open.ready && s.on_refuse)
        s.on_refuse(p->open);
    return p;
}

int pcm_close(struct pcm *pcm)
{
    fake_pcm::State &s = fake_pcm::state();
    s.closes.push_back(pcm->open);
    --s.live;
    delete pcm;
    return 0;
}

int pcm_is_ready(const struct pcm *pcm) { return pcm->open.ready; }
const char *pcm_get_error(const struct pcm *pcm) { return pcm->error; }
const struct pcm_config *pcm_get_config(const struct pcm *pcm) { return &pcm->config; }
unsigned int pcm_get_channels(const struct pcm *pcm) { return pcm->config.channels; }
unsigned int pcm_get_rate(const struct pcm *pcm) { return pcm->config.rate; }
enum pcm_format pcm_get_format(const struct pcm *pcm) { return pcm->config.format; }
unsigned int pcm_get_buffer_size(const struct pcm *pcm) { return pcm->config.period_size * pcm->config.period_count; }

unsigned int pcm_format_to_bits(enum pcm_format format)
{
    return format == PCM_FORMAT_S16_LE ? 16 : format == PCM_FORMAT_S32_LE ? 32 : 0;
}

unsigned int pcm_frames_to_bytes(const struct pcm *pcm, unsigned int frames)
{
    return frames * pcm->config.channels * pcm_format_to_bits(pcm->config.format) / 8;
}

unsigned int pcm_bytes_to_frames(const struct pcm *pcm, unsigned int bytes)
{
    return bytes / pcm_frames_to_bytes(pcm, 1);
}

int pcm_prepare(struct pcm *) { return 0; }
int pcm_start(struct pcm *) { return 0; }
int pcm_stop(struct pcm *) { return 0; }

int pcm_writei(struct pcm *pcm, const void *data, unsigned int frame_count)
{
    fake_pcm::State &s = fake_pcm::state();
    s.writes.push_back(frame_count);
    // Logged before the result is chosen, so written also holds the full data of failed and short
    // writes.
    s.written.append((const char *)data, pcm_frames_to_bytes(pcm, frame_count));
    return next_result(s.write_results, (int)frame_count);
}

int pcm_readi(struct pcm *pcm, void *data, unsigned int frame_count)
{
    fake_pcm::State &s = fake_pcm::state();
    s.reads.push_back(frame_count);
    int r = next_result(s.read_results, (int)frame_count);
    // A short read fills just the r frames it reports; an error leaves the buffer alone.
    if (r > 0)
        memset(data, s.fill, pcm_frames_to_bytes(pcm, (unsigned)r));
    return r;
}

int pcm_mmap_write(struct pcm *, const void *data, unsigned int count)
{
    fake_pcm::State &s = fake_pcm::state();
    s.writes.push_back(count);
    s.written.append((const char *)data, count);
    return next_result(s.write_results, 0);
}

int pcm_mmap_read(struct pcm *, void *data, unsigned int count)
{
    fake_pcm::State &s = fake_pcm::state();
    s.reads.push_back(count);
    int r = next_result(s.read_results, 0);
    // 0 means success here and count is in bytes, so the whole request is filled.
    if (r >= 0)
        memset(data, s.fill, count);
    return r;
}

} // extern "C"
