// The voice-engine adapter's configuration: the input as the adapter's file
// over fixed configurations of the three engines (text and pack), through new, dump and
// delete. A record that loads holds exactly one engine configuration, and a
// count of 1 when that engine localises nothing.
#include <stdlib.h>

#include <string>
#include <utility>

#include "app/vboxebf_cfg.h"
#include "fuzz/harness.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"

namespace vboxebf_cfg_fuzz {

namespace {

using yspfuzz::check;

const char kVb3Text[] = "mic_channel=[0,1,2,3]; sp_channel=[4]; wins=256; rate=16000; use_maskssl=1; use_jmmse2=1; "
                        "jmmse={use_agc=1;}; maskssl={specsum_fs=300; specsum_fe=3000; online_tms=400;}; "
                        "maskssl2={online_frame=8; online_frame_step=2;};";

const char kVb6Text[] = "mic_channel=[0,1]; sp_channel=[2]; wins=256; use_maskssl2=1; use_jmmse3=0; "
                        "jmmse5={use_agc=1;}; maskssl2={online_frame=8;};";

// mdl_fn has to match the name the model is written under, both as a file and as a pack item.
const char kVb4Text[] = "mic_channel=[0,1]; sp_channel=[2]; wins=256; mdl_fn=vb4mdl.bin; use_ssl=1; use_maskssl=0; "
                        "bankfeat={wins=256; nb_bands=3; nb_delta_ceps=2; use_ceps=0;}; ssl2={online_tms=300;};";

// Built on the first call and kept, so later inputs reuse the same bytes.
const std::string &vb4_model()
{
    static const std::string m = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet5, 3, 3, 3, 0.5f}));
    return m;
}

template <class E> bool localises(const E *e) { return e->use_maskssl || e->use_maskssl2; }
// Chosen over the template, as a plain function wins an equal match. Without it use_ssl would be
// ignored, and an engine localising by that flag alone would be held to a count of 1.
bool localises(const ysp_vboxebf4_cfg_t *e) { return e->use_ssl || e->use_maskssl || e->use_maskssl2; }

// A configuration the loader refuses arrives as null and passes; the rules bind only what loaded.
void check_loaded(const jrn_vboxebf_cfg_t *cfg)
{
    if (!cfg)
        return;
    check((cfg->vboxebf3_cfg != nullptr) + (cfg->vboxebf4_cfg != nullptr) + (cfg->vboxebf6_cfg != nullptr) == 1);
    // The check above leaves one pointer set, so the last arm can take vboxebf6_cfg without a
    // test.
    const bool any = cfg->vboxebf3_cfg   ? localises(cfg->vboxebf3_cfg)
                     : cfg->vboxebf4_cfg ? localises(cfg->vboxebf4_cfg)
                                         : localises(cfg->vboxebf6_cfg);
    if (!any)
        check(cfg->max_extp == 1);
    // The skip list and its count go together: the list is null exactly when the count is 0.
    check(cfg->n_skip_channels >= 0 && (cfg->n_skip_channels == 0) == (cfg->skip_channels == nullptr));
}

} // namespace

YSP_FUZZ_TARGET(vboxebf_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    // sizeof counts the terminating NUL, which must stay out of the file.
    yspfuzz::write_input("vb3.cfg", (const uint8_t *)kVb3Text, sizeof(kVb3Text) - 1);
    yspfuzz::write_input("vb6.cfg", (const uint8_t *)kVb6Text, sizeof(kVb6Text) - 1);
    yspfuzz::write_input("vb4.cfg", (const uint8_t *)kVb4Text, sizeof(kVb4Text) - 1);
    yspfuzz::write_input("vb4mdl.bin", (const uint8_t *)vb4_model().data(), vb4_model().size());
    // Configuration text alone fills these two packs; the third engine's pack also carries its
    // model.
    for (auto [name, text] : {std::pair{"vb3.bin", kVb3Text}, std::pair{"vb6.bin", kVb6Text}}) {
        const std::string pack = ysptest::pack_bytes(2, {{"./cfg", text}});
        yspfuzz::write_input(name, (const uint8_t *)pack.data(), pack.size());
    }
    const std::string vb4_pack = ysptest::pack_bytes(2, {{"./cfg", kVb4Text}, {"vb4mdl.bin", vb4_model()}});
    yspfuzz::write_input("vb4.bin", (const uint8_t *)vb4_pack.data(), vb4_pack.size());

    // Written after the engine files, so the ones it may name are in place when it is loaded.
    const std::string in = yspfuzz::write_input("in.cfg", data, size);
    jrn_vboxebf_cfg_t *cfg = jrn_vboxebf_cfg_new(in.c_str());
    check_loaded(cfg);
    if (cfg)
        jrn_vboxebf_cfg_printf(cfg);
    jrn_vboxebf_cfg_delete(cfg);
    return 0;
}

} // namespace vboxebf_cfg_fuzz
