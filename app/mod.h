#ifndef APP_MOD_H
#define APP_MOD_H
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include <speex/speex_resampler.h>

#include "app/consist.h"
#include "app/mod_cfg.h"
#include "app/msg.h"
#include "app/play.h"
#include "app/record.h"
#include "app/resample.h"
#include "app/uart.h"
#include "app/uart_proto.h"
#include "ysp/core/blockqueue.h"
#include "ysp/core/log.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/strbuf.h"
#include "ysp/core/thread.h"
#include "ysp/core/wavfile.h"

/* The hub: everything the worker builds from the top-level configuration,
 * owned by one zero-filled allocation. */

/* Run bits: a thread loops while its bit is set. */
enum {
    JRN_MOD_RUN_WAV = 1 << 0,
    JRN_MOD_RUN_CAPTURE = 1 << 1,
    JRN_MOD_RUN_ENGINE = 1 << 2,
    JRN_MOD_RUN_CONSIST = 1 << 3,
    JRN_MOD_RUN_USB = 1 << 4,
    JRN_MOD_RUN_LINEOUT = 1 << 5,
    JRN_MOD_RUN_UART_W = 1 << 6,
    JRN_MOD_RUN_UART_R = 1 << 7,
};

/* The serial and WAV queues' lengths: beyond them the producer drops the
 * oldest nodes (a stale direction is worth nothing; a recording that falls
 * behind loses blocks rather than growing the worker). The WAV bound rides
 * out the writer's ordinary stalls (a loaded machine at twice real time
 * outgrows 256) and holds a stalled card to about 10 MiB of nodes. Serial
 * reports travel in nodes of their own size. */
enum { JRN_MOD_UART_QUEUE_MAX = 16, JRN_MOD_SAVEPCM_QUEUE_MAX = 1024, JRN_MOD_REPORT_NODE_BYTES = 64 };

typedef struct jrn_mod jrn_mod_t;

/* One engine adapter kind, by audio_type. The configuration is loaded from
 * vboxebf_fn; bind installs the hub's callbacks; input_channels is the
 * frame width the adapter expects. An entry without cfg_new is a kind this
 * build cannot run. */
typedef struct {
    const char *name; /* "MOD_BF_...", for the resname line */
    void *(*cfg_new)(const char *path);
    int (*cfg_delete)(void *cfg);
    void *(*adapter_new)(void *cfg);
    int (*adapter_delete)(void *adapter);
    int (*bind)(void *adapter, jrn_mod_t *hub);
    int (*start)(void *adapter);
    int (*feed)(void *adapter, char *data, int bytes, int is_end);
    int (*input_channels)(void *adapter);
} jrn_mod_engine_ops_t;

enum { JRN_MOD_ENGINE_TYPES = 4 }; /* audio_type 1 .. 3 */

/* The entry for audio_type, null outside 1 .. 3. Writable so that tests can
 * install a fake adapter. */
jrn_mod_engine_ops_t *jrn_mod_engine_ops(int audio_type);

struct jrn_mod {
    jrn_mod_cfg_t *cfg; /* not owned */
    jrn_record_t *record;
    jrn_play_t *play;
    jrn_play2_t *play2;
    ysp_thread_t usbaudio_thread;
    ysp_blockqueue_t usbaudio_queue;
    ysp_thread_t lineout_thread;
    ysp_blockqueue_t lineout_queue;
    ysp_main_cfg_t *uart_main_cfg; /* holds a jrn_uart_cfg_t */
    jrn_uart_t *uart;
    ysp_thread_t uart_thread;
    ysp_thread_t uart_read_thread;
    ysp_blockqueue_t uart_queue;
    float theta;      /* smoothed direction */
    float prev_theta; /* anchor direction */
    /* Adapters and tester, held untyped: the table of kinds knows their
     * types. */
    void *vboxebf_cfg;
    void *vboxebf;
    void *gainnetbf_cfg;
    void *gainnetbf;
    ysp_consist_cfg_t *consist_cfg;
    ysp_consist_t *consist;
    void *ssl_cfg;
    void *ssl;
    ysp_resample_t *resample;
    SpeexResamplerState *in_resample;
    ysp_log_t *log;
    ysp_thread_t rcd_thread;
    ysp_thread_t jform_thread;
    ysp_blockqueue_t jform_queue;
    ysp_thread_t savepcm_thread;
    ysp_blockqueue_t savepcm_queue;
    ysp_thread_t consist_thread;
    ysp_blockqueue_t consist_queue;
    jrn_msg_t *msg;
    ysp_wavfile_t *mul;
    ysp_wavfile_t *single;
    ysp_wavfile_t *tmp;
    ysp_wavfile_t *consit;
    ysp_strbuf_t *mul_fn;
    ysp_strbuf_t *single_fn;
    ysp_strbuf_t *tmp_fn;
    ysp_strbuf_t *uart_buf;         /* serial reply */
    char *mic_faults;               /* one byte per microphone of the consistency test */
    int n_mic_faults;               /* bytes allocated */
    long long free_space;           /* KiB left on the recording disk */
    std::atomic<int> consist_bytes; /* fed to the running consistency test */
    std::atomic<uint8_t> run_flags;
    unsigned int made;                      /* queues and records initialised, for the delete */
    jrn_dirfilter_t dirfilter;              /* engine thread only */
    jrn_uart_cmd_ctx_t uart_cmd;            /* what host commands reach */
    jrn_uart_collector_t uart_rx;           /* serial reader only */
    jrn_msg_t *report_msg;                  /* the serial queue's pool */
    std::atomic<long long> uart_dropped;    /* reports dropped from the full serial queue since it drained */
    std::atomic<long long> savepcm_dropped; /* blocks dropped from the full WAV queue since it drained */
};

/* The supervisor's pid; 0 in a worker that runs without one. */
extern int jrn_supervisor_pid;

/* Builds the hub; null (everything made so far freed) on failure. */
jrn_mod_t *jrn_mod_new(jrn_mod_cfg_t *cfg);
/* Frees a hub that was never started. */
int jrn_mod_delete(jrn_mod_t *hub);
int jrn_mod_start(jrn_mod_t *hub);
int jrn_mod_engine_new(jrn_mod_t *hub, int audio_type);
/* Pins the calling thread to cpu; reports on stdout and in the log. */
int jrn_mod_set_cpu(jrn_mod_t *hub, int cpu);

/* Opens the four recordings under cache_path and measures the free space. */
int jrn_log_wav_file_new(jrn_mod_t *hub);
/* The free-space command's output: the last line, as a decimal number; 0
 * when there is none. */
long long jrn_mod_read_free_space(FILE *f);

/* Every thread start goes through this; tests replace it to record the
 * order and the run bits without running anything. 0 or -1. */
typedef int (*jrn_mod_thread_start_f)(jrn_mod_t *hub, ysp_thread_t *thread);
extern jrn_mod_thread_start_f jrn_mod_thread_start_hook;

/* Thread routines and callbacks the hub hands out. */
int jrn_mod_rcd_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_jform_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_lineout_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_usbaudio_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_savepcm_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_uart_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_uart_read_entry(void *hub, ysp_thread_t *thread);
int jrn_mod_consist_entry(void *hub, ysp_thread_t *thread);
void jrn_mod_on_vboxebf(void *hub, short *pcm, int bytes);
void jrn_mod_on_vboxebf_ssl(void *hub, int theta, float nspecsum);
void jrn_mod_on_resample(void *hub, short *pcm, int bytes);
/* audio_type 3: prints the talker's azimuth, nothing else. */
void jrn_mod_on_ssl(void *hub, const struct jrn_ssl_result *direction);
void jrn_mod_on_consist(void *hub, int code, int channel, float value);

/* Each thread loop is a thin shell around these steps, which tests call
 * on a built hub. wait_ms < 0 waits without limit. */

/* The capture thread's state: sizes derived from the configuration and what
 * lives for the thread's whole life. */
typedef struct {
    int k;           /* channels of a captured block */
    int head_bytes;  /* discarded at the start */
    int consist_len; /* bytes of one consistency test */
    int win;         /* loudspeaker detector window, bytes */
    int head_count;  /* discarded so far; head_bytes once reached */
    int loud_count;
    int dup;           /* copies of each channel-0 sample sent to USB */
    ysp_strbuf_t *det; /* detector samples */
} jrn_mod_rcd_t;

int jrn_mod_rcd_init(jrn_mod_t *hub, jrn_mod_rcd_t *st);
int jrn_mod_rcd_clean(jrn_mod_rcd_t *st);
/* One captured block of st->k channels, changed in place by the gains;
 * 1 when processed, 0 when skipped or discarded. */
int jrn_mod_rcd_block(jrn_mod_t *hub, jrn_mod_rcd_t *st, char *data, int bytes);

typedef struct {
    char *conv; /* input conversion buffer */
    int conv_bytes;
} jrn_mod_jform_t;

int jrn_mod_jform_init(jrn_mod_t *hub, jrn_mod_jform_t *st);
int jrn_mod_jform_clean(jrn_mod_t *hub, jrn_mod_jform_t *st);
/* Sheds load, then feeds one node: 1 when fed, 0 when nothing came. */
int jrn_mod_jform_step(jrn_mod_t *hub, jrn_mod_jform_t *st, int wait_ms);

typedef struct {
    char *zero; /* 100 ms of silence in the USB format */
    int zero_bytes;
    int started;
    double write_ms; /* the previous write's duration */
} jrn_mod_usb_t;

int jrn_mod_usb_init(jrn_mod_t *hub, jrn_mod_usb_t *st);
int jrn_mod_usb_clean(jrn_mod_t *hub, jrn_mod_usb_t *st);
int jrn_mod_usb_step(jrn_mod_t *hub, jrn_mod_usb_t *st, int wait_ms);
/* started: the player was opened by an earlier node. */
int jrn_mod_lineout_step(jrn_mod_t *hub, int *started, int wait_ms);
/* 1 for a node, 0 when the wait timed out, -1 on a wake-up: the WAV
 * thread's end. written counts the bytes recorded. */
int jrn_mod_savepcm_step(jrn_mod_t *hub, long long *written, int wait_ms);
int jrn_mod_uart_step(jrn_mod_t *hub, int wait_ms);
/* Reads one chunk of up to 1024 bytes and runs the commands it completes;
 * the bytes read. */
int jrn_mod_uart_read_step(jrn_mod_t *hub);
/* 1 while the test goes on, 0 once the thread must end. */
int jrn_mod_consist_step(jrn_mod_t *hub, int wait_ms);
/* Binds the serial reader's frames to the commands and sets up the
 * direction filter; part of construction. */
void jrn_mod_uart_bind(jrn_mod_t *hub);
/* The host's consistency commands. */
void jrn_mod_consist_start(jrn_mod_t *hub);
void jrn_mod_consist_stop(jrn_mod_t *hub);
/* FF, nine bytes (1 faulty) for microphones 1 to 9, their sum mod 256. */
void jrn_mod_consist_report(const jrn_mod_t *hub, uint8_t out[11]);
/* The pool the nodes of a queue come from and go back to. */
jrn_msg_t *jrn_mod_pool_of(jrn_mod_t *hub, const ysp_blockqueue_t *queue);
/* Pops what is queued now, each pop waiting at most 1 ms, nodes back to
 * the pool; the count taken. */
int jrn_mod_drop_queued(jrn_mod_t *hub, ysp_blockqueue_t *queue);
int jrn_mod_queue_length(ysp_blockqueue_t *queue);

/* Writes a line to the hub's log when it is open. */
#define jrn_mod_log(hub, level, ...)                                                                         \
    do {                                                                                                     \
        if ((hub)->log)                                                                                      \
            ysp_log_printf((hub)->log, __FUNCTION__, __LINE__, (level), __VA_ARGS__);                        \
    } while (0)

#endif
