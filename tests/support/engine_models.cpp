#include "tests/support/engine_models.h"

#include <math.h>

#include <map>
#include <type_traits>
#include <stdexcept>
#include <utility>

#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"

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

/* The layers of d in file order: zero weights, each last layer sigmoid
 * at its constant (random weights with m.scale); hand(name, layer) then
 * sets what it wants of a layer. */
template <class Hand> ModelPack build_pack(const ConstModel &m, const Dims &d, Hand hand)
{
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
            hand(s.name, &c);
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
            hand(s.name, &l);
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
            hand(s.name, &r);
            p.model += recurrent_record(r);
        }
    }
    return p;
}

/* Rows M (bands x width, row-major) and bias c with M f + c = log10 of each
 * band's energy, f the band-feature layer's frame features: the orthonormal
 * DCT inverted, the leading cepstra recovered from their three-frame sums
 * and differences, the centring offsets (12, 4) added back. */
void band_log_energy_map(const InformativeModel &m, Floats &M, Floats &c)
{
    const int N = m.bands, D = m.ceps ? m.nb_delta_ceps : 0;
    const int want = m.ceps ? N + 2 * D + 1 : N;
    if (m.width != want || D > N) throw std::invalid_argument("informative_model_pack: not a band-feature layout");
    M.assign((size_t)N * m.width, 0.0f);
    c.assign((size_t)N, 0.0f);
    const double pi = 3.14159265358979323846;
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) {
            const double a = sqrt(2.0 / N) * cos(i * (j + 0.5) * pi / N) * (i == 0 ? sqrt(0.5) : 1.0);
            float *row = &M[(size_t)j * m.width];
            if (i < D) {
                // sum = r + r1 + r2, d = r - r2, dd = r - 2 r1 + r2: r = (2 sum + 3 d + dd) / 6
                row[i] += (float)(a * 2 / 6);
                row[N + i] += (float)(a * 3 / 6);
                row[N + D + i] += (float)(a / 6);
            } else {
                row[i] += (float)a;
            }
            if (m.ceps && i < 2) c[j] += (float)(a * (i == 0 ? 12.0 : 4.0));
        }
}

} // namespace

ModelPack const_model_pack(const ConstModel &m)
{
    return build_pack(m, dims(m), [](const std::string &, auto *) {});
}

ModelPack informative_model_pack(const InformativeModel &im)
{
    const bool g2 = im.family == ModelFamily::gainnet2;
    if (!g2 && im.family != ModelFamily::gainnet5 && im.family != ModelFamily::gainnet7)
        throw std::invalid_argument("informative_model_pack: gainnet2, gainnet5 or gainnet7");
    ConstModel m;
    m.family = im.family;
    m.width = im.width;
    m.width2 = im.width2;
    m.bands = im.bands;
    m.agc_bands = im.bands;
    m.g = 0.5f;
    Dims d = dims(m);
    // The gain chain's last recurrent layer carries one unit per band.
    const std::string x = g2 ? "" : "der_";
    const int B = im.bands, X = im.width;
    if (g2) {
        d["icnn"].second = B;
        d["dnn1"].first = B;
        d["gru2"].first = 3 + 4 + B;
        d["gru3"].first = 3 + 3 + B;
    }
    d[x + "gru3"].second = B;
    d[x + "odnn"].first = B;
    // Where the chain's input u (features first; gainnet2: the convolution's
    // channels) starts in the last recurrent layer's input [g2, g1, u].
    const int u_len = g2 ? B : d[x + "dnn"].first;
    const int at = d[x + "gru3"].first - u_len;
    Floats M, c;
    band_log_energy_map(im, M, c);
    // pre_b = eps ln10 (log10 E_b - floor), small enough for tanh to stay
    // nearly linear; the output sigmoid(pre_b / eps) is E_b / (E_b + F).
    const double eps = 0.05, s = eps * log(10.0);
    auto pre = [&](Floats &w, int cols, int col0, float *bias, int row0) {
        for (int b = 0; b < B; ++b) {
            for (int f = 0; f < X; ++f) w[(size_t)(row0 + b) * cols + col0 + f] = (float)(s * M[(size_t)b * X + f]);
            bias[row0 + b] = (float)(s * ((double)c[b] - im.floor));
        }
    };
    return build_pack(m, d, [&](const std::string &name, auto *l) {
        using L = std::decay_t<decltype(*l)>;
        if constexpr (std::is_same_v<L, CnnSpec>) {
            if (name == "icnn") {
                l->act = "use_no_nonlinearity";
                pre(l->w, l->kernel_f, 0, l->b.data(), 0);
            }
        } else if constexpr (std::is_same_v<L, RecurrentSpec>) {
            if (name != x + "gru3") return;
            // z = 0 (h = n, no memory); n = tanh(pre).
            for (int b = 0; b < B; ++b) l->bih[0][(size_t)(B + b)] = -30.0f;
            if (g2)
                for (int b = 0; b < B; ++b) l->wih[0][(size_t)(2 * B + b) * l->in + at + b] = 1.0f;
            else
                pre(l->wih[0], l->in, at, l->bih[0].data(), 2 * B);
        } else {
            if (name != x + "odnn") return;
            for (int b = 0; b < B; ++b) {
                l->w[(size_t)b * B + b] = (float)(1.0 / eps);
                l->b[(size_t)b] = 0.0f;
            }
        }
    });
}

} // namespace ysptest
