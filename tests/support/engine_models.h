#ifndef TESTS_SUPPORT_ENGINE_MODELS_H
#define TESTS_SUPPORT_ENGINE_MODELS_H
#include <string>

#include "tests/support/model_pack.h"

/* Gain models whose every output is a chosen constant, for the engines'
 * tests: zero weights everywhere, the last layer of each chain sigmoid with
 * bias ln(g / (1 - g)), so every frame delivers g (and the AGC chain agc_g)
 * whatever the input. The input widths are the engine's choice.
 *     auto p = ysptest::const_model_pack({ModelFamily::gainnet5, 42, 6, 22, 0.3f});
 *     cfg = ysp_gainnet5_cfg_new_bin2(write_model_pack("g5.pack", p).c_str()); */
namespace ysptest {

struct ConstModel {
    ModelFamily family = ModelFamily::gainnet5; // any; gainnet2 without the AGC chain
    int width = 8;  // features of one frame
    int width2 = 0; // gainnet2, gainnet5, gainnet6: the second input; gainnet4: the x-vector
    int bands = 4;  // gains per frame
    float g = 0.5f;
    bool agc = false; // gainnet5, gainnet6, gainnet7: an AGC chain
    int agc_bands = 4;
    float agc_g = 0.25f;
    /* gainnet2, gainnet4, gainnet6: frames the first convolution spans; the
     * first gains come with the frame that fills it. */
    int cnn_frames = 1;
    /* Nonzero: every weight and bias uniform in [-scale, scale], drawn from
     * seed, instead of the constant output (g and agc_g then unused), so
     * the nets compute on their input. */
    float scale = 0.0f;
    unsigned seed = 1;
};

ModelPack const_model_pack(const ConstModel &m);

/* A gain model whose output follows its input: each band's gain is
 * E_b / (E_b + F), E_b the band energy the frame features describe and F a
 * fixed noise floor (log10 F = floor), a Wiener gain against that floor.
 * Hand-set weights: the band log-energies are a linear map of the features
 * (gainnet2: in the input convolution; gainnet5, gainnet7: in the gain
 * chain's last recurrent layer, whose update gate is shut so it keeps no
 * memory), scaled small through that layer's tanh and back by the output
 * layer. Every other layer is zero, the AGC chain (not written) absent. The
 * features must be the band-feature layer's: bands cepstra (the first
 * nb_delta_ceps as three-frame sums), their differences and second
 * differences, the variability (ceps), or the bands cepstra alone. */
struct InformativeModel {
    ModelFamily family = ModelFamily::gainnet2; // gainnet2, gainnet5 or gainnet7
    int width = 13;  // features of one frame
    int width2 = 0;  // gainnet2, gainnet5: the second input (not read)
    int bands = 8;
    int nb_delta_ceps = 2;
    bool ceps = true;
    float floor = 4.0f;
};

ModelPack informative_model_pack(const InformativeModel &m);

} // namespace ysptest

#endif
