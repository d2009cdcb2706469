/*
 * Builds the smallest engine record on which the beamforming functions can run. base_cfg() writes
 * configuration text, and the Stage constructor parses it, sizes its vectors from the result,
 * points the engine record into them and creates the beamformers last. The vectors own the arrays,
 * while the engine record borrows them, so both have to live and die together. A test checks ret
 * before it feeds anything.
 */
#ifndef TESTS_YSP_ENGINES_VBOXEBF3_BF_FIXTURE_H
#define TESTS_YSP_ENGINES_VBOXEBF3_BF_FIXTURE_H

/* The reference engine's beamforming stage on its own: a configuration
 * loaded from text the way the engine's loader does it, and an engine
 * record holding just what the stage reads (spectra, mask, scratch, the
 * beamformers and estimators the switches call for), in the start state. */

#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/engine_cfg.h"
#include "ysp/engines/vboxebf3.h"

namespace vb3bf {

/* mic_channel 0 ... nmic - 1, one reference after them, and a "bf" section
 * with the geometry and the given rule keys. */
inline ysptest::EngineCfg base_cfg(const std::vector<ysp_test::Position> &mics, int wins, const ysptest::EngineCfg &bf)
{
    // Channels are numbered without gaps: four microphones give mic_channel 0 to 3 and sp_channel
    // 4.
    std::vector<double> ch;
    for (size_t i = 0; i < mics.size(); ++i) ch.push_back((double)i);
    ysptest::EngineCfg c;
    c.set("wins", wins).list("mic_channel", ch).list("sp_channel", {(double)mics.size()});
    ysptest::EngineCfg b = bf;
    b.mics(mics);
    c.section("bf", b);
    return c;
}

struct Stage {
    ysp_vboxebf3_cfg_t cfg{};
    ysp_vboxebf3_t e{};
    ysp_vboxebf3_edra_t edra{};
    // Stays -1 on every early return of the constructor and becomes 0 as its last step.
    int ret = -1;
    int nbin = 0;
    // fft holds pointers into these rows, so a test may overwrite their values but must not resize
    // them.
    std::vector<std::vector<ysp_complex_t>> fft_rows;
    std::vector<ysp_complex_t *> fft;
    std::vector<ysp_complex_t> out;
    std::vector<float> bin_gain, entropy_pow, entropy_band, mask_mu_hist, mask_mu;
    std::vector<float> sbf[4];
    std::vector<int> sbf_count[2];

    explicit Stage(const std::string &text)
    {
        ysp_vboxebf3_cfg_init(&cfg);
        ysptest::CfgTree t(text);
        if (t.ret || ysp_vboxebf3_cfg_update_local(&cfg, t.root) || ysp_vboxebf3_cfg_update(&cfg)) return;
        /* Model names would point into the parsed text, which ends here. */
        cfg.aecmdl_fn = cfg.mdl_fn = cfg.agcmdl_fn = cfg.eq_fn = nullptr;
        const int wins = cfg.wins, nmic = cfg.nmicchannel, nbf = cfg.nbfchannel;
        nbin = wins / 2 + 1;
        fft_rows.assign(nmic, std::vector<ysp_complex_t>(nbin));
        for (auto &r : fft_rows) fft.push_back(r.data());
        out.assign(nbin, {0, 0});
        bin_gain.assign(nbin, 0.0f);
        entropy_pow.assign(nbin, 0.0f);
        entropy_band.assign(wins, 0.0f);
        e.cfg = &cfg;
        e.nmic = nmic;
        e.nsp = cfg.nspchannel;
        e.hop = wins / 2;
        e.nbin = nbin;
        e.fft = fft.data();
        e.out = out.data();
        edra.cfg = &cfg;
        edra.nbin = nbin;
        edra.bin_gain = bin_gain.data();
        e.edra = &edra;
        e.entropy_pow = entropy_pow.data();
        e.entropy_band = entropy_band.data();
        // Without smoothing rows mask_mu stays empty, so a test that writes to it needs n_mask_mu
        // above zero.
        if (cfg.n_mask_mu > 0) {
            mask_mu_hist.assign((size_t)cfg.n_mask_mu * nbin, 0.0f);
            mask_mu.assign(nbin, 0.0f);
            e.mask_mu_hist = mask_mu_hist.data();
            e.mask_mu = mask_mu.data();
        }
        if (cfg.use_simple_bf) {
            // The order is speech, noise, echo speech, echo noise; the echo pair exists only with
            // use_echocovm.
            for (int i = 0; i < (cfg.use_echocovm ? 4 : 2); ++i) sbf[i].assign(nbin, 0.0f);
            for (int i = 0; i < (cfg.use_echocovm ? 2 : 1); ++i) sbf_count[i].assign(nbin, 0);
            e.sbf_speech = sbf[0].data();
            e.sbf_noise = sbf[1].data();
            e.sbf_count = sbf_count[0].data();
            e.sbf_echo_speech = cfg.use_echocovm ? sbf[2].data() : nullptr;
            e.sbf_echo_noise = cfg.use_echocovm ? sbf[3].data() : nullptr;
            e.sbf_echo_count = cfg.use_echocovm ? sbf_count[1].data() : nullptr;
        }
        // Each object is stored in e before it is tested, so after a failure the destructor still
        // frees those already made.
        if (!(e.bf = ysp_bf_new(&cfg.bf, wins))) return;
        if (!cfg.use_fixtheta) {
            if (!(e.covm = ysp_covm_new(&cfg.covm, nbin, nbf))) return;
            if (cfg.use_echocovm && !(e.echo_covm = ysp_covm_new(&cfg.echo_covm, nbin, nbf))) return;
        }
        if (cfg.use_mask_bf && !(e.mask_bf = ysp_mask_bf_new(&cfg.mask_bf))) return;
        // Starting at the full count makes the first hop one that computes new weights.
        e.bfflush_count = cfg.bfflush_cnt;
        e.sp_sil = 1;
        e.echo_enable = 1;
        // Steering comes before the initial weights, which are made from it.
        ysp_bf_update_ovec(e.bf, cfg.theta, cfg.phi);
        ysp_bf_init_w(e.bf);
        ret = 0;
    }
    // Parts that were not created are passed as null, for example covm with use_fixtheta. The
    // configuration is cleaned after the objects built from it.
    ~Stage()
    {
        ysp_bf_delete(e.bf);
        ysp_covm_delete(e.covm);
        ysp_covm_delete(e.echo_covm);
        ysp_mask_bf_delete(e.mask_bf);
        ysp_vboxebf3_cfg_clean(&cfg);
    }
    // A copy would keep pointers into the other object's vectors and delete the same beamformers
    // twice.
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;
};

} // namespace vb3bf

#endif
