#include "tests/support/engine_models.h"

#include <math.h>

#include <map>
#include <stdexcept>
#include <utility>

#include "tests/support/model_writer.h"

namespace ysptest {

namespace {

using Dims = std::map<std::string, std::pair<int, int>>;

void chain(Dims &d, const std::string &x, int in, int out)
{
    const int dw = 5, h1 = 4, h2 = 6, h3 = 3;
    d[x + "_dnn"] = {in, dw};
    d[x + "_gru"] = {dw, h1};
    d[x + "_gru2"] = {h1 + dw + in, h2};
    d[x + "_gru3"] = {h2 + h1 + in, h3};
    d[x + "_odnn"] = {h3, out};
}

Dims dims(const ConstModel &m)
{
    const int X = m.width, ns = 4, de = 5;
    Dims d;
    switch (m.family) {
    case ModelFamily::gainnet:
        d = {{"in_dnn", {X, 5}}, {"vad_gru", {5, 4}}, {"noise_gru", {4 + 5 + X, 6}},
             {"denoise_gru", {6 + 4 + X, 5}}, {"denoise_odnn", {5, m.bands}}};
        break;
    case ModelFamily::gainnet5:
        chain(d, "ns", X, ns);
        chain(d, "de", X + ns + m.width2, de);
        chain(d, "der", X + de, m.bands);
        chain(d, "agc", X + m.bands, m.agc_bands);
        break;
    case ModelFamily::gainnet7:
        chain(d, "ns", X, ns);
        chain(d, "der", X + ns, m.bands);
        chain(d, "agc", X + m.bands, m.agc_bands);
        break;
    case ModelFamily::gainnet6:
        // de_cnn over the whole [x, second] row, one output per channel;
        // der_cnn over [x, de_gru3]. Neither has pads, lead or tail frames.
        d = {{"de_cnn", {X + m.width2, 2}}, {"de_dnn", {2, 5}}, {"de_gru", {5, 4}}, {"de_gru2", {4 + 5 + 2, 6}},
             {"de_gru3", {6 + 4 + 2, 3}}, {"der_cnn", {X + 3, 2}}};
        chain(d, "der", 2, m.bands);
        chain(d, "agc", X + m.bands, m.agc_bands);
        break;
    case ModelFamily::gainnet2:
        // icnn over the whole [x, second] row, two output channels.
        d = {{"icnn", {X + m.width2, 2}}, {"dnn1", {2, 4}},  {"gru1", {4, 3}},
             {"gru2", {3 + 4 + 2, 3}},    {"gru3", {3 + 3 + 2, 3}}, {"odnn", {3, m.bands}}};
        break;
    case ModelFamily::gainnet4:
        // width2: the x-vector; der_cnn over [x, xv_dnn, ns].
        chain(d, "ns", X, ns);
        d["xv_dnn"] = {m.width2, 3};
        d["der_cnn"] = {X + 3 + ns, 2};
        chain(d, "der", 2, m.bands);
        break;
    case ModelFamily::masknet:
        d = {{"m_dnn", {X, 5}}, {"m_gru", {5, 4}}, {"m_odnn", {4, m.bands}}};
        break;
    default:
        throw std::invalid_argument("const_model_pack: not a family of its own");
    }
    return d;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

ModelPack const_model_pack(const ConstModel &m)
{
    const Dims d = dims(m);
    std::mt19937 rng(m.scale != 0.0f ? m.seed : 1);
    const float scale = m.scale != 0.0f ? m.scale : 0.5f;
    ModelPack p;
    p.family = m.family;
    p.cfg_text = m.agc ? "use_agc=1;" : "";
    // The mask net's file is free: a dense, a recurrent and an output layer.
    const std::vector<ModelSlot> slots = m.family == ModelFamily::masknet
                                             ? std::vector<ModelSlot>{{"m_dnn", "dnn"}, {"m_gru", "gru"}, {"m_odnn", "dnn"}}
                                             : model_sequence(m.family, m.agc);
    bool first_cnn = true;
    for (const ModelSlot &s : slots) {
        auto [in, out] = d.at(s.name);
        if (s.kind == "cnn") {
            CnnSpec c;
            c.out_channels = out;
            c.kernel_f = in;
            c.kernel_t = first_cnn ? m.cnn_frames : 1;
            first_cnn = false;
            randomize(c, rng, scale);
            if (m.scale == 0.0f) {
                for (float &w : c.w) w = 0;
                for (float &b : c.b) b = 0;
            }
            p.model += cnn_record(c);
        } else if (s.kind == "dnn") {
            DenseSpec l;
            l.in = in;
            l.out = out;
            randomize(l, rng, scale);
            const bool last = ends_with(s.name, "odnn");
            if (m.scale == 0.0f) {
                for (float &w : l.w) w = 0;
                const float g = s.name.rfind("agc", 0) == 0 ? m.agc_g : m.g;
                for (float &b : l.b) b = last ? (float)log((double)g / (1.0 - g)) : 0;
            }
            l.act = last ? "use_sigmoid" : "use_tanh";
            p.model += dense_record(l);
        } else {
            RecurrentSpec r;
            r.in = in;
            r.hidden = out;
            r.layers = 1;
            randomize(r, rng, scale);
            if (m.scale == 0.0f)
                for (auto *v : {&r.wih, &r.bih, &r.whh, &r.bhh})
                    for (Floats &f : *v)
                        for (float &x : f) x = 0;
            p.model += recurrent_record(r);
        }
    }
    return p;
}

} // namespace ysptest
