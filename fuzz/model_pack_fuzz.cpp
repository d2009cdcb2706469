// Model packs of every model configuration, as a pack of their own and
// nested in an outer pack. The first byte picks the family and the way in;
// the configuration text runs to the first NUL, the model file follows.
// Each configuration that loads builds its gain model and feeds it three
// frames, the last one ending the stream.
#include <string.h>

#include <vector>

#include "fuzz/harness.h"
#include "tests/support/model_pack.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet4_cfg.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/nnet/gainnet6_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet4.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/gainnet6.h"
#include "ysp/nnet/gainnet7.h"
#include "ysp/nnet/masknet.h"
#include "ysp/nnet/masknet_cfg.h"

namespace model_pack_fuzz {

namespace {

using ysptest::ModelFamily;

/* Every frame is this wide: wider than the seeds' nets, and the models fit
 * or refuse a frame of another width with a message. */
constexpr int kWidth = 64;

void on_gains(void *, float *, int, int) {}
void on_mask(void *, void *, float *, int, int) {}

/* Builds a model, feeds three frames of a ramp (the last ends the stream)
 * and deletes it. feed(model, frame, is_end) is the family's feed. */
template <class Model, class Cfg, class Feed>
void run(Model *(*make)(Cfg *), int (*destroy)(Model *), Cfg *cfg, Feed feed)
{
    Model *m = make(cfg);
    if (!m)
        return;
    std::vector<float> x(kWidth);
    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < kWidth; ++i)
            x[i] = 0.01f * (float)(i - f * 7);
        feed(m, x.data(), f == 2);
    }
    destroy(m);
}

/* The frame's first half is the features, the second the other input. */
constexpr int kHalf = kWidth / 2;

void build(ysp_gainnet_cfg_t *c)
{
    run(ysp_gainnet_new, ysp_gainnet_delete, c, [](ysp_gainnet_t *g, const float *x, int end) {
        ysp_gainnet_set_notify(g, nullptr, on_gains);
        ysp_gainnet_feed(g, x, kWidth, end);
    });
}
void build(ysp_gainnet2_cfg_t *c)
{
    run(ysp_gainnet2_new, ysp_gainnet2_delete, c, [](ysp_gainnet2_t *g, const float *x, int end) {
        ysp_gainnet2_set_notify(g, nullptr, on_gains);
        ysp_gainnet2_feed2(g, x, kHalf, x + kHalf, kHalf, end);
    });
}
void build(ysp_gainnet4_cfg_t *c)
{
    run(ysp_gainnet4_new, ysp_gainnet4_delete, c, [](ysp_gainnet4_t *g, const float *x, int end) {
        ysp_gainnet4_set_notify(g, nullptr, on_gains);
        ysp_gainnet4_feed(g, x, kHalf, x + kHalf, kHalf, end);
    });
}
void build(ysp_gainnet5_cfg_t *c)
{
    run(ysp_gainnet5_new, ysp_gainnet5_delete, c, [](ysp_gainnet5_t *g, const float *x, int end) {
        ysp_gainnet5_set_notify(g, nullptr, on_gains);
        ysp_gainnet5_set_notify2(g, nullptr, on_gains);
        ysp_gainnet5_feed(g, x, kHalf, x + kHalf, kHalf, end);
    });
}
void build(ysp_gainnet6_cfg_t *c)
{
    run(ysp_gainnet6_new, ysp_gainnet6_delete, c, [](ysp_gainnet6_t *g, const float *x, int end) {
        ysp_gainnet6_set_notify(g, nullptr, on_gains);
        ysp_gainnet6_set_notify2(g, nullptr, on_gains);
        ysp_gainnet6_feed(g, x, kHalf, x + kHalf, kHalf, end);
    });
}
void build(ysp_gainnet7_cfg_t *c)
{
    run(ysp_gainnet7_new, ysp_gainnet7_delete, c, [](ysp_gainnet7_t *g, const float *x, int end) {
        ysp_gainnet7_set_notify(g, nullptr, on_gains);
        ysp_gainnet7_feed(g, x, kWidth, end);
    });
}
ysp_masknet_t *masknet_new(ysp_masknet_cfg_t *c) { return ysp_masknet_new(c, kWidth); }
void build(ysp_masknet_cfg_t *c)
{
    run(masknet_new, ysp_masknet_delete, c, [](ysp_masknet_t *m, const float *x, int end) {
        ysp_masknet_set_notify(m, nullptr, on_mask);
        ysp_masknet_feed(m, x, kWidth, end);
    });
}

template <class Cfg>
void load(Cfg *(*new_bin2)(const char *), int (*delete_bin2)(Cfg *), Cfg *(*new_bin3)(const char *, int),
          int (*delete_bin3)(Cfg *), const ysptest::ModelPack &p, bool nested)
{
    if (nested) {
        int offset = 0;
        std::string path = ysptest::write_nested_model_pack("fuzz_outer.pack", p, &offset);
        if (Cfg *c = new_bin3(path.c_str(), offset)) {
            build(c);
            delete_bin3(c);
        }
    } else {
        std::string path = ysptest::write_model_pack("fuzz_model.pack", p);
        if (Cfg *c = new_bin2(path.c_str())) {
            build(c);
            delete_bin2(c);
        }
    }
}

#define LOAD(f) load(ysp_##f##_cfg_new_bin2, ysp_##f##_cfg_delete_bin2, ysp_##f##_cfg_new_bin3, \
                     ysp_##f##_cfg_delete_bin3, p, nested)

} // namespace

YSP_FUZZ_TARGET(model_pack)
{
    if (size < 1 || yspfuzz::names_outside(data, size))
        return 0;
    static const ModelFamily families[] = {ModelFamily::gainnet,  ModelFamily::gainnet2, ModelFamily::gainnet4,
                                           ModelFamily::gainnet5, ModelFamily::gainnet6, ModelFamily::gainnet7,
                                           ModelFamily::masknet};
    ysptest::ModelPack p;
    p.family = families[(data[0] & 7) % 7];
    bool nested = data[0] & 8;
    const char *text = (const char *)data + 1;
    const char *nul = (const char *)memchr(text, 0, size - 1);
    size_t text_len = nul ? (size_t)(nul - text) : size - 1;
    p.cfg_text.assign(text, text_len);
    if (nul)
        p.model.assign(nul + 1, (const char *)data + size);
    switch (p.family) {
    case ModelFamily::gainnet: LOAD(gainnet); break;
    case ModelFamily::gainnet2: LOAD(gainnet2); break;
    case ModelFamily::gainnet4: LOAD(gainnet4); break;
    case ModelFamily::gainnet5: LOAD(gainnet5); break;
    case ModelFamily::gainnet6: LOAD(gainnet6); break;
    case ModelFamily::gainnet7: LOAD(gainnet7); break;
    case ModelFamily::masknet: LOAD(masknet); break;
    }
#undef LOAD
    return 0;
}

} // namespace model_pack_fuzz
