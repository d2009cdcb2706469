/*
 * Fills and frees the layer records of a gain model from one table, kSeq, which pairs each
 * position in the model data with the field that takes its record. The text options have to be
 * applied before the model data is read, because use_lstm decides which kind of record three of
 * the positions hold. Loading from files goes through Family, which is assembled from the four
 * basic functions here.
 */
#include "ysp/nnet/gainnet_cfg.h"

#include <iterator>

#include "ysp/nnet/model_cfg.h"

namespace {

using C = ysp_gainnet_cfg_t;
// Bit in the switches mask that selects the LSTM alternative of a recurrent position.
enum : unsigned { kUseLstm = 1 };

/* A recurrent stage: GRU into X_gru, or with use_lstm LSTM into X_lstm. */
// clang-format off
#define YSP_MODEL_RECURRENT(X) \
    {YSP_LAYER_GRU, 0, offsetof(C, X##_gru), YSP_LAYER_LSTM, kUseLstm, offsetof(C, X##_lstm)}
// clang-format on

const ysp_model_pos_t kSeq[] = {
    YSP_MODEL_SLOT(C, YSP_LAYER_DNN, in_dnn, 0),
    YSP_MODEL_RECURRENT(vad),
    YSP_MODEL_RECURRENT(noise),
    YSP_MODEL_RECURRENT(denoise),
    YSP_MODEL_SLOT(C, YSP_LAYER_DNN, denoise_odnn, 0),
};

using Family = ysp_model_family<C, ysp_gainnet_cfg_init, ysp_gainnet_cfg_clean, ysp_gainnet_cfg_update_local,
                                ysp_gainnet_cfg_update_mdl>;

} // namespace

// Has to come first: update_local reads the present field values, and clean needs null in the
// fields that were never filled.
int ysp_gainnet_cfg_init(ysp_gainnet_cfg_t *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    return 0;
}

// Gets no switches, so the table walk is not told whether a stage was loaded as GRU or LSTM.
int ysp_gainnet_cfg_clean(ysp_gainnet_cfg_t *cfg)
{
    ysp_model_seq_clean(cfg, kSeq, (int)std::size(kSeq));
    return 0;
}

int ysp_gainnet_cfg_update_local(ysp_gainnet_cfg_t *cfg, ysp_local_cfg_t *section)
{
    cfg->model_fn = ysp_model_cfg_text(section, "model_fn", cfg->model_fn);
    cfg->ifeat_len = ysp_model_cfg_int(section, "ifeat_len", cfg->ifeat_len);
    cfg->use_lstm = ysp_model_cfg_switch(section, "use_lstm", cfg->use_lstm);
    return 0;
}

// With use_lstm set the mask is 1 and vad, noise and denoise are read into their _lstm fields;
// otherwise it is 0 and the _gru fields are used. The two dense layers carry no switch.
int ysp_gainnet_cfg_update_mdl(ysp_gainnet_cfg_t *cfg, ysp_source_t *src)
{
    unsigned switches = cfg->use_lstm ? kUseLstm : 0u;
    return ysp_model_seq_read(cfg, kSeq, (int)std::size(kSeq), switches, src, __func__);
}

int ysp_gainnet_cfg_update2(ysp_gainnet_cfg_t *cfg, ysp_source_loader_t *loader)
{
    return Family::update2(cfg, loader);
}

ysp_gainnet_cfg_t *ysp_gainnet_cfg_new_bin2(const char *path)
{
    return Family::new_bin2(path, "./gainnet.cfg");
}

int ysp_gainnet_cfg_delete_bin2(ysp_gainnet_cfg_t *cfg)
{
    return Family::delete_bin2(cfg);
}

ysp_gainnet_cfg_t *ysp_gainnet_cfg_new_bin3(const char *path, int offset)
{
    return Family::new_bin3(path, offset, "./gainnet.cfg");
}

int ysp_gainnet_cfg_delete_bin3(ysp_gainnet_cfg_t *cfg)
{
    return Family::delete_bin3(cfg);
}
