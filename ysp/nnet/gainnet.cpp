/*
 * Runs a gain model as a chain of nets: a dense input net, three recurrent stages (vad, noise,
 * denoise) and a dense output net whose result goes to the model's callback. Feeding the input net
 * starts a frame, and each net's callback builds the next net's input and feeds it. The buffer x
 * keeps the model input for the whole frame, prev holds the latest stage output, and scratch holds
 * the vector being prepared. GRU models can also be run in step, where the same input builders are
 * called directly instead of from callbacks. Either all three stages are GRUs or all three are
 * LSTMs.
 */
#include "ysp/nnet/gainnet.h"

#include <stdlib.h>

#include "ysp/core/debug.h"

namespace {

/* A vector for a recurrent stage of n inputs: a mismatch is fitted into
 * scratch. */
const float *fit_stage(ysp_gainnet_t *g, const float *v, int len, int n, const char *gru_name,
                       const char *lstm_name)
{
    // The kind of the vad stage picks the name for all stages, as a model never mixes GRU and
    // LSTM. A vector that already lies in scratch is fitted in place.
    return ysp_gainnet_fit(g->scratch, v, len, n, g->vad_gru ? gru_name : lstm_name, 0);
}

/* One recurrent stage: the GRU net when the configuration has GRU records,
 * else the LSTM net. */
void feed_stage(ysp_gainnet_t *g, ysp_grunet_t *gru, ysp_lstmnet_t *lstm, const float *v, int len,
                const char *gru_name, const char *lstm_name, int is_end)
{
    if (gru) {
        int n = gru->layer->in;
        ysp_grunet_feed(gru, fit_stage(g, v, len, n, gru_name, lstm_name), n, is_end);
    } else {
        int n = lstm->layer->in;
        ysp_lstmnet_feed(lstm, fit_stage(g, v, len, n, gru_name, lstm_name), n, is_end);
    }
}

/* Each net's input from the output before it, as the callbacks and the
 * feed of several models both build it. */
const float *in_dnn_input(ysp_gainnet_t *g, const float *a, int n, const float *b, int m)
{
    // With 40 values in a and 2 in b, x holds 42 floats; a single-vector feed passes m as 0, so b
    // adds nothing.
    ysp_gainnet_concat(g->x, {{a, n}, {b, m}});
    /* x is fitted in place, so the later concatenations see the same x as
     * in_dnn did */
    return ysp_gainnet_fit(g->x, ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x), g->in_dnn->layer->in,
                           "in_dnn", 0);
}

/* [out, prev, x] goes to the next stage; out becomes prev only after the
 * concatenation holds the previous one, and before the next stage's
 * handler reads it. */
void chain_on(ysp_gainnet_t *g, float *out, int len)
{
    // If out has 24 floats, prev 24 and x 42, the next stage gets 90. The vector out must not lie
    // in scratch or prev, because both are rewritten here; the callers pass a net's own output
    // row.
    ysp_gainnet_concat(g->scratch, {{out, len},
                                    {ysp_gainnet_floats(g->prev), ysp_gainnet_count(g->prev)},
                                    {ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}});
    ysp_gainnet_concat(g->prev, {{out, len}});
}

// The denoise output goes on alone, without prev and x, so scratch is free to take a fitted copy.
const float *odnn_input(ysp_gainnet_t *g, const float *out, int len)
{
    return ysp_gainnet_fit(g->scratch, out, len, g->denoise_odnn->layer->in, "denoise_odnn", 0);
}

void on_in(void *user, void *, float *in, int len, int is_end)
{
    auto *g = (ysp_gainnet_t *)user;
    // Saved before the feed, because on_vad runs inside it and joins this output to its own.
    ysp_gainnet_concat(g->prev, {{in, len}});
    feed_stage(g, g->vad_gru, g->vad_lstm, in, len, "vad_gru", "vad_lstm", is_end);
}

void on_vad(void *user, void *, float *vad, int len, int is_end)
{
    auto *g = (ysp_gainnet_t *)user;
    // At this point prev still holds the input net's output, so the noise stage sees [vad, in, x].
    chain_on(g, vad, len);
    feed_stage(g, g->noise_gru, g->noise_lstm, ysp_gainnet_floats(g->scratch), ysp_gainnet_count(g->scratch),
               "noise_gru", "noise_lstm", is_end);
}

void on_noise(void *user, void *, float *noise, int len, int is_end)
{
    auto *g = (ysp_gainnet_t *)user;
    // Here prev holds the vad output, so the denoise stage sees [noise, vad, x]; the input net's
    // output has dropped out.
    chain_on(g, noise, len);
    feed_stage(g, g->denoise_gru, g->denoise_lstm, ysp_gainnet_floats(g->scratch),
               ysp_gainnet_count(g->scratch), "denoise_gru", "denoise_lstm", is_end);
}

void on_denoise(void *user, void *, float *out, int len, int is_end)
{
    auto *g = (ysp_gainnet_t *)user;
    ysp_dnnnet_feed(g->denoise_odnn, odnn_input(g, out, len), g->denoise_odnn->layer->in, is_end);
}

// Last step of both paths: the output net calls it as its callback, and feed_gru_n calls it
// directly. Without a callback the gains just stay in the net's output row.
void on_gains(void *user, void *, float *gains, int len, int is_end)
{
    auto *g = (ysp_gainnet_t *)user;
    if (g->notify)
        g->notify(g->user_data, gains, len, is_end);
}

/* The GRU models g[0 .. count) (at most YSP_NNET_LANES) in step. */
void feed_gru_n(ysp_gainnet_t *const *g, int count, const float *const *x, int n, int is_end)
{
    // The models must be distinct and share their layer records: v[j] may point into model j's own
    // buffers until the batch has run, and the dense batch update takes its weights from the first
    // net.
    ysp_dnnnet_t *dnn[YSP_NNET_LANES];
    ysp_grunet_t *gru[YSP_NNET_LANES];
    const float *v[YSP_NNET_LANES];
    for (int j = 0; j < count; ++j) {
        dnn[j] = g[j]->in_dnn;
        v[j] = in_dnn_input(g[j], x[j], n, nullptr, 0);
    }
    ysp_dnnnet_update_layer_n(dnn, v, count, dnn[0]->layer->in);
    for (int j = 0; j < count; ++j) {
        const int len = dnn[j]->layer->out;
        // Same step as in on_in: the first chain_on below needs this output in prev.
        ysp_gainnet_concat(g[j]->prev, {{dnn[j]->out, len}});
        gru[j] = g[j]->vad_gru;
        v[j] = fit_stage(g[j], dnn[j]->out, len, gru[j]->layer->in, "vad_gru", "vad_lstm");
    }
    ysp_grunet_update_n(gru, v, count);
    /* The noise and denoise stages, each on [out, prev, x]. */
    const struct {
        ysp_grunet_t *ysp_gainnet_t::*net;
        const char *gru_name, *lstm_name;
    } stages[] = {{&ysp_gainnet_t::noise_gru, "noise_gru", "noise_lstm"},
                  {&ysp_gainnet_t::denoise_gru, "denoise_gru", "denoise_lstm"}};
    for (const auto &st : stages) {
        for (int j = 0; j < count; ++j) {
            // gru[j] is still the stage that has just run and is replaced only on the next line,
            // so its output is joined first. After the loop gru[j] is the denoise net, whose
            // output feeds the output net.
            chain_on(g[j], gru[j]->out, gru[j]->layer->hidden);
            gru[j] = g[j]->*st.net;
            v[j] = fit_stage(g[j], ysp_gainnet_floats(g[j]->scratch), ysp_gainnet_count(g[j]->scratch),
                             gru[j]->layer->in, st.gru_name, st.lstm_name);
        }
        ysp_grunet_update_n(gru, v, count);
    }
    for (int j = 0; j < count; ++j) {
        dnn[j] = g[j]->denoise_odnn;
        v[j] = odnn_input(g[j], gru[j]->out, gru[j]->layer->hidden);
    }
    ysp_dnnnet_update_layer_n(dnn, v, count, dnn[0]->layer->in);
    // Callbacks start only when the gains of the whole block are computed, and they run in model
    // order.
    for (int j = 0; j < count; ++j)
        on_gains(g[j], nullptr, dnn[j]->out, dnn[j]->layer->out, is_end);
}

// Builds one recurrent stage, sets its callback with the model as user data, and raises widest to
// the stage's input width. The net is stored in the model at once, so ysp_gainnet_delete finds it
// if a later stage fails.
template <class Net, class Layer>
bool recurrent_new(Net **net, Layer *layer, Net *(*make)(Layer *, void *),
                   int (*set)(Net *, void *, ysp_nnet_notify_f), ysp_gainnet_t *g, ysp_nnet_notify_f fn,
                   int *widest)
{
    // A missing record is not an error here and leaves the net null; the caller checks for nets
    // that must exist.
    if (!layer)
        return true;
    *net = make(layer, nullptr);
    if (!*net)
        return false;
    set(*net, g, fn);
    *widest = layer->in > *widest ? layer->in : *widest;
    return true;
}

} // namespace

ysp_gainnet_t *ysp_gainnet_new(ysp_gainnet_cfg_t *cfg)
{
    auto *g = (ysp_gainnet_t *)calloc(1, sizeof(ysp_gainnet_t));
    if (!g)
        return nullptr;
    // Borrowed, like the layer records the nets point to: the configuration must outlive the
    // model, and ysp_gainnet_delete does not free it.
    g->cfg = cfg;
    g->in_dnn = ysp_dnnnet_new(cfg->in_dnn, nullptr);
    g->denoise_odnn = ysp_dnnnet_new(cfg->denoise_odnn, nullptr);
    bool ok = g->in_dnn && g->denoise_odnn;
    // Starts as the wider of the two dense inputs and grows with each stage. With inputs of 42,
    // 24, 90 and 96, the buffers below get room for 96 floats.
    int widest = ok ? (cfg->in_dnn->in > cfg->denoise_odnn->in ? cfg->in_dnn->in : cfg->denoise_odnn->in) : 0;
    /* GRU when the configuration has the GRU records, LSTM otherwise */
    if (ok && cfg->vad_gru) {
        // The vad net needs no check at the end, since its record was tested to enter this branch.
        // The LSTM branch has no such test and checks all three.
        ok = recurrent_new(&g->vad_gru, cfg->vad_gru, ysp_grunet_new, ysp_grunet_set_notify, g, on_vad,
                           &widest) &&
             recurrent_new(&g->noise_gru, cfg->noise_gru, ysp_grunet_new, ysp_grunet_set_notify, g, on_noise,
                           &widest) &&
             recurrent_new(&g->denoise_gru, cfg->denoise_gru, ysp_grunet_new, ysp_grunet_set_notify, g,
                           on_denoise, &widest) &&
             g->noise_gru && g->denoise_gru;
    } else if (ok) {
        ok = recurrent_new(&g->vad_lstm, cfg->vad_lstm, ysp_lstmnet_new, ysp_lstmnet_set_notify, g, on_vad,
                           &widest) &&
             recurrent_new(&g->noise_lstm, cfg->noise_lstm, ysp_lstmnet_new, ysp_lstmnet_set_notify, g,
                           on_noise, &widest) &&
             recurrent_new(&g->denoise_lstm, cfg->denoise_lstm, ysp_lstmnet_new, ysp_lstmnet_set_notify, g,
                           on_denoise, &widest) &&
             g->vad_lstm && g->noise_lstm && g->denoise_lstm;
    }
    if (ok) {
        g->x = ysp_gainnet_buf_new(widest);
        g->scratch = ysp_gainnet_buf_new(widest);
        g->prev = ysp_gainnet_buf_new(widest);
        ok = g->x && g->scratch && g->prev;
    }
    if (!ok) {
        ysp_debug("gainnet cannot be built\n");
        ysp_gainnet_delete(g);
        return nullptr;
    }
    // The recurrent nets got their callbacks when they were built; these two close the chain at
    // both ends.
    ysp_dnnnet_set_notify(g->in_dnn, g, on_in);
    ysp_dnnnet_set_notify(g->denoise_odnn, g, on_gains);
    // Must come last, because it touches the three buffers and the nets of all three stages.
    ysp_gainnet_reset(g);
    return g;
}

int ysp_gainnet_delete(ysp_gainnet_t *g)
{
    if (!g)
        return 0;
    // At most one net of each GRU and LSTM pair exists, and after a failed build others may be
    // null as well.
    ysp_dnnnet_delete(g->in_dnn);
    ysp_grunet_delete(g->vad_gru);
    ysp_lstmnet_delete(g->vad_lstm);
    ysp_grunet_delete(g->noise_gru);
    ysp_lstmnet_delete(g->noise_lstm);
    ysp_grunet_delete(g->denoise_gru);
    ysp_lstmnet_delete(g->denoise_lstm);
    ysp_dnnnet_delete(g->denoise_odnn);
    ysp_strbuf_delete(g->x);
    ysp_strbuf_delete(g->scratch);
    ysp_strbuf_delete(g->prev);
    free(g);
    return 0;
}

int ysp_gainnet_reset(ysp_gainnet_t *g)
{
    // Only the fill positions go back to zero; the buffers themselves are kept for the next
    // stream.
    g->x->pos = g->scratch->pos = g->prev->pos = 0;
    if (g->vad_gru) {
        ysp_grunet_reset(g->vad_gru);
        ysp_grunet_reset(g->noise_gru);
        ysp_grunet_reset(g->denoise_gru);
    } else {
        ysp_lstmnet_reset(g->vad_lstm);
        ysp_lstmnet_reset(g->noise_lstm);
        ysp_lstmnet_reset(g->denoise_lstm);
    }
    return 0;
}

void ysp_gainnet_feed(ysp_gainnet_t *g, const float *x, int n, int is_end)
{
    ysp_gainnet_feed2(g, x, n, nullptr, 0, is_end);
}

void ysp_gainnet_feed2(ysp_gainnet_t *g, const float *a, int n, const float *b, int m, int is_end)
{
    // The width passed is the net's own, because in_dnn_input has already fitted x to it.
    ysp_dnnnet_feed(g->in_dnn, in_dnn_input(g, a, n, b, m), g->in_dnn->layer->in, is_end);
}

void ysp_gainnet_feed_n(ysp_gainnet_t *const *g, int count, const float *const *x, int n, int is_end)
{
    // The first model decides for all, so a batch must not mix GRU and LSTM models. LSTM models
    // run one after another, each finishing its frame before the next starts.
    if (count > 0 && !g[0]->vad_gru) {
        for (int j = 0; j < count; ++j)
            ysp_gainnet_feed(g[j], x[j], n, is_end);
        return;
    }
    // With 4 lanes, 10 models would run in blocks of 4, 4 and 2.
    for (int j = 0; j < count; j += YSP_NNET_LANES)
        feed_gru_n(g + j, count - j < YSP_NNET_LANES ? count - j : YSP_NNET_LANES, x + j, n, is_end);
}

int ysp_gainnet_set_notify(ysp_gainnet_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    // on_gains reads both fields on each call, so a change takes effect with the next frame. A
    // null fn turns delivery off.
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}
