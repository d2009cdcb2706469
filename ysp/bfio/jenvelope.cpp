/*
 * Turns per-frame scores into a peak envelope and labels each frame from it, in the order fed.
 * ysp_jenvelope_feed queues frames until a window is complete, release_window replaces their
 * scores with interpolated values, and the label comes from one threshold or, with use_envelope2,
 * from the crest/trough machine. Messages come from a pool, wait in frames and possibly
 * crest_queue, and return to the pool after the callback. Ending a stream keeps the warm-up flag
 * and the last maximum, so ysp_jenvelope_reset must come before the next one.
 */
#include "ysp/bfio/jenvelope.h"

#include <fcntl.h>
#include <initializer_list>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"

int ysp_jenvelope_cfg_init(ysp_jenvelope_cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->envelope_nf = 12;
    cfg->envelope_thresh = 600.0f;
    cfg->min_speccrest = 1000.0f;
    cfg->left_nf = 4;
    cfg->right_nf = 4;
    cfg->right_min_thresh = 100.0f;
    cfg->max_rise_nf = 5;
    return 0;
}

int ysp_jenvelope_cfg_clean(ysp_jenvelope_cfg_t *)
{
    return 0;
}

/* A decimal number truncated to an int, as the two frame counts are written. */
static void value_trunc(ysp_local_cfg_t *section, const char *key, int *value)
{
    const char *s = ysp_cfg_value(section, key);
    if (s)
        *value = (int)atof(s);
}

int ysp_jenvelope_cfg_update_local(ysp_jenvelope_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "envelope_nf", &cfg->envelope_nf);
    ysp_cfg_value_float(section, "envelope_thresh", &cfg->envelope_thresh);
    ysp_cfg_value_float(section, "min_speccrest", &cfg->min_speccrest);
    value_trunc(section, "left_nf", &cfg->left_nf);
    value_trunc(section, "right_nf", &cfg->right_nf);
    ysp_cfg_value_float(section, "right_min_thresh", &cfg->right_min_thresh);
    ysp_cfg_value_int(section, "max_rise_nf", &cfg->max_rise_nf);
    ysp_cfg_value_int(section, "idx", &cfg->idx);
    // The switches are bit-fields, whose address cannot be taken, so the result is assigned
    // instead of written through a pointer.
    cfg->use_envelope2 = ysp_cfg_value_switch(section, "use_envelope2", cfg->use_envelope2);
    cfg->debug = ysp_cfg_value_switch(section, "debug", cfg->debug);
    return 0;
}

static bool cfg_ok(const ysp_jenvelope_cfg_t *cfg)
{
    if (cfg->envelope_nf < 1 || cfg->left_nf < 0) {
        ysp_debug("envelope_nf %d (at least 1) and left_nf %d (at least 0) refused\n", cfg->envelope_nf,
                  cfg->left_nf);
        return false;
    }
    return true;
}

int ysp_jenvelope_cfg_update(ysp_jenvelope_cfg_t *cfg)
{
    return cfg_ok(cfg) ? 0 : -1;
}

void *ysp_jenvelope_msg_new(void *)
{
    return calloc(1, sizeof(ysp_jenvelope_msg_t));
}

int ysp_jenvelope_msg_delete(void *, void *msg)
{
    free(msg);
    return 0;
}

static ysp_jenvelope_msg_t *msg_of(ysp_queue_node_t *n)
{
    return ysp_queue_data(n, ysp_jenvelope_msg_t, node);
}

/* Hands a message to the listener (if any) and back to the pool. */
static void release(ysp_jenvelope_t *g, ysp_jenvelope_msg_t *m, int state)
{
    // The callback comes first: once pushed, the message may be handed out again for another
    // frame.
    if (g->notify)
        g->notify(g->user, m, state, 0, g->idx);
    ysp_hoard_push(&g->pool, m);
}

static void finish(ysp_jenvelope_t *g)
{
    if (g->notify)
        g->notify(g->user, nullptr, 0, 1, g->idx);
}

static FILE *open_debug(int idx)
{
    char name[32];
    if (idx == 0)
        snprintf(name, sizeof name, "jenvl.dat");
    else
        snprintf(name, sizeof name, "jenvl%d.dat", idx);
    /* Never written through a link planted in the working directory. */
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    // fdopen takes over the descriptor only on success, so a failure has to close it here.
    if (!f)
        close(fd);
    return f;
}

ysp_jenvelope_t *ysp_jenvelope_new(ysp_jenvelope_cfg_t *cfg)
{
    if (!cfg_ok(cfg))
        return nullptr;
    auto *g = (ysp_jenvelope_t *)calloc(1, sizeof(ysp_jenvelope_t));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    g->idx = cfg->idx;
    ysp_queue_init(&g->frames);
    ysp_queue_init(&g->crest_queue);
    ysp_hoard_init2(&g->pool, offsetof(ysp_jenvelope_msg_t, pool_link), 10, ysp_jenvelope_msg_new,
                    ysp_jenvelope_msg_delete, g);
    if (cfg->debug)
        g->file = open_debug(cfg->idx);
    // Has to follow the queue and pool setup, since the reset pops from the queues and pushes to
    // the pool.
    ysp_jenvelope_reset(g);
    return g;
}

int ysp_jenvelope_delete(ysp_jenvelope_t *g)
{
    if (!g)
        return 0;
    ysp_hoard_clean(&g->pool);
    if (g->file)
        fclose(g->file);
    free(g);
    return 0;
}

int ysp_jenvelope_reset(ysp_jenvelope_t *g)
{
    for (ysp_queue_t *q : {&g->frames, &g->crest_queue}) {
        ysp_queue_node_t *n;
        // Waiting frames go back without a callback, so their owner hears nothing about those
        // items.
        while ((n = ysp_queue_pop(q)) != nullptr)
            ysp_hoard_push(&g->pool, msg_of(n));
    }
    g->released = 0;
    g->last = 0.0f;
    g->started = g->have_last = g->falling = g->crest_seen = g->second_rise = 0;
    // With no earlier maximum, the first window's line starts from min_speccrest.
    g->prev_max = g->cfg->min_speccrest;
    g->hang = 0;
    return 0;
}

int ysp_jenvelope_set_notify(ysp_jenvelope_t *g, void *user, ysp_jenvelope_notify_f notify)
{
    g->user = user;
    g->notify = notify;
    return 0;
}

/* After a frame below the speech threshold: the hang-over runs down. */
static int hang_state(ysp_jenvelope_t *g, float v, int alive_state)
{
    // The count drops before the test, so right_nf 4 gives three hang-over frames (3, 2, 1) and
    // the fourth is noise. A value under right_min_thresh ends the hang-over at once.
    if (--g->hang <= 0 || v < g->cfg->right_min_thresh) {
        g->hang = 0;
        return 1;
    }
    return alive_state;
}

/* The release rules of the crest/trough machine, without a new message. */
static void release_crest_queue(ysp_jenvelope_t *g)
{
    const ysp_jenvelope_cfg_t *cfg = g->cfg;
    ysp_queue_t *q = &g->crest_queue;
    ysp_queue_node_t *n;
    // A crest releases the whole queue, with hang-over frames counted as speech. With the defaults
    // and values 500, 700, 1100, the 500 leaves at once as noise, 700 waits, and 1100 passes
    // min_speccrest, so 700 and 1100 both leave as speech.
    if (g->crest_seen) {
        while ((n = ysp_queue_pop(q)) != nullptr) {
            ysp_jenvelope_msg_t *m = msg_of(n);
            int state;
            if (m->value >= cfg->envelope_thresh) {
                state = 0;
                g->hang = cfg->right_nf;
            } else {
                state = hang_state(g, m->value, 0);
            }
            release(g, m, state);
        }
    } else if (g->falling) {
        /* A second rise keeps its newest frame: it starts the next rise. */
        int keep = g->second_rise ? 1 : 0;
        // A fall whose rise had no crest is not tested against envelope_thresh: its frames become
        // hang-over or noise.
        while (q->length > keep) {
            ysp_jenvelope_msg_t *m = msg_of(ysp_queue_pop(q));
            release(g, m, hang_state(g, m->value, 2));
        }
    } else {
        while ((n = ysp_queue_pop(q)) != nullptr) {
            ysp_jenvelope_msg_t *m = msg_of(n);
            // During an undecided rise a loud frame goes back to the front and holds up all behind
            // it. With max_rise_nf 5, the sixth waiting frame sends all six out as noise.
            if (m->value >= cfg->envelope_thresh) {
                ysp_queue_push_front(q, n);
                if (q->length > cfg->max_rise_nf) {
                    while ((n = ysp_queue_pop(q)) != nullptr)
                        release(g, msg_of(n), 1);
                }
                break;
            }
            release(g, m, hang_state(g, m->value, 2));
        }
    }
}

int ysp_jenvelope_flush_envelope2(ysp_jenvelope_t *g, ysp_jenvelope_msg_t *msg)
{
    ysp_queue_push(&g->crest_queue, &msg->node);
    const float v = msg->value;
    if (!g->have_last) {
        g->have_last = 1;
    } else if (!g->falling) {
        if (v <= g->last)
            g->falling = 1;
        else if (v > g->cfg->min_speccrest)
            g->crest_seen = 1;
    } else if (v > g->last) {
        g->second_rise = 1;
    }
    g->last = v;
    // Must run before the flags are cleared: second_rise tells it to hold back the newest frame.
    release_crest_queue(g);
    if (g->second_rise)
        g->falling = g->crest_seen = g->second_rise = 0;
    return 0;
}

int ysp_jenvelope_flush_envelope2_crest_trough(ysp_jenvelope_t *g, int final)
{
    release_crest_queue(g);
    if (!final || !g->notify)
        return 0;
    ysp_queue_node_t *n;
    while ((n = ysp_queue_pop(&g->crest_queue)) != nullptr) {
        ysp_jenvelope_msg_t *m = msg_of(n);
        // Only an undecided rise is left here. The hang-over count is read but not run down, so it
        // is the same for all these frames.
        int state = g->hang <= 0 || m->value < g->cfg->right_min_thresh ? 1 : 2;
        release(g, m, state);
    }
    finish(g);
    return 0;
}

/* Releases the k oldest frames with the envelope rising linearly from the
 * previous window's maximum to m. */
static void release_window(ysp_jenvelope_t *g, float m, int k)
{
    // From 1000 to 2600 over 8 frames the slope is 200: the frames get 1200, 1400 and so on, and
    // the last lands on the new maximum.
    const float slope = (m - g->prev_max) / (float)k;
    for (int j = 1; j <= k; ++j) {
        ysp_jenvelope_msg_t *msg = msg_of(ysp_queue_pop(&g->frames));
        msg->value = g->prev_max + (float)j * slope;
        g->released += 1;
        if (g->file)
            fprintf(g->file, "%llu %f\n", (unsigned long long)g->released, (double)msg->value);
        if (g->cfg->use_envelope2)
            ysp_jenvelope_flush_envelope2(g, msg);
        else
            release(g, msg, msg->value < g->cfg->envelope_thresh ? 1 : 0);
    }
}

/* Maximum of the values from queue position `from` on. */
static float max_from(ysp_queue_t *q, int from)
{
    // Needs more than `from` frames in the queue, as the first value is read without a null test.
    ysp_queue_node_t *n = ysp_queue_peek(q, from);
    float m = msg_of(n)->value;
    for (n = n->next; n; n = n->next)
        if (msg_of(n)->value > m)
            m = msg_of(n)->value;
    return m;
}

static void end_of_stream(ysp_jenvelope_t *g)
{
    ysp_queue_node_t *n;
    if (!g->cfg->use_envelope2) {
        // These frames still carry the scores they were fed with, so the labels come from raw
        // scores, not interpolated ones.
        while ((n = ysp_queue_pop(&g->frames)) != nullptr) {
            ysp_jenvelope_msg_t *m = msg_of(n);
            g->released += 1;
            release(g, m, m->value < g->cfg->envelope_thresh ? 1 : 0);
        }
        finish(g);
        return;
    }
    while ((n = ysp_queue_pop(&g->frames)) != nullptr) {
        g->released += 1;
        ysp_jenvelope_flush_envelope2(g, msg_of(n));
    }
    ysp_jenvelope_flush_envelope2_crest_trough(g, 1);
}

int ysp_jenvelope_feed(ysp_jenvelope_t *g, void *item, int is_end, float value)
{
    if (item) {
        auto *m = (ysp_jenvelope_msg_t *)ysp_hoard_pop(&g->pool);
        if (!m)
            return -1;
        m->value = value;
        m->item = item;
        ysp_queue_push(&g->frames, &m->node);
    }
    if (is_end) {
        end_of_stream(g);
        return 0;
    }
    const int N = g->cfg->envelope_nf, L = g->cfg->left_nf;
    if (!g->started) {
        // With 12 and 4, the twelfth frame releases 8; after that every twelfth frame brings the
        // queue to 16 and releases 12, leaving 4. Equality suffices because a call adds at most
        // one frame.
        if (g->frames.length != N)
            return 0;
        g->started = 1;
        float m = max_from(&g->frames, 0);
        if (N - L > 0)
            release_window(g, m, N - L);
        g->prev_max = m;
    } else if (g->frames.length == N + L) {
        // The left_nf oldest frames were covered by the previous maximum. Skipping them takes the
        // maximum from new frames only, while the released frames lag by left_nf, so the envelope
        // starts to rise early.
        float m = max_from(&g->frames, L);
        release_window(g, m, N);
        g->prev_max = m;
    }
    return 0;
}
