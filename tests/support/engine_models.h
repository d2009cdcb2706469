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

} // namespace ysptest

#endif
