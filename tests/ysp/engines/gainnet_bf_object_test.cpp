/*
 * Covers the life of an engine object: which configurations it refuses, which blocks it builds,
 * what reset restores, and the shape of its window. The refusal tests start from a record that
 * works and break it in one way, so a null engine can be put down to that change. The reset test
 * turns the engine's state into a byte vector and compares it before and after use. Engines are
 * deleted by the fixture at scope end, or by hand where the record is altered after parsing.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ysp/engines/gainnet_bf_fixture.h"

namespace gainnet_bf_object_test {

namespace {

using gbftest::Engine;

// Each optional block is on, because some requirements apply only then: an engine without the AGC
// does not need the AGC's model, for one.
ysptest::EngineCfg full(int n = 4)
{
    ysptest::EngineCfg c = gbftest::base(n);
    c.set("use_jenvl_ssl", 1).set("use_jmmse", 1).set("use_agc", 1).set("use_pitch_filter", 1);
    return c;
}

/* Every relation the engine relies on, broken alone. */
TEST(GainnetBfNew, RefusesEachBrokenRelation)
{
    using Cfg = ysp_gainnet_bf_cfg_t;
    // brk edits the record after parsing. extra is added to the text before parsing and serves the
    // model cases, where a second mdl_fn or agcmdl_fn has to override the first.
    struct Case {
        const char *name;
        std::function<void(Cfg &)> brk;
        std::string extra; /* configuration text appended */
    };
    // Cases sit just past a limit where they can, such as 65 channels or 23 delta ceps for 22
    // bands. The scratch cases move three fields together so that the other relations still hold:
    // with maximum 2046 and minimum 681, 3 * 681 = 2043 is below 2046, and 320 + 2046 = 2366 fits
    // a buffer of 2400. The band table is set to null after being freed, so the record's cleanup
    // does not free it twice.
    const std::vector<Case> cases = {
        {"odd wins", [](Cfg &c) { c.wins = 321; }, ""},
        {"no channel", [](Cfg &c) { c.channel = 0; }, ""},
        {"65 channels", [](Cfg &c) { c.channel = 65; }, ""},
        {"bf microphones", [](Cfg &c) { c.bf.nmic = 3; }, ""},
        {"ssl2 wins", [](Cfg &c) { c.ssl2.wins = 512; }, ""},
        {"ssl2 microphones", [](Cfg &c) { c.ssl2.aspec.nmic = 3; }, ""},
        {"ssl2 not online", [](Cfg &c) { c.ssl2.use_online = 0; }, ""},
        {"jmmse step", [](Cfg &c) { c.jmmse.step = 256; }, ""},
        {"one band", [](Cfg &c) { c.nb_bands = 1; }, ""},
        {"delta ceps past bands", [](Cfg &c) { c.nb_delta_ceps = 23; }, ""},
        {"negative delta ceps", [](Cfg &c) { c.nb_delta_ceps = -1; }, ""},
        {"ceps_mem 1", [](Cfg &c) { c.ceps_mem = 1; }, ""},
        {"nb_features short", [](Cfg &c) { c.nb_features = 22 + 18 + 1; }, ""},
        {"agc_feat_len long", [](Cfg &c) { c.agc_feat_len = 43; }, ""},
        {"band table flat", [](Cfg &c) { c.eband[3] = c.eband[2]; }, ""},
        {"band table short", [](Cfg &c) { c.eband[21] = 159; }, ""},
        {"no band table", [](Cfg &c) { free(c.eband), c.eband = nullptr; }, ""},
        {"buffer below wins + max", [](Cfg &c) { c.pitch_buf_size = 575; }, ""},
        {"buffer below frame + max", [](Cfg &c) { c.pitch_frame_size = 321; }, ""},
        {"no frame", [](Cfg &c) { c.pitch_frame_size = 0; }, ""},
        {"max not above 3 min", [](Cfg &c) { c.pitch_min_period = 86; }, ""},
        {"min 0", [](Cfg &c) { c.pitch_min_period = 0; }, ""},
        {"search span past scratch",
         [](Cfg &c) { c.pitch_max_period = 1100, c.pitch_min_period = 1, c.pitch_buf_size = 1500; }, ""},
        {"history past scratch",
         [](Cfg &c) { c.pitch_max_period = 2046, c.pitch_min_period = 681, c.pitch_buf_size = 2400; }, ""},
        {"buffer 4096", [](Cfg &c) { c.pitch_buf_size = 4096; }, ""},
        {"denoise model width", [](Cfg &) {}, "mdl_fn=" + gbftest::const_gainnet(41, 22, 0.5f) + ";"},
        {"denoise model bands", [](Cfg &) {}, "mdl_fn=" + gbftest::const_gainnet(42, 21, 0.5f) + ";"},
        {"AGC model width", [](Cfg &) {}, "agcmdl_fn=" + gbftest::const_gainnet(40, 22, 0.5f) + ";"},
        {"AGC model bands", [](Cfg &) {}, "agcmdl_fn=" + gbftest::const_gainnet(42, 2, 0.5f) + ";"},
        {"gate window 0", [](Cfg &c) { c.jenvelope.envelope_nf = 0; }, ""},
    };
    {
        // If the unbroken record were refused too, the refusals below would prove nothing.
        Engine ok(full());
        ASSERT_NE(ok.e, nullptr);
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Text and record are rebuilt for each case, so damage from one edit cannot reach the
        // next.
        ysptest::EngineCfg text = full();
        text.text += k.extra;
        ysptest::GainnetBfCfg rec(text.text);
        // The text must parse, so that the refusal comes from ysp_gainnet_bf_new and not from the
        // parser.
        ASSERT_TRUE(rec.ok);
        /* The localiser's configuration frees its positions by its count. */
        const int ssl_mics = rec.cfg.ssl2.aspec.nmic;
        k.brk(rec.cfg);
        ysp_gainnet_bf_t *e = ysp_gainnet_bf_new(&rec.cfg);
        EXPECT_EQ(e, nullptr);
        // Called with null when the refusal works as expected; delete has to accept that.
        ysp_gainnet_bf_delete(e);
        rec.cfg.ssl2.aspec.nmic = ssl_mics;
    }
}

TEST(GainnetBfNew, RefusesMissingModels)
{
    for (const char *drop : {"mdl_fn", "agcmdl_fn"}) {
        SCOPED_TRACE(drop);
        ysptest::EngineCfg c;
        // Built without the fixture's base(), which names both models and would leave nothing
        // missing.
        c.set("channel", 2).set("use_agc", 1);
        if (std::string(drop) != "mdl_fn") c.set("mdl_fn", gbftest::const_gainnet(42, 22, 0.5f));
        if (std::string(drop) != "agcmdl_fn") c.set("agcmdl_fn", gbftest::const_gainnet(42, 22, 0.5f));
        c.section("bf", ysptest::EngineCfg().mics(gbftest::ring(2)));
        Engine g(c);
        ASSERT_TRUE(g.rec.ok);
        EXPECT_EQ(g.e, nullptr);
    }
    /* Without the AGC its model is not needed. */
    ysptest::EngineCfg c;
    // use_agc is not set here, so the denoise model alone is enough.
    c.set("channel", 2).set("mdl_fn", gbftest::const_gainnet(42, 22, 0.5f));
    c.section("bf", ysptest::EngineCfg().mics(gbftest::ring(2)));
    Engine g(c);
    EXPECT_NE(g.e, nullptr);
}

TEST(GainnetBfNew, BlocksFollowTheSwitches)
{
    struct Case {
        bool ssl, one, pf, agc, jmmse;
    };
    // All off, all on, and two mixed settings that are exact opposites. Each switch is seen both
    // ways, and a block tied to the wrong switch shows up in the mixed cases.
    for (const Case k : {Case{false, false, false, false, false}, Case{true, true, true, true, true},
                         Case{false, true, false, true, false}, Case{true, false, true, false, true}}) {
        SCOPED_TRACE(testing::Message() << k.ssl << k.one << k.pf << k.agc << k.jmmse);
        ysptest::EngineCfg c = gbftest::base(4);
        c.set("use_jenvl_ssl", k.ssl).set("use_one_denoise", k.one).set("use_pitch_filter", k.pf);
        c.set("use_agc", k.agc).set("use_jmmse", k.jmmse);
        Engine g(c);
        ASSERT_NE(g.e, nullptr);
        EXPECT_EQ(g.e->jenvelope != nullptr, k.ssl);
        EXPECT_EQ(g.e->ssl2 != nullptr, k.ssl);
        // One shared denoise state, or one for each of the 4 channels.
        EXPECT_EQ(g.e->ndenoise, k.one ? 1 : 4);
        EXPECT_EQ(g.e->agc != nullptr, k.agc);
        for (int i = 0; i < g.e->ndenoise; ++i) {
            const ysp_gainnet_bf_denoise_t &d = g.e->denoise[i];
            EXPECT_EQ(d.jmmse != nullptr, k.jmmse);
            // These buffers exist only with the pitch filter, so code that runs without it must
            // not read them.
            for (const float *p : {d.pf_r, d.pf_new_e, d.pf_norm, d.pf_rf, d.pf_normf})
                EXPECT_EQ(p != nullptr, k.pf);
        }
        // Reset has to cope with the null blocks of each combination.
        EXPECT_EQ(ysp_gainnet_bf_reset(g.e), 0);
    }
}

/* Every byte of state that reset defines, in one vector. */
std::vector<unsigned char> snapshot(const ysp_gainnet_bf_t *e)
{
    const ysp_gainnet_bf_cfg_t *c = e->cfg;
    const int ch = c->channel, hop = c->wins / 2, nbin = e->nbin, nb = c->nb_bands;
    std::vector<unsigned char> s;
    // Contents are copied, not addresses. Null buffers of switched-off blocks add nothing, which
    // keeps the lengths equal as long as both snapshots come from the same engine. Sizes are in
    // bytes: 4 for a float or int, 8 for a complex value.
    auto add = [&s](const void *p, size_t n) {
        if (!p) return;
        const unsigned char *b = (const unsigned char *)p;
        s.insert(s.end(), b, b + n);
    };
    for (int i = 0; i < ch; ++i) {
        add(e->hp_mem[i], 8), add(e->hp_a[i], 8), add(e->hp_b[i], 8);
        add(e->analysis_mem[i], 4 * hop);
        add(e->fft[i], 8 * nbin), add(e->speech_fft[i], 8 * nbin), add(e->noise_fft[i], 8 * nbin);
    }
    // Weights are stored by bin, with one complex value per channel, unlike the spectra above,
    // which are stored by channel.
    for (int k = 0; k < nbin; ++k) add(e->bf->w[k], 8 * ch);
    add(e->window, 4 * hop), add(e->synth_mem, 4 * hop), add(&e->level, 4);
    // Both fields are copied into ints first, so that exactly four bytes of a known type are
    // added. Channel 0's position stands for all channels, which are filled together.
    const int pos = e->chan_bufs[0]->pos, in_sil = e->in_sil;
    add(&pos, 4), add(&in_sil, 4);
    for (int i = 0; i < e->ndenoise; ++i) {
        // State added to the denoise struct has to be added here as well, or a reset that forgets
        // it will go unnoticed.
        const ysp_gainnet_bf_denoise_t *d = &e->denoise[i];
        for (const float *p : {d->band_e, d->pitch_band_e, d->pitch_corr, d->pitch_corr_dct, d->band_gain, d->log_e,
                               d->pf_r, d->pf_new_e, d->pf_norm})
            add(p, 4 * nb);
        for (const float *p : {d->bin_gain, d->pf_rf, d->pf_normf}) add(p, 4 * nbin);
        add(d->pitch_fft, 8 * nbin), add(d->dct_table, 4 * nb * nb);
        add(d->pitch_buf, 4 * c->pitch_buf_size), add(d->pitch_lp, 4 * (c->pitch_buf_size / 2));
        add(d->features, 4 * c->nb_features);
        for (int r = 0; r < c->ceps_mem; ++r) add(d->cepstral_mem[r], 4 * nb);
        add(&d->memid, 4), add(&d->last_gain, 4), add(&d->last_period, 4);
    }
    if (const ysp_gainnet_bf_agc_t *a = e->agc) {
        for (const float *p : {a->band_e, a->agc_gain, a->log_e}) add(p, 4 * nb);
        add(a->agc_bin_gain, 4 * nbin), add(a->features, 4 * c->nb_features), add(a->dct_table, 4 * nb * nb);
        add(a->eband, 4 * nb);
        for (int r = 0; r < c->ceps_mem; ++r) add(a->cepstral_mem[r], 4 * nb);
        add(&a->memid, 4);
    }
    return s;
}

TEST(GainnetBfReset, ReturnsTheFreshState)
{
    Engine g(full(3));
    ASSERT_NE(g.e, nullptr);
    const std::vector<unsigned char> fresh = snapshot(g.e);
    ysp_gainnet_bf_reset(g.e);
    // Catches a constructor and a reset that disagree on a starting value, before a feed can blur
    // the cause.
    EXPECT_TRUE(snapshot(g.e) == fresh) << "reset right after new changed state";
    // 4800 + 77 = 4877 samples are 30 hops and a remainder, so the reset also has to drop a partly
    // filled queue.
    const std::vector<float> x = gbftest::pulses(16000 * 3 / 10 + 77, 80, 3000.0f, 300.0f, 5);
    std::vector<std::vector<short>> ch(3, std::vector<short>(x.size()));
    for (size_t i = 0; i < x.size(); ++i)
        for (int c = 0; c < 3; ++c) ch[c][i] = (short)x[(i + 7 * c) % x.size()];
    ASSERT_EQ(g.feed(ch), 0);
    // Shows that the feed really changed the state; otherwise the comparison after the reset would
    // pass without testing anything.
    EXPECT_FALSE(snapshot(g.e) == fresh);
    ysp_gainnet_bf_reset(g.e);
    EXPECT_TRUE(snapshot(g.e) == fresh) << "reset after a feed left state behind";
}

TEST(GainnetBfWindow, SquaresOfOverlappingHalvesAddToOne)
{
    for (int wins : {320, 512}) {
        SCOPED_TRACE(wins);
        const int hop = wins / 2;
        std::vector<float> w(hop), full(wins, 1.0f);
        ysp_gainnet_bf_window_init(w.data(), wins);
        // Applied to ones, the window leaves its own values in full, so both halves can be read
        // although only one half is stored in w.
        ysp_gainnet_bf_window_apply(w.data(), full.data(), wins);
        for (int i = 0; i < hop; ++i) {
            const double s = sin(M_PI * (i + 0.5) / wins);
            EXPECT_EQ(w[i], (float)sin(M_PI / 2 * s * s)) << i;
            // With s = sin(x), the sample half a window later has cos(x) in its place, so its
            // square is 1 - s * s. The two squared window values are then sin and cos squared of
            // the same angle and add to 1. Frames that overlap by half and are windowed twice
            // therefore add up to the original level.
            const double sum = (double)full[i] * full[i] + (double)full[i + hop] * full[i + hop];
            EXPECT_NEAR(sum, 1.0, 1e-7) << i;
            // The second half mirrors the first exactly: for 320 samples, full[319] equals
            // full[0].
            EXPECT_EQ(full[wins - 1 - i], full[i]);
        }
    }
}

} // namespace

} // namespace gainnet_bf_object_test
