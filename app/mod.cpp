/*
 * Builds, starts and frees the hub, the one object through which the worker's threads and
 * callbacks reach each other. jrn_mod_new creates the queues, devices, node pools and the audio
 * engine in dependency order, and jumps to jrn_mod_delete at the first step it cannot do without.
 * The engine kind is picked by audio_type from a table of function pointers, so construction,
 * start and deletion share one path for all kinds. jrn_mod_start then raises a run bit for each
 * thread and starts it, the capture thread last. jrn_mod_delete stops no thread, so it suits only
 * a hub that has not been started. The configuration belongs to the caller and must outlive the
 * hub.
 */
#include "app/mod.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/board.h"
#include "app/cfg_load.h"
#include "app/cpu_pin.h"
#include "app/gainnetbf.h"
#include "app/vboxebf.h"
#include "app/ssl.h"
#include "app/uart_cfg.h"
#include "ysp/core/debug.h"
#include "ysp/core/file.h"

int jrn_supervisor_pid = 0;
// Null in normal running, in which case start_thread calls ysp_thread_start directly.
jrn_mod_thread_start_f jrn_mod_thread_start_hook = nullptr;

namespace {

/* Which queues and thread records exist, so that a hub whose construction
 * stopped half-way is cleaned exactly. */
enum {
    MADE_WAV = 1 << 0,
    MADE_USB = 1 << 1,
    MADE_LINEOUT = 1 << 2,
    MADE_ENGINE = 1 << 3,
    // Covers one queue with two thread records, the serial writer and the serial reader.
    MADE_UART = 1 << 4,
    MADE_CONSIST = 1 << 5,
};

// Makes a zero-terminated copy for functions that take a C string, because a ysp_string_t is read
// by its length. A length of zero or less gives an empty string and leaves data untouched.
std::string str_of(const ysp_string_t &s)
{
    return s.len > 0 ? std::string(s.data, (size_t)s.len) : std::string();
}

// Initialises a queue and the one or two threads that serve it, passing the hub to each routine.
// The second thread is tried only when the first succeeded. Any non-zero result counts as failure
// for the callers.
int init_queue(jrn_mod_t *hub, unsigned made, ysp_blockqueue_t *q, ysp_thread_t *t, ysp_thread_route_f route,
               ysp_thread_t *t2 = nullptr, ysp_thread_route_f route2 = nullptr)
{
    if (ysp_blockqueue_init(q) != 0)
        return -1;
    // The bit is set as soon as the queue exists and before the threads are tried, so that a
    // failed thread initialisation still gets its queue cleaned.
    hub->made |= made;
    int ret = ysp_thread_init(t, route, hub);
    if (t2 && ret == 0)
        ret = ysp_thread_init(t2, route2, hub);
    return ret;
}

/* Hands every queued node back to its pool, then cleans the queue. */
void clean_queue(jrn_mod_t *hub, unsigned made, ysp_blockqueue_t *q)
{
    // The hub starts zero-filled, so a queue whose bit is clear was never initialised and must not
    // be popped or cleaned.
    if (!(hub->made & made))
        return;
    jrn_msg_t *pool = jrn_mod_pool_of(hub, q);
    ysp_queue_node_t *n;
    // A wait of 0 makes the loop end once the queue is empty. The WAV, USB and line-out queues are
    // built before hub->msg, so the clean-up also has to work without a pool; nodes are then
    // deleted one by one.
    while ((n = ysp_blockqueue_pop(q, 0, nullptr)) != nullptr) {
        if (pool)
            jrn_msg_push_node(pool, jrn_msg_node_of(n));
        else
            jrn_msg_node_delete(jrn_msg_node_of(n));
    }
    ysp_blockqueue_clean(q);
}

/* A complete line to the log, without its newline (the log adds one). */
void log_text(jrn_mod_t *hub, const char *func, int line, int level, const char *text)
{
    if (!hub->log)
        return;
    int len = (int)strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        --len;
    // The text goes in as an argument and not as the format, so a percent sign in a path or
    // message is printed as it stands. The precision leaves out the final newline.
    ysp_log_printf(hub->log, func, line, level, "%.*s", len, text);
}

/* Printed like a diagnostic and logged at the same level. */
__attribute__((format(printf, 5, 6))) void say_at(jrn_mod_t *hub, const char *func, int line, int level,
                                                  const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 511 characters is cut and still terminated. Callers end their format
    // with a newline: stdout needs it, and log_text takes it off again for the log.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s:%d:%s", func, line, text);
    fflush(stdout);
    log_text(hub, func, line, level, text);
}
// A macro, so that the function name and line are those of the place that reports, not those of
// say_at.
#define say(hub, level, ...) say_at(hub, __FUNCTION__, __LINE__, level, __VA_ARGS__)

/* The last log survives a restart, since opening the log truncates it. */
ysp_log_t *open_log(const std::string &dir)
{
    std::string path = dir + "/jvoice.log";
    // One earlier log is kept: rename replaces a jvoice.log.1 that is already there. The result is
    // not checked, so a failed rename does not prevent the new log from being opened.
    if (access(path.c_str(), F_OK) == 0)
        rename(path.c_str(), (path + ".1").c_str());
    return ysp_log_new(path.c_str());
}

// Appends a path made from a directory and a time, then one zero byte so that buf->data can be
// used as a C string. For a directory /x and t = 1500, the format "%.*s/mul.%f.wav" gives
// /x/mul.1500.000000.wav. A format without %f simply ignores t.
int push_path(ysp_strbuf_t *buf, const char *fmt, const std::string &dir, double t)
{
    int ret = ysp_strbuf_push_f(buf, fmt, (int)dir.size(), dir.data(), t);
    if (ret == 0)
        ret = ysp_strbuf_push(buf, "", 1);
    return ret;
}

/* Adapter kinds. */
jrn_mod_engine_ops_t engine_ops[JRN_MOD_ENGINE_TYPES] = {
    {},
    {
        "MOD_BF_VBOXEBF",
        [](const char *path) -> void * { return jrn_vboxebf_cfg_new(path); },
        [](void *c) { return jrn_vboxebf_cfg_delete((jrn_vboxebf_cfg_t *)c); },
        [](void *c) -> void * { return jrn_vboxebf_new((jrn_vboxebf_cfg_t *)c); },
        [](void *a) { return jrn_vboxebf_delete((jrn_vboxebf_t *)a); },
        [](void *a, jrn_mod_t *hub) {
            // This kind has two outputs, audio and direction, each with its own callback. Only the
            // result of the second call is returned.
            jrn_vboxebf_set_notify((jrn_vboxebf_t *)a, hub, jrn_mod_on_vboxebf);
            return jrn_vboxebf_set_notify3((jrn_vboxebf_t *)a, hub, jrn_mod_on_vboxebf_ssl);
        },
        [](void *a) { return jrn_vboxebf_start((jrn_vboxebf_t *)a); },
        [](void *a, char *data, int bytes, int is_end) {
            return jrn_vboxebf_feed((jrn_vboxebf_t *)a, data, bytes, is_end);
        },
        [](void *a) {
            auto *v = (jrn_vboxebf_t *)a;
            // Skipped channels still take up room in each input frame, so they count towards the
            // width: 6 used and 2 skipped channels need frames of 8.
            return v->channel + v->cfg->n_skip_channels;
        },
    },
    {
        "MOD_BF_GAINNETBF",
        [](const char *path) -> void * { return jrn_gainnetbf_cfg_new(path); },
        [](void *c) { return jrn_gainnetbf_cfg_delete((jrn_gainnetbf_cfg_t *)c); },
        [](void *c) -> void * { return jrn_gainnetbf_new((jrn_gainnetbf_cfg_t *)c); },
        [](void *a) { return jrn_gainnetbf_delete((jrn_gainnetbf_t *)a); },
        [](void *a, jrn_mod_t *hub) {
            // Shares the audio callback with the kind above but installs no direction callback.
            return jrn_gainnetbf_set_notify((jrn_gainnetbf_t *)a, hub, jrn_mod_on_vboxebf);
        },
        [](void *a) { return jrn_gainnetbf_start((jrn_gainnetbf_t *)a); },
        [](void *a, char *data, int bytes, int is_end) {
            return jrn_gainnetbf_feed((jrn_gainnetbf_t *)a, data, bytes, is_end);
        },
        [](void *a) {
            auto *g = (jrn_gainnetbf_t *)a;
            return g->channel + g->cfg->n_skip_channels;
        },
    },
    {
        "MOD_BF_SSL",
        [](const char *path) -> void * { return jrn_ssl_cfg_new(path); },
        [](void *c) { return jrn_ssl_cfg_delete((jrn_ssl_cfg_t *)c); },
        [](void *c) -> void * { return jrn_ssl_new((jrn_ssl_cfg_t *)c); },
        [](void *a) { return jrn_ssl_delete((jrn_ssl_t *)a); },
        [](void *a, jrn_mod_t *hub) { return jrn_ssl_set_notify((jrn_ssl_t *)a, hub, jrn_mod_on_ssl); },
        [](void *a) { return jrn_ssl_start((jrn_ssl_t *)a); },
        [](void *a, char *data, int bytes, int is_end) {
            return jrn_ssl_feed((jrn_ssl_t *)a, data, bytes, is_end);
        },
        [](void *a) {
            auto *s = (jrn_ssl_t *)a;
            return s->channel + s->cfg->n_skip_channels;
        },
    },
};

/* Where the hub keeps the configuration and adapter of a kind. */
void engine_slots(jrn_mod_t *hub, int audio_type, void ***cfg, void ***adapter)
{
    // The default branch stands for kind 3. Callers look the kind up with jrn_mod_engine_ops
    // first, so a number outside 1 to 3 does not get here.
    switch (audio_type) {
    case 1:
        *cfg = &hub->vboxebf_cfg, *adapter = &hub->vboxebf;
        break;
    case 2:
        *cfg = &hub->gainnetbf_cfg, *adapter = &hub->gainnetbf;
        break;
    default:
        *cfg = &hub->ssl_cfg, *adapter = &hub->ssl;
        break;
    }
}

int start_thread(jrn_mod_t *hub, ysp_thread_t *thread)
{
    return jrn_mod_thread_start_hook ? jrn_mod_thread_start_hook(hub, thread) : ysp_thread_start(thread);
}

/* The tester, or none when its pack does not load or does not match the
 * captured frame; the hub then runs without consistency tests. */
void consist_new(jrn_mod_t *hub)
{
    // Each way to fail leaves hub->consist null and falls through to one clean-up below. The
    // channel check wants microphones plus spchannel to equal the captured width: 6 + 2 fits a
    // block of 8, 7 + 2 does not.
    jrn_mod_cfg_t *cfg = hub->cfg;
    std::string fn = str_of(cfg->consist_fn);
    hub->consist_cfg = ysp_consist_cfg_new_bin(fn.c_str());
    if (!hub->consist_cfg) {
        say(hub, 2, "consist cfg load failed\n");
    } else if (hub->consist_cfg->channel + hub->consist_cfg->spchannel != jrn_mod_cfg_block_channels(cfg)) {
        say(hub, 2, "consist cfg channel=%d spchannel=%d, captured %d channels\n", hub->consist_cfg->channel,
            hub->consist_cfg->spchannel, jrn_mod_cfg_block_channels(cfg));
    } else {
        hub->consist = ysp_consist_new(hub->consist_cfg);
        if (!hub->consist)
            say(hub, 2, "consist new failed\n");
    }
    if (!hub->consist) {
        if (hub->consist_cfg)
            ysp_consist_cfg_delete_bin(hub->consist_cfg);
        hub->consist_cfg = nullptr;
        // Written into the caller's configuration, so whatever reads use_consist from here on sees
        // the test as switched off.
        cfg->use_consist = 0;
        return;
    }
    ysp_consist_set_notify(hub->consist, hub, jrn_mod_on_consist);
    ysp_debug("============>>>>>>>>>consist channel=%d\n", hub->consist_cfg->channel);
    /* The report reads nine microphones whatever the count. */
    hub->n_mic_faults = std::max(2 * hub->consist_cfg->channel, 10);
    hub->mic_faults = (char *)calloc((size_t)hub->n_mic_faults, 1);
}

// Receives the messages of jrn_cpu_pin. The count and the errors go to the log only, the errors at
// level 2; every other kind is also printed on stdout.
void report_cpu(void *user, int kind, const char *text)
{
    auto *hub = (jrn_mod_t *)user;
    switch (kind) {
    case JRN_CPU_COUNT:
        log_text(hub, __FUNCTION__, __LINE__, 0, text);
        break;
    case JRN_CPU_SET_ERROR:
    case JRN_CPU_GET_ERROR:
        log_text(hub, __FUNCTION__, __LINE__, 2, text);
        break;
    default:
        log_text(hub, __FUNCTION__, __LINE__, 0, text);
        printf("%s", text);
        fflush(stdout);
        break;
    }
}

} // namespace

jrn_mod_engine_ops_t *jrn_mod_engine_ops(int audio_type)
{
    // Index 0 of the table is an empty placeholder that lets audio_type serve as the index. It is
    // refused here along with negative numbers and 4 and above.
    return audio_type >= 1 && audio_type < JRN_MOD_ENGINE_TYPES ? &engine_ops[audio_type] : nullptr;
}

long long jrn_mod_read_free_space(FILE *f)
{
    char line[1024];
    // Starts empty so that a command without output yields 0. Each line read replaces the one
    // before: a heading followed by 5120 gives 5120, while a heading of words alone gives 0, since
    // strtoll finds no digits at its start.
    char last[1024] = "";
    while (fgets(line, sizeof line, f))
        memcpy(last, line, sizeof line);
    last[strcspn(last, "\n")] = 0;
    return strtoll(last, nullptr, 10);
}

int jrn_log_wav_file_new(jrn_mod_t *hub)
{
    jrn_mod_cfg_t *cfg = hub->cfg;
    // Without a cache path the name buffers were never filled, so their data must not be used
    // below.
    if (cfg->cache_path.len <= 0)
        return 0;
    const int k = jrn_mod_cfg_block_channels(cfg);
    const int bps = cfg->rcd.bytes_per_sample;
    char consit_fn[1024];
    snprintf(consit_fn, sizeof consit_fn, "%.*s/consit.wav", cfg->cache_path.len, cfg->cache_path.data);
    const struct {
        ysp_wavfile_t **w;
        int rate;
        int channels;
        // mul takes the rate after input conversion when use_in_resample is set, while consit
        // keeps the device rate in either case. Both are as wide as a captured block.
        const char *path;
    } files[] = {
        {&hub->mul, cfg->use_in_resample ? 16000 : cfg->rcd.sample_rate, k, hub->mul_fn->data},
        {&hub->single, 16000, 1, hub->single_fn->data},
        {&hub->tmp, 16000, cfg->usbaudio.channel, hub->tmp_fn->data},
        {&hub->consit, cfg->rcd.sample_rate, k, consit_fn},
    };
    int ret = 0;
    // A file that fails does not stop the others; the failure is only remembered in ret. The
    // writer is stored in the hub before it is checked, so jrn_mod_delete frees it even when it
    // could not be opened.
    for (const auto &f : files) {
        ysp_wavfile_t *w = ysp_wavfile_new(f.rate);
        *f.w = w;
        if (!w || ysp_wavfile_set_channel2(w, f.channels, bps) != 0) {
            ysp_debug("wav writer for %s refused\n", f.path);
            ret = -1;
            continue;
        }
        w->interval = 0;
        /* A fresh recording's header says empty, which readers accept. */
        wavehdr_set_size(&w->header, 0);
        if (ysp_wavfile_open(w, f.path) != 0) {
            ysp_debug("open %s failed\n", f.path);
            ret = -1;
        }
    }
    char cmd[JRN_BOARD_CMD_MAX];
    // Cleared first, so that a command that cannot be built or run leaves 0 and not an earlier
    // measurement.
    hub->free_space = 0;
    if (jrn_board_cmd_free_space(cmd, sizeof cmd) == 0) {
        FILE *p = jrn_board_popen(cmd, "r");
        if (p) {
            hub->free_space = jrn_mod_read_free_space(p);
            jrn_board_pclose(p);
        }
    }
    return ret;
}

int jrn_mod_engine_new(jrn_mod_t *hub, int audio_type)
{
    jrn_mod_engine_ops_t *ops = jrn_mod_engine_ops(audio_type);
    // An entry with no name is treated like an unknown kind.
    if (!ops || !ops->name) {
        ysp_debug("not supported bf type, please check res/cfg.\n");
        jrn_mod_log(hub, 1, "not supported bf type, please check res/cfg.");
        return -1;
    }
    const ysp_string_t &fn = hub->cfg->vboxebf_fn;
    char line[1024];
    snprintf(line, sizeof line, "%s resname=%.*s\n", ops->name, fn.len, fn.data);
    printf("%s", line);
    fflush(stdout);
    log_text(hub, __FUNCTION__, __LINE__, 0, line);
    void **cfg_slot, **adapter_slot;
    // The results go straight into the hub's slots. When a later step fails nothing is freed here,
    // because jrn_mod_delete finds the configuration and the adapter through the same slots.
    engine_slots(hub, audio_type, &cfg_slot, &adapter_slot);
    *cfg_slot = ops->cfg_new ? ops->cfg_new(str_of(fn).c_str()) : nullptr;
    if (!*cfg_slot)
        return -1;
    *adapter_slot = ops->adapter_new(*cfg_slot);
    if (!*adapter_slot)
        return -1;
    ops->bind(*adapter_slot, hub);
    const int k = jrn_mod_cfg_block_channels(hub->cfg);
    const int width = ops->input_channels ? ops->input_channels(*adapter_slot) : k;
    // A width mismatch is reported but does not fail the construction.
    if (width != k)
        say(hub, 2, "engine takes %d channels, a captured block has %d\n", width, k);
    return 0;
}

jrn_mod_t *jrn_mod_new(jrn_mod_cfg_t *cfg)
{
    const int self = getpid();
    ysp_debug("=================>>>>>>>>>>old:%d\n", getpriority(PRIO_PROCESS, (id_t)self));
    // -20 is the highest priority and normally needs privilege. The result is not checked, so the
    // worker carries on at its old priority if the call is refused; the two debug lines show the
    // value before and after.
    setpriority(PRIO_PROCESS, (id_t)self, -20);
    ysp_debug("=================>>>>>>>>>>new:%d\n", getpriority(PRIO_PROCESS, (id_t)self));

    // The failure path depends on the zero fill: null pointers and a clear made field tell
    // jrn_mod_delete what was never built.
    auto *hub = (jrn_mod_t *)calloc(1, sizeof(jrn_mod_t));
    if (!hub)
        return nullptr;
    hub->theta = 90.0f;
    hub->prev_theta = 90.0f;
    // Must be set before the first jump to fail, since jrn_mod_delete reads audio_type through it.
    hub->cfg = cfg;
    jrn_mod_uart_bind(hub);
    hub->mul_fn = ysp_strbuf_new(64, 0);
    hub->single_fn = ysp_strbuf_new(64, 0);
    hub->tmp_fn = ysp_strbuf_new(64, 0);
    hub->uart_buf = ysp_strbuf_new(64, 0);
    if (!hub->mul_fn || !hub->single_fn || !hub->tmp_fn || !hub->uart_buf)
        goto fail;

    // An empty cache path means no recordings, no WAV queue and no log; messages sent through say
    // still reach stdout. The mul and single names carry the start time, so they differ from run
    // to run, while tmp.wav keeps its name.
    if (cfg->cache_path.len > 0) {
        const double t = time_get_ms();
        const std::string dir = str_of(cfg->cache_path);
        ysp_mkdir(dir.c_str());
        if (push_path(hub->mul_fn, "%.*s/mul.%f.wav", dir, t) != 0 ||
            push_path(hub->single_fn, "%.*s/single.%f.wav", dir, t) != 0 ||
            push_path(hub->tmp_fn, "%.*s/tmp.wav", dir, t) != 0)
            goto fail;
        if (init_queue(hub, MADE_WAV, &hub->savepcm_queue, &hub->savepcm_thread, jrn_mod_savepcm_entry) != 0)
            goto fail;
        if (cfg->use_log)
            hub->log = open_log(dir);
        // The result is ignored on purpose of the flow here: a recording that cannot be opened
        // does not stop the hub from being built.
        if (cfg->log_wav_on)
            jrn_log_wav_file_new(hub);
    }

    {
        char stamp[YSP_BUILD_TIMESTAMP_SIZE];
        ysp_get_build_timestamp(stamp);
        printf("BUILD AT %s\n", stamp);
        fflush(stdout);
        jrn_mod_log(hub, 0, "BUILD AT %s", stamp);
    }

    if (cfg->use_usbaudio) {
        if (init_queue(hub, MADE_USB, &hub->usbaudio_queue, &hub->usbaudio_thread, jrn_mod_usbaudio_entry) !=
            0)
            goto fail;
        hub->play = jrn_play_new(&cfg->usbaudio);
        if (!hub->play)
            goto fail;
    }
    if (cfg->use_lineout) {
        if (init_queue(hub, MADE_LINEOUT, &hub->lineout_queue, &hub->lineout_thread, jrn_mod_lineout_entry) !=
            0)
            goto fail;
        hub->play2 = jrn_play2_new(&cfg->lineout);
        if (!hub->play2)
            goto fail;
    }

    hub->resample = ysp_resample_new(960);
    if (!hub->resample)
        goto fail;
    ysp_resample_set_notify(hub->resample, hub, jrn_mod_on_resample);

    // The capture device has to be open before the pool is made, because the pool's node size is
    // taken from the device's period buffer.
    hub->record = jrn_record_new(&cfg->rcd);
    if (!hub->record) {
        say(hub, 2, "capture device open failed\n");
        goto fail;
    }

    if (ysp_thread_init(&hub->rcd_thread, jrn_mod_rcd_entry, hub) != 0)
        goto fail;
    /* Nodes hold a whole period without growing. */
    hub->msg = jrn_msg_new2(std::max((int)JRN_MSG_NODE_BYTES, hub->record->buf->length));
    if (!hub->msg)
        goto fail;
    if (init_queue(hub, MADE_ENGINE, &hub->jform_queue, &hub->jform_thread, jrn_mod_jform_entry) != 0)
        goto fail;

    if (cfg->use_in_resample) {
        int err = 0;
        // One resampler handles all interleaved channels of a block and turns every three input
        // frames into one, so 960 frames at 48000 become 320 at 16000. The 5 is the Speex quality,
        // on its scale of 0 to 10.
        hub->in_resample =
            speex_resampler_init((spx_uint32_t)jrn_mod_cfg_block_channels(cfg), 48000, 16000, 5, &err);
        if (!hub->in_resample) {
            say(hub, 2, "input resampler new failed: %d\n", err);
            goto fail;
        }
    }

    if (jrn_mod_engine_new(hub, cfg->audio_type) != 0) {
        jrn_mod_log(hub, 2, "audio engine new fiald! type=%d", cfg->audio_type);
        goto fail;
    }

    if (cfg->use_uart) {
        hub->report_msg = jrn_msg_new2(JRN_MOD_REPORT_NODE_BYTES);
        if (!hub->report_msg ||
            init_queue(hub, MADE_UART, &hub->uart_queue, &hub->uart_thread, jrn_mod_uart_entry,
                       &hub->uart_read_thread, jrn_mod_uart_read_entry) != 0)
            goto fail;
        // A serial configuration that does not load leaves hub->uart null without failing the
        // construction, although the queue and both threads are already set up.
        hub->uart_main_cfg =
            jrn_cfg_load<jrn_uart_cfg_t, jrn_uart_cfg_init, jrn_uart_cfg_clean, jrn_uart_cfg_update_local,
                         jrn_uart_cfg_update>(str_of(cfg->uart_fn).c_str());
        if (hub->uart_main_cfg)
            hub->uart = jrn_uart_new((jrn_uart_cfg_t *)hub->uart_main_cfg->cfg);
    }

    if (cfg->use_consist) {
        // The test thread is only prepared here; jrn_mod_start does not start it.
        hub->run_flags.fetch_and((uint8_t)~JRN_MOD_RUN_CONSIST);
        if (init_queue(hub, MADE_CONSIST, &hub->consist_queue, &hub->consist_thread, jrn_mod_consist_entry) !=
            0)
            goto fail;
        ysp_debug("======================>>>>consist_fn=%.*s\n", cfg->consist_fn.len, cfg->consist_fn.data);
        consist_new(hub);
    }

    jrn_mod_log(hub, 0, "MODULE NEW OK!");
    ysp_debug("MOD NEW OK!!!\n");
    return hub;

// Reached from any depth of construction. A variable with an initialiser must not be added at
// function level between the first goto and this label, because C++ forbids a jump past its
// initialisation; keep such variables inside inner blocks.
fail:
    jrn_mod_delete(hub);
    return nullptr;
}

int jrn_mod_delete(jrn_mod_t *hub)
{
    if (!hub)
        return -1;
    jrn_mod_cfg_t *cfg = hub->cfg;
    // Each queue is emptied before the pool that takes its nodes back is deleted; the serial queue
    // comes before report_msg for the same reason.
    clean_queue(hub, MADE_ENGINE, &hub->jform_queue);
    clean_queue(hub, MADE_LINEOUT, &hub->lineout_queue);
    if (hub->play2)
        jrn_play2_delete(hub->play2);
    clean_queue(hub, MADE_USB, &hub->usbaudio_queue);
    if (hub->play)
        jrn_play_delete(hub->play);
    clean_queue(hub, MADE_WAV, &hub->savepcm_queue);
    if (hub->record)
        jrn_record_delete(hub->record);
    if (hub->in_resample)
        speex_resampler_destroy(hub->in_resample);
    if (hub->resample)
        ysp_resample_delete(hub->resample);
    // Looks the slots up by audio_type again, so that value must not change between construction
    // and deletion. The adapter goes before its configuration, which it still points to.
    if (jrn_mod_engine_ops_t *ops = jrn_mod_engine_ops(cfg->audio_type)) {
        void **cfg_slot, **adapter_slot;
        engine_slots(hub, cfg->audio_type, &cfg_slot, &adapter_slot);
        if (*adapter_slot)
            ops->adapter_delete(*adapter_slot);
        if (*cfg_slot)
            ops->cfg_delete(*cfg_slot);
    }
    clean_queue(hub, MADE_UART, &hub->uart_queue);
    if (hub->report_msg)
        jrn_msg_delete(hub->report_msg);
    if (hub->uart)
        jrn_uart_delete(hub->uart);
    if (hub->uart_main_cfg)
        ysp_main_cfg_delete(hub->uart_main_cfg);
    /* Exists only on a hub that was built whole: never in the worker's
     * failure path, but in tests that free a built hub. */
    if (hub->consist)
        ysp_consist_delete(hub->consist);
    if (hub->consist_cfg)
        ysp_consist_cfg_delete_bin(hub->consist_cfg);
    clean_queue(hub, MADE_CONSIST, &hub->consist_queue);
    /* The pool goes after the queues, which hand their nodes back to it. */
    if (hub->msg)
        jrn_msg_delete(hub->msg);
    for (ysp_wavfile_t *w : {hub->mul, hub->single, hub->tmp, hub->consit})
        if (w)
            ysp_wavfile_delete(w);
    for (ysp_strbuf_t *b : {hub->mul_fn, hub->single_fn, hub->tmp_fn, hub->uart_buf})
        if (b)
            ysp_strbuf_delete(b);
    if (hub->log)
        ysp_log_delete(hub->log);
    free(hub->mic_faults);
    free(hub);
    return 0;
}

int jrn_mod_start(jrn_mod_t *hub)
{
    jrn_mod_cfg_t *cfg = hub->cfg;
    int ret = 0;
    auto run = [&](uint8_t bit, ysp_thread_t *thread) {
        // The bit goes up before the start, because a thread loops only while its bit is set and
        // could otherwise end at once. A failed start is recorded in ret, and the remaining
        // threads are started all the same.
        hub->run_flags.fetch_or(bit);
        if (start_thread(hub, thread) != 0) {
            say(hub, 2, "thread start failed, run bit 0x%02x\n", bit);
            ret = -1;
        }
    };
    if (cfg->use_usbaudio)
        run(JRN_MOD_RUN_USB, &hub->usbaudio_thread);
    if (cfg->use_lineout)
        run(JRN_MOD_RUN_LINEOUT, &hub->lineout_thread);
    // A resampler that does not start is only logged and leaves ret as it is, unlike an adapter
    // that fails to start.
    if (cfg->use_resample && ysp_resample_start(hub->resample, 16000, cfg->resample_rate) != 0)
        say(hub, 2, "resample start failed, rate=%d\n", cfg->resample_rate);
    if (jrn_mod_engine_ops_t *ops = jrn_mod_engine_ops(cfg->audio_type)) {
        void **cfg_slot, **adapter_slot;
        engine_slots(hub, cfg->audio_type, &cfg_slot, &adapter_slot);
        if (*adapter_slot && ops->start(*adapter_slot) != 0)
            ret = -1;
    }
    // The adapter is started above, before the thread that feeds it.
    run(JRN_MOD_RUN_ENGINE, &hub->jform_thread);
    if (cfg->log_wav_on)
        run(JRN_MOD_RUN_WAV, &hub->savepcm_thread);
    if (cfg->use_uart) {
        run(JRN_MOD_RUN_UART_W, &hub->uart_thread);
        run(JRN_MOD_RUN_UART_R, &hub->uart_read_thread);
    }
    // Capture comes last, so that the threads which consume its blocks have been started before
    // the first one arrives.
    run(JRN_MOD_RUN_CAPTURE, &hub->rcd_thread);
    return ret;
}

int jrn_mod_set_cpu(jrn_mod_t *hub, int cpu)
{
    return jrn_cpu_pin(cpu, report_cpu, hub);
}

void jrn_mod_on_ssl(void *, const jrn_ssl_result_t *direction)
{
    printf("ssl===>theta =%d\n", direction->theta);
    fflush(stdout);
}
