#ifndef TINYALSA_PCM_H
#define TINYALSA_PCM_H

/* The PCM part of the tinyalsa interface, over alsa-lib. Values and
 * signatures match the published header so that the real tinyalsa can be
 * linked in its place on the device. */

#ifdef __cplusplus
extern "C" {
#endif

#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002
#define PCM_NORESTART 0x00000004
#define PCM_MONOTONIC 0x00000008
#define PCM_NONBLOCK 0x00000010

enum pcm_format {
    PCM_FORMAT_INVALID = -1,
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    PCM_FORMAT_S24_LE,
    PCM_FORMAT_S24_3LE,
    PCM_FORMAT_S16_BE,
    PCM_FORMAT_S24_BE,
    PCM_FORMAT_S24_3BE,
    PCM_FORMAT_S32_BE,
    PCM_FORMAT_MAX
};

/* A threshold of 0 asks for the default: start 1 (capture) or buffer / 2
 * (playback), stop buffer * 10 (capture) or buffer (playback), silence 0. */
struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;
    unsigned int period_count;
    enum pcm_format format;
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
};

struct pcm;

/* Never null: check pcm_is_ready, and read pcm_get_error when it is not. */
struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config *config);
int pcm_close(struct pcm *pcm);
int pcm_is_ready(const struct pcm *pcm);
const char *pcm_get_error(const struct pcm *pcm);

const struct pcm_config *pcm_get_config(const struct pcm *pcm);
unsigned int pcm_get_channels(const struct pcm *pcm);
unsigned int pcm_get_rate(const struct pcm *pcm);
enum pcm_format pcm_get_format(const struct pcm *pcm);
/* period_size * period_count, in frames. */
unsigned int pcm_get_buffer_size(const struct pcm *pcm);

unsigned int pcm_format_to_bits(enum pcm_format format);
unsigned int pcm_frames_to_bytes(const struct pcm *pcm, unsigned int frames);
unsigned int pcm_bytes_to_frames(const struct pcm *pcm, unsigned int bytes);

int pcm_prepare(struct pcm *pcm);
int pcm_start(struct pcm *pcm);
int pcm_stop(struct pcm *pcm);

/* Frames moved, or a negative errno. An xrun or suspend is recovered and the
 * transfer retried unless the stream was opened with PCM_NORESTART. */
int pcm_writei(struct pcm *pcm, const void *data, unsigned int frame_count);
int pcm_readi(struct pcm *pcm, void *data, unsigned int frame_count);

/* Byte counts; 0 once all of them moved, -ENOSYS unless opened with PCM_MMAP
 * in this direction, otherwise a negative errno. */
int pcm_mmap_write(struct pcm *pcm, const void *data, unsigned int count);
int pcm_mmap_read(struct pcm *pcm, void *data, unsigned int count);

#ifdef __cplusplus
}
#endif

#endif
