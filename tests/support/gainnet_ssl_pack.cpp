/*
 * Builds zero-weight model files for the two nets of the localisation front end, as separate packs
 * or inside one outer pack. Small helpers write single layer records, chain strings them into a
 * net, and the two model functions join chains in file order. With zero weights the input has no
 * effect, so the bias of the last dense layer alone sets the gains.
 */
#include "tests/support/gainnet_ssl_pack.h"

#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"

#include <random>

namespace ysptest
{
namespace
{

// Shared by all helpers; its state does not matter, since each draw is scaled by 0.
std::mt19937 rng_zero{1};

std::string dense(int in, int out, float bias = 0)
{
    DenseSpec s;
    s.in = in;
    s.out = out;
    randomize(s, rng_zero, 0.0f);
    // Must follow randomize, which sizes the bias vector and fills it with zeros.
    for (float &b : s.b)
        b = bias;
    return dense_record(s);
}

std::string gru(int in, int hidden)
{
    RecurrentSpec s;
    s.in = in;
    s.hidden = hidden;
    s.layers = 1;
    randomize(s, rng_zero, 0.0f);
    return recurrent_record(s);
}

/* dnn -> gru -> gru2 -> gru3 -> odnn on an input of u, every weight zero. */
std::string chain(int u, int out, float bias)
{
    // The second and third recurrent layers take joined inputs, so their widths must add up: with
    // u = 25, gru2 reads 2 + 2 + 25 = 29 values and gru3 also 29.
    const int d = 2, h = 2;
    return dense(u, d) + gru(d, h) + gru(h + d + u, h) + gru(h + h + u, h) + dense(h, out, bias);
}

ModelPack pack_of(ModelFamily family, const std::string &model)
{
    ModelPack p;
    p.family = family;
    p.model = model;
    return p;
}

} // namespace

std::string gainnet7_const_model(const GainnetSslModels &m)
{
    const int ns = 2;
    // The second chain reads the features joined with the first chain's ns outputs: 25 features
    // make 27 inputs.
    return chain(m.features, ns, 0) + chain(m.features + ns, m.bands, m.ns_gain);
}

std::string gainnet2_const_model(const GainnetSslModels &m)
{
    CnnSpec c;
    c.kernel_t = m.aec_window;
    c.kernel_f = 2 * m.features; /* one output over the whole joined row */
    randomize(c, rng_zero, 0.0f);
    // The chain's input width is 1 because the kernel covers the whole row, 50 values for 25
    // features, and leaves a single output.
    return cnn_record(c) + chain(1, m.bands, m.aec_gain);
}

GainnetSslFiles write_gainnet_ssl_models(const std::string &prefix, const GainnetSslModels &m)
{
    GainnetSslFiles f;
    f.ns = write_model_pack(prefix + "_ns.pack", pack_of(ModelFamily::gainnet7, gainnet7_const_model(m)));
    f.aec = write_model_pack(prefix + "_aec.pack", pack_of(ModelFamily::gainnet2, gainnet2_const_model(m)));
    return f;
}

std::string gainnet_ssl_pack_bytes(const std::string &cfg_text, const GainnetSslModels &m)
{
    return pack_bytes(2, {{"./cfg", cfg_text},
                          {"ns.pack", model_pack_bytes(pack_of(ModelFamily::gainnet7,
                                                               gainnet7_const_model(m)))},
                          {"aec.pack", model_pack_bytes(pack_of(ModelFamily::gainnet2,
                                                                gainnet2_const_model(m)))}});
}

} // namespace ysptest
