/*
 * The loading steps that the model configurations share. A kind code selects the reader or the
 * delete of a layer record, and a table of positions says which kinds a model holds and at which
 * offset in the configuration each pointer is stored. Reading walks that table in order under a
 * set of switch bits; cleaning walks all of it without them. The remaining functions look up keys,
 * run a reader on the named model, and open a pack nested in a larger file.
 */
#include "ysp/nnet/model_cfg.h"

#include "ysp/core/str.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/layer_reader.h"
#include "ysp/nnet/lstmnet.h"
#include "ysp/nnet/tdnnnet.h"

namespace {

// Slots have different pointer types, so the pointer's bytes are copied and no slot is accessed as
// a void *. offset must come from offsetof on the same record type.
void *slot_get(const void *cfg, size_t offset)
{
    void *p;
    memcpy(&p, (const char *)cfg + offset, sizeof p);
    return p;
}

void slot_set(void *cfg, size_t offset, void *p)
{
    memcpy((char *)cfg + offset, &p, sizeof p);
}

/* A recurrent record without stacked layers reads fine but no net can run it. */
template <class Layer> Layer *runnable(Layer *l, const ysp_layer_reader &r, int kind)
{
    // A null l passes straight through. A rejected record is freed here because the caller only
    // sees null.
    if (l && l->layers < 1) {
        r.error(__LINE__, "error: %s has %d layers", ysp_layer_kind_name(kind), l->layers);
        ysp_layer_delete(kind, l);
        return nullptr;
    }
    return l;
}

} // namespace

const char *ysp_layer_kind_name(int kind)
{
    // Indexed by the YSP_LAYER_ codes, so the order must match the enum, and a new kind also needs
    // the bound 5 raised.
    static const char *const kNames[] = {"cnn", "lstm", "tdnn", "dnn", "gru"};
    return kind >= 0 && kind < 5 ? kNames[kind] : "?";
}

void *ysp_layer_read(int kind, ysp_source_t *src, ysp_strbuf_t *buf, const char *func)
{
    ysp_layer_reader r{src, buf, func};
    switch (kind) {
    case YSP_LAYER_CNN:
        return ysp_cnnnet_layer_new(src, buf);
    case YSP_LAYER_LSTM:
        return runnable(ysp_lstmnet_layer_new(src, buf), r, YSP_LAYER_LSTM);
    case YSP_LAYER_TDNN:
        return ysp_tdnnnet_layer_new(src, buf);
    case YSP_LAYER_DNN:
        return ysp_dnnnet_layer_new(src, buf);
    case YSP_LAYER_GRU:
        return runnable(ysp_grunet_layer_new(src, buf), r, YSP_LAYER_GRU);
    }
    return nullptr;
}

// A null layer goes on to the kind's own delete, as happens for positions that were never read. An
// unknown kind does nothing.
void ysp_layer_delete(int kind, void *layer)
{
    switch (kind) {
    case YSP_LAYER_CNN:
        ysp_cnnnet_layer_delete((ysp_cnnnet_layer_t *)layer);
        break;
    case YSP_LAYER_LSTM:
        ysp_lstmnet_layer_delete((ysp_lstmnet_layer_t *)layer);
        break;
    case YSP_LAYER_TDNN:
        ysp_tdnnnet_layer_delete((ysp_tdnnnet_layer_t *)layer);
        break;
    case YSP_LAYER_DNN:
        ysp_dnnnet_layer_delete((ysp_dnnnet_layer_t *)layer);
        break;
    case YSP_LAYER_GRU:
        ysp_grunet_layer_delete((ysp_grunet_layer_t *)layer);
        break;
    }
}

int ysp_model_seq_read(void *cfg, const ysp_model_pos_t *pos, int n, unsigned switches, ysp_source_t *src,
                       const char *func)
{
    ysp_strbuf_t *buf = ysp_strbuf_new(256, 1.0f);
    if (!buf)
        return -1;
    ysp_layer_reader r{src, buf, func};
    int ret = 0;
    for (int i = 0; i < n && ret == 0; ++i) {
        const ysp_model_pos_t &p = pos[i];
        // All bits of need must be on: need = 3 with switches = 1 gives 1, which is not 3, so the
        // position is skipped. Skipping reads no token, so the model must not contain that layer
        // either.
        if ((switches & p.need) != p.need)
            continue;
        // Unlike need, one shared bit is enough here. The alt_kind test keeps -1 from being used
        // as a kind.
        bool alt = p.alt_kind >= 0 && (switches & p.alt_bit);
        int kind = alt ? p.alt_kind : p.kind;
        if (!r.token()) {
            r.error(__LINE__, "error: empty net");
            ret = -1;
        } else if (!r.is(ysp_layer_kind_name(kind))) {
            r.error(__LINE__, "error: no %s   %.*s ", ysp_layer_kind_name(kind), buf->pos, buf->data);
            ret = -1;
        } else {
            // The token is already consumed, so the record comes next. Its pointer replaces the
            // slot's without freeing the old one, so slots must be empty before a read.
            void *layer = ysp_layer_read(kind, src, buf, func);
            if (layer)
                slot_set(cfg, alt ? p.alt_slot : p.slot, layer);
            else
                ret = -1;
        }
    }
    ysp_strbuf_delete(buf);
    return ret;
}

void ysp_model_seq_clean(void *cfg, const ysp_model_pos_t *pos, int n)
{
    for (int i = 0; i < n; ++i) {
        const ysp_model_pos_t &p = pos[i];
        // Both slots are visited whatever the switches were, since the table does not tell which
        // one was filled. Setting them to null lets clean run twice.
        ysp_layer_delete(p.kind, slot_get(cfg, p.slot));
        slot_set(cfg, p.slot, nullptr);
        if (p.alt_kind >= 0) {
            ysp_layer_delete(p.alt_kind, slot_get(cfg, p.alt_slot));
            slot_set(cfg, p.alt_slot, nullptr);
        }
    }
}

char *ysp_model_cfg_text(ysp_local_cfg_t *section, const char *key, char *cur)
{
    ysp_string_t *v = ysp_local_cfg_find_string(section, key, (int)strlen(key));
    // Points into the section's own text, so the result is valid only as long as the section is.
    return v ? v->data : cur;
}

int ysp_model_cfg_int(ysp_local_cfg_t *section, const char *key, int cur)
{
    ysp_string_t *v = ysp_local_cfg_find_string(section, key, (int)strlen(key));
    return v ? (int)ysp_str_atoi(v->data, v->len) : cur;
}

unsigned ysp_model_cfg_switch(ysp_local_cfg_t *section, const char *key, unsigned cur)
{
    ysp_string_t *v = ysp_local_cfg_find_string(section, key, (int)strlen(key));
    // A present key overrides cur either way: 0 or 2 switches off what was on.
    return v ? ysp_str_atoi(v->data, v->len) == 1 : cur;
}

int ysp_model_cfg_load(const char *model_fn, ysp_source_loader_t *loader, void *cfg,
                       ysp_source_reader_f reader)
{
    // An empty name is refused just like a null one, before any loader runs.
    if (!model_fn || !*model_fn) {
        ysp_debug("error: no model_fn\n");
        return -1;
    }
    ysp_source_loader_t files = {nullptr, ysp_source_load_file_v};
    return ysp_source_loader_load(loader ? loader : &files, cfg, reader, model_fn);
}

int ysp_model_cfg_open_nested(const char *path, int offset, const char *cfg_name, ysp_rbin2_t **pack,
                              ysp_cfg_file_t **parser)
{
    *pack = ysp_rbin2_new();
    // *parser is not yet written on this and the next failures, so the caller must set it to null
    // beforehand; new_bin3 does so through calloc.
    if (!*pack)
        return -1;
    if (!path || ysp_rbin2_read2(*pack, path, offset) != 0) {
        ysp_debug("read failed\n");
        return -1;
    }
    ysp_rbin2_item_t *item = ysp_rbin2_get2(*pack, cfg_name, (int)strlen(cfg_name));
    if (!item) {
        ysp_debug("%s not found %s\n", cfg_name, path);
        return -1;
    }
    *parser = ysp_cfg_file_new();
    if (!*parser)
        return -1;
    /* An empty item is an empty text. */
    const char *text = item->data ? item->data->data : "";
    int len = item->data ? item->data->len : 0;
    // pwd is defined first so that it is there while the text is parsed; if that fails, the text
    // is not fed.
    if (ysp_cfg_file_add_var(*parser, "pwd", 3, ".", 1) != 0 || ysp_cfg_file_feed(*parser, text, len) != 0) {
        ysp_debug("parse %s failed\n", cfg_name);
        return -1;
    }
    // The caller keeps both: model_fn will point into the parser's text, and the model is then
    // loaded out of the pack.
    return 0;
}
