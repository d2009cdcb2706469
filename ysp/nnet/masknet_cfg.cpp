/*
 * Reads the layers of a mask-net model into a queue and frees them again. The model is a run of
 * kind tokens, each followed by that kind's record, and the queue keeps their order. Init comes
 * first, then update_local, which finds the model's name, then update2, which has update_mdl read
 * that model. The _bin2 and _bin3 pairs hand these steps to the shared family template.
 */
#include "ysp/nnet/masknet_cfg.h"

#include "ysp/nnet/layer_reader.h"

namespace {

using Family = ysp_model_family<ysp_masknet_cfg_t, ysp_masknet_cfg_init, ysp_masknet_cfg_clean,
                                ysp_masknet_cfg_update_local, ysp_masknet_cfg_update_mdl>;

// The cast trusts type to match the record. A new kind needs a case here and in layer_of, or clean
// would get null and leak the record.
void set_layer(ysp_masknet_layer_t *e, int type, void *layer)
{
    e->type = type;
    switch (type) {
    case YSP_LAYER_CNN:
        e->cnn = (ysp_cnnnet_layer_t *)layer;
        break;
    case YSP_LAYER_LSTM:
        e->lstm = (ysp_lstmnet_layer_t *)layer;
        break;
    case YSP_LAYER_TDNN:
        e->tdnn = (ysp_tdnnnet_layer_t *)layer;
        break;
    case YSP_LAYER_DNN:
        e->dnn = (ysp_dnnnet_layer_t *)layer;
        break;
    case YSP_LAYER_GRU:
        e->gru = (ysp_grunet_layer_t *)layer;
        break;
    }
}

void *layer_of(const ysp_masknet_layer_t *e)
{
    switch (e->type) {
    case YSP_LAYER_CNN:
        return e->cnn;
    case YSP_LAYER_LSTM:
        return e->lstm;
    case YSP_LAYER_TDNN:
        return e->tdnn;
    case YSP_LAYER_DNN:
        return e->dnn;
    case YSP_LAYER_GRU:
        return e->gru;
    }
    return nullptr;
}

} // namespace

int ysp_masknet_cfg_init(ysp_masknet_cfg_t *cfg)
{
    // Drops whatever cfg held without freeing it, so a filled record must be cleaned first.
    memset(cfg, 0, sizeof *cfg);
    ysp_queue_init(&cfg->layers);
    return 0;
}

// Leaves an empty queue, so a second call finds nothing to free. model_fn is not freed because it
// points into the parsed text.
int ysp_masknet_cfg_clean(ysp_masknet_cfg_t *cfg)
{
    while (ysp_queue_node_t *n = ysp_queue_pop(&cfg->layers)) {
        auto *e = ysp_queue_data(n, ysp_masknet_layer_t, link);
        ysp_layer_delete(e->type, layer_of(e));
        free(e);
    }
    cfg->layer_count = 0;
    return 0;
}

int ysp_masknet_cfg_update_local(ysp_masknet_cfg_t *cfg, ysp_local_cfg_t *section)
{
    cfg->model_fn = ysp_model_cfg_text(section, "model_fn", cfg->model_fn);
    cfg->ifeat_len = ysp_model_cfg_int(section, "ifeat_len", cfg->ifeat_len);
    return 0;
}

int ysp_masknet_cfg_update_mdl(ysp_masknet_cfg_t *cfg, ysp_source_t *src)
{
    ysp_strbuf_t *buf = ysp_strbuf_new(256, 1.0f);
    if (!buf)
        return -1;
    ysp_layer_reader r{src, buf, __func__};
    int ret = 0;
    int read = 0;
    while (ret == 0 && r.token()) {
        int type = YSP_LAYER_CNN;
        // Tries the names in code order: "tdnn" stops at 2, while an unknown word runs on to 5,
        // one past YSP_LAYER_GRU.
        while (type <= YSP_LAYER_GRU && !r.is(ysp_layer_kind_name(type)))
            ++type;
        if (type > YSP_LAYER_GRU) {
            r.error(__LINE__, "error: no  cnn / lstm / tdnn / dnn / gru   %.*s ", buf->pos, buf->data);
            ret = -1;
            break;
        }
        void *layer = ysp_layer_read(type, src, buf, __func__);
        auto *e = layer ? (ysp_masknet_layer_t *)calloc(1, sizeof(ysp_masknet_layer_t)) : nullptr;
        if (!e) {
            // Reached when the read or the calloc failed, so layer may be null; if it is not, no
            // queue entry owns it yet and it must go here.
            ysp_layer_delete(type, layer);
            ret = -1;
            break;
        }
        set_layer(e, type, layer);
        // From here clean owns the record, also when a later layer fails.
        ysp_queue_push(&cfg->layers, &e->link);
        ++cfg->layer_count;
        ++read;
    }
    // Counts the layers of this call, so an empty model fails even if cfg already held some.
    if (ret == 0 && read == 0) {
        r.error(__LINE__, "error: empty net");
        ret = -1;
    }
    ysp_strbuf_delete(buf);
    return ret;
}

int ysp_masknet_cfg_update2(ysp_masknet_cfg_t *cfg, ysp_source_loader_t *loader)
{
    return Family::update2(cfg, loader);
}

ysp_masknet_cfg_t *ysp_masknet_cfg_new_bin2(const char *path)
{
    return Family::new_bin2(path, "./masknet.cfg");
}

int ysp_masknet_cfg_delete_bin2(ysp_masknet_cfg_t *cfg)
{
    return Family::delete_bin2(cfg);
}

ysp_masknet_cfg_t *ysp_masknet_cfg_new_bin3(const char *path, int offset)
{
    return Family::new_bin3(path, offset, "./masknet.cfg");
}

int ysp_masknet_cfg_delete_bin3(ysp_masknet_cfg_t *cfg)
{
    return Family::delete_bin3(cfg);
}
