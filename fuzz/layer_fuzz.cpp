// Model-file layer records: the first byte picks the kind, the rest is the
// record after its kind token. A record that loads is run for a few frames,
// so a header the reader let through with shapes the net cannot run shows.
#include <vector>

#include "fuzz/harness.h"
#include "ysp/core/source.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"
#include "ysp/nnet/model_cfg.h"
#include "ysp/nnet/tdnnnet.h"

namespace layer_fuzz {

namespace {

constexpr int kFrames = 3;
constexpr int kMaxWidth = 1 << 16; /* a bigger frame tells nothing more */

template <class Net, class Feed>
void run(Net *net, int width, Feed feed)
{
    if (!net || width < 1 || width > kMaxWidth)
        return;
    std::vector<float> x((size_t)width, 0.25f);
    for (int t = 0; t < kFrames; ++t)
        feed(net, x.data(), width, t == kFrames - 1);
}

void run_layer(int kind, void *layer, int cnn_width)
{
    switch (kind) {
    case YSP_LAYER_DNN: {
        auto *l = (ysp_dnnnet_layer_t *)layer;
        ysp_dnnnet_t *n = ysp_dnnnet_new(l, nullptr);
        run(n, l->in, ysp_dnnnet_feed);
        ysp_dnnnet_delete(n);
        break;
    }
    case YSP_LAYER_GRU: {
        auto *l = (ysp_grunet_layer_t *)layer;
        ysp_grunet_t *n = ysp_grunet_new(l, nullptr);
        run(n, l->in, ysp_grunet_feed);
        ysp_grunet_delete(n);
        break;
    }
    case YSP_LAYER_LSTM: {
        auto *l = (ysp_lstmnet_layer_t *)layer;
        ysp_lstmnet_t *n = ysp_lstmnet_new(l, nullptr);
        run(n, l->in, ysp_lstmnet_feed);
        ysp_lstmnet_delete(n);
        break;
    }
    case YSP_LAYER_TDNN: {
        ysp_tdnnnet_t *n = ysp_tdnnnet_new((ysp_tdnnnet_layer_t *)layer, nullptr);
        if (n)
            run(n, n->in, ysp_tdnnnet_feed);
        ysp_tdnnnet_delete(n);
        break;
    }
    case YSP_LAYER_CNN: {
        ysp_cnnnet_t *n = ysp_cnnnet_new((ysp_cnnnet_layer_t *)layer, cnn_width, nullptr);
        for (int t = 0; n && t < kFrames; ++t)
            ysp_cnnnet_feed(n, nullptr, cnn_width, t == kFrames - 1);
        ysp_cnnnet_delete(n);
        break;
    }
    }
}

} // namespace

YSP_FUZZ_TARGET(layer)
{
    if (size < 2)
        return 0;
    int kind = data[0] % 5;
    int cnn_width = 1 + data[1] % 32;
    yspfuzz::Bytes in(data + 2, size - 2);
    ysp_source_t src;
    ysp_source_init_str(&src, in.data, in.len);
    ysp_strbuf_t *buf = ysp_strbuf_new(16, 0.5f);
    void *layer = ysp_layer_read(kind, &src, buf, "fuzz");
    if (layer)
        run_layer(kind, layer, cnn_width);
    ysp_layer_delete(kind, layer);
    ysp_strbuf_delete(buf);
    ysp_source_clean_str(&src);
    return 0;
}

} // namespace layer_fuzz
