/*
 * Assembles model packs as bytes and writes them to temporary files, alone or nested in an outer
 * pack. A pack holds a configuration text item and, if the text names one, a model file item. Two
 * further helpers serve the making of that model file: one lists the layers a family expects in
 * file order, the other writes a small random record for a given kind, so a caller can walk the
 * list and append records.
 */
#include "tests/support/model_pack.h"

#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"

namespace ysptest {

std::string model_cfg_name(ModelFamily family)
{
    return family == ModelFamily::masknet ? "./masknet.cfg" : "./gainnet.cfg";
}

std::string model_pack_bytes(const ModelPack &p)
{
    // The model_fn key goes ahead of the caller's keys, as in "model_fn=model.bin;" followed by
    // "use_agc=1;". With an empty name the key and the item are both left out, and p.model is
    // ignored.
    std::string text =
        p.model_fn.empty() ? p.cfg_text : "model_fn=" + p.model_fn + ";\n" + p.cfg_text;
    std::vector<PackItem> items = {{model_cfg_name(p.family), text}};
    if (!p.model_fn.empty()) items.push_back({p.model_fn, p.model});
    return pack_bytes(p.version, items);
}

std::string write_model_pack(const std::string &file_name, const ModelPack &p)
{
    return write_temp_file(file_name, model_pack_bytes(p));
}

// The offset comes from subtraction: an outer pack of 1000 bytes around an inner one of 940 gives
// 60. An item added behind model.pack would make it wrong.
std::string write_nested_model_pack(const std::string &file_name, const ModelPack &p, int *offset,
                                    int outer_version)
{
    std::string inner = model_pack_bytes(p);
    std::string outer =
        pack_bytes(outer_version, {{"engine.cfg", "model=model.pack;\n"}, {"model.pack", inner}});
    // The item is the last one and never inverted ("model.pack" matches no rule).
    *offset = (int)(outer.size() - inner.size());
    return write_temp_file(file_name, outer);
}

std::vector<ModelSlot> model_sequence(ModelFamily family, bool use_agc, bool use_sdnn,
                                      bool use_lstm)
{
    std::vector<ModelSlot> s;
    // Appends the five layers of one stage: "ns" gives ns_dnn, ns_gru, ns_gru2, ns_gru3 and
    // ns_odnn.
    auto chain = [&s](const std::string &x) {
        s.insert(s.end(), {{x + "_dnn", "dnn"},
                           {x + "_gru", "gru"},
                           {x + "_gru2", "gru"},
                           {x + "_gru3", "gru"},
                           {x + "_odnn", "dnn"}});
    };
    // Called last by the families that have an AGC chain, so its records end the file; gainnet and
    // gainnet4 ignore use_agc.
    auto agc = [&] {
        if (use_agc) chain("agc");
    };
    switch (family) {
    case ModelFamily::gainnet: {
        // The choice changes slot names as well as kinds: vad_gru becomes vad_lstm.
        std::string r = use_lstm ? "lstm" : "gru";
        s = {{"in_dnn", "dnn"},
             {"vad_" + r, r},
             {"noise_" + r, r},
             {"denoise_" + r, r},
             {"denoise_odnn", "dnn"}};
        break;
    }
    case ModelFamily::gainnet2:
        s = {{"icnn", "cnn"}};
        if (use_sdnn) s.push_back({"sdnn", "dnn"});
        s.insert(
            s.end(),
            {{"dnn1", "dnn"}, {"gru1", "gru"}, {"gru2", "gru"}, {"gru3", "gru"}, {"odnn", "dnn"}});
        agc();
        break;
    case ModelFamily::gainnet4:
        chain("ns");
        s.insert(s.end(), {{"xv_dnn", "dnn"}, {"der_cnn", "cnn"}});
        chain("der");
        break;
    case ModelFamily::gainnet5:
        chain("ns");
        chain("de");
        chain("der");
        agc();
        break;
    case ModelFamily::gainnet6:
        // Spelled out because the de stage has no odnn, so chain("de") would add one record too
        // many.
        s = {{"de_cnn", "cnn"},  {"de_dnn", "dnn"},  {"de_gru", "gru"},
             {"de_gru2", "gru"}, {"de_gru3", "gru"}, {"der_cnn", "cnn"}};
        chain("der");
        agc();
        break;
    case ModelFamily::gainnet7:
        chain("ns");
        chain("der");
        agc();
        break;
    case ModelFamily::masknet:
        break;
    }
    return s;
}

std::string layer_record(const std::string &kind, int in, int out, std::mt19937 &rng)
{
    if (kind == "dnn") {
        DenseSpec d;
        d.in = in;
        d.out = out;
        randomize(d, rng);
        return dense_record(d);
    }
    if (kind == "gru" || kind == "lstm") {
        RecurrentSpec r;
        r.lstm = kind == "lstm";
        r.in = in;
        r.hidden = out;
        r.layers = 1;
        randomize(r, rng);
        return recurrent_record(r);
    }
    if (kind == "cnn") {
        CnnSpec c;
        c.in_channels = in;
        c.out_channels = out;
        randomize(c, rng);
        return cnn_record(c);
    }
    // Reached by any kind not matched above, not just "tdnn".
    TdnnSpec t;
    t.cols = in;
    t.rows = out;
    randomize(t, rng);
    return tdnn_record(t);
}

} // namespace ysptest
