#ifndef TESTS_SUPPORT_MODEL_PACK_H
#define TESTS_SUPPORT_MODEL_PACK_H
#include <random>
#include <string>
#include <vector>

/* Model packs for the model configurations and the gain models built on
 * them: the configuration text item and the model file item, written as a
 * pack file of its own or nested as an item of an outer pack.
 *     ysptest::ModelPack p;
 *     p.cfg_text = "use_agc=1;";
 *     p.model = dense_record(...) + recurrent_record(...) + ...;
 *     auto *cfg = ysp_gainnet5_cfg_new_bin2(write_model_pack("g5.pack", p).c_str());
 */
namespace ysptest
{

enum class ModelFamily { gainnet, gainnet2, gainnet4, gainnet5, gainnet6, gainnet7, masknet };

struct ModelPack {
    ModelFamily family = ModelFamily::gainnet5; // picks the configuration item's name
    std::string cfg_text;                       // keys besides model_fn, e.g. "use_agc=1;"
    std::string model_fn = "model.bin";         // empty: the text names no model file
    std::string model;                          // the model file (model_writer records)
    int version = 2;
};

/* "./masknet.cfg" for the mask net, "./gainnet.cfg" for the others. */
std::string model_cfg_name(ModelFamily family);

std::string model_pack_bytes(const ModelPack &p);
/* The pack in a temporary file; returns its path. */
std::string write_model_pack(const std::string &file_name, const ModelPack &p);
/* The pack as an item of an outer pack, behind another item so that it
 * starts at a nonzero offset; returns the path and sets *offset to the
 * item's first byte in the file. */
std::string write_nested_model_pack(const std::string &file_name, const ModelPack &p, int *offset,
                                    int outer_version = 2);

struct ModelSlot {
    std::string name; // the record's slot, e.g. "ns_gru2"
    std::string kind; // "dnn", "gru", "lstm" or "cnn"
};

/* The layers a gain model family's file holds, in file order: use_agc for
 * the agc chains, use_sdnn for gainnet2's sdnn, use_lstm for gainnet's
 * recurrent stages. Not for the mask net, whose file is free. */
std::vector<ModelSlot> model_sequence(ModelFamily family, bool use_agc, bool use_sdnn = false,
                                      bool use_lstm = false);

/* A small record of a kind with random weights and no nonlinearity:
 * dnn in -> out; gru and lstm in -> out in one stacked layer; cnn in input
 * and out output channels with a 1x1 kernel; tdnn with no context, in
 * columns and out rows. */
std::string layer_record(const std::string &kind, int in, int out, std::mt19937 &rng);

} // namespace ysptest

#endif
