/*
 * Drives single stages of the engine hop by hop: spectra go straight into its microphone and
 * reference rows, the silence flags are set by hand, and one stage function is called. What the
 * stage left in the engine is then compared with a public helper, a twin suppressor fed the same
 * data, a double precision formula or a numpy transcription. The stages work in place, so a test
 * copies what it needs before the call. Twins carry state from hop to hop and stay in step with
 * the engine only while they get the same inputs in the same order.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/ysp/engines/vboxebf6_fixture.h"
#include "ysp/engines/vbox_postfilter.h"
#include "ysp/engines/vboxebf6.h"

namespace vboxebf6_stage_test {

namespace {

using namespace vb6;

using Spectrum = std::vector<ysp_complex_t>;

/* Random spectra of the given scale into the engine's microphone and
 * reference rows. */
struct Filler {
    // The fixed seed makes each Filler replay one sequence, so a failing hop can be reproduced;
    // adding a draw shifts the data of the hops after it.
    std::mt19937 rng{11};
    std::normal_distribution<float> g;
    void fill(ysp_complex_t *x, int n, float scale)
    {
        // Braces evaluate left to right, so the real part takes the first draw and the imaginary
        // part the second.
        for (int k = 0; k < n; ++k) x[k] = {scale * g(rng), scale * g(rng)};
    }
    void hop(ysp_vboxebf6_t *e, float mic = 1000.0f, float ref = 1000.0f)
    {
        // The rows are refilled on each hop because feed_edra overwrites the microphone spectra
        // with its echo-cancelled result.
        for (int i = 0; i < e->nmic; ++i) fill(e->fft[i], e->nbin, mic);
        for (int j = 0; j < e->nsp; ++j) fill(e->fft_sp[j], e->nbin, ref);
    }
};

Spectrum copy(const ysp_complex_t *x, int n) { return Spectrum(x, x + n); }

// Compares bytes, not values: 0.0 and -0.0 differ here. The length comes from a, so b must hold at
// least that many bins.
bool same(const Spectrum &a, const ysp_complex_t *b)
{
    return memcmp(a.data(), b, sizeof(ysp_complex_t) * a.size()) == 0;
}

// The leak gain limits the echo estimate to the size of the residual. For |out| = 1 and |echo| = 2
// the cross power px is 4, so the gain is sqrt(4 / (4 * 4)) = 0.5, while the leak power stays at
// the full echo power, 4 / (1 * 4) * 4 = 4. A residual louder than the echo gives a gain near 1.
TEST(Vboxebf6Stage, OneDelayLeakEqualsTheReferencePostFilterClamp)
{
    Engine en(with_models().text);
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    Filler f;
    e->sp_sil = 0;
    for (int h = 0; h < 4; ++h) {
        f.hop(e);
        ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
        const ysp_complex_t *echo = e->echo_hist[0]; // this hop's estimate before the clamp
        for (int k = 0; k < e->nbin; ++k) {
            float gain, pow;
            // The engine must match this helper to the last bit, hence the exact comparisons
            // below; only the double precision check needs a tolerance.
            ysp_vbox_echo_share(e->out[k], echo[k], &gain, &pow);
            ASSERT_EQ(e->leak_gain[0][k], gain) << k;
            ASSERT_EQ(e->leak_pow[0][k], pow) << k;
            // The post-filter scaled the echo by that gain.
            ASSERT_EQ(e->echo[k].a, echo[k].a * gain) << k;
            // Against double precision.
            const double oa = e->out[k].a, ob = e->out[k].b, ea = echo[k].a, eb = echo[k].b;
            // Real and imaginary part of conj(out) * echo, so px is the squared magnitude of the
            // cross spectrum of this one bin.
            const double cr = oa * ea + ob * eb, ci = oa * eb - ob * ea, px = cr * cr + ci * ci;
            const double pe = oa * oa + ob * ob, py = ea * ea + eb * eb;
            EXPECT_NEAR(pow, px / (pe * py + 1e-9) * py, 1e-4 * (px / (pe * py + 1e-9) * py) + 1e-6) << k;
            EXPECT_NEAR(gain, sqrt(px / (std::max(pe, py) * py + 1e-9)), 1e-5) << k;
        }
    }
}

// Covers both filter kinds, each with and without the single-estimate mode. In single mode the
// echo estimated for microphone 0 is subtracted from all three microphones; otherwise each
// microphone gets the residual of its own filter output.
TEST(Vboxebf6Stage, FiltersCancelOnMicrophoneZero)
{
    for (const char *mode : {"", "use_erlssingle=0;", "use_nlms=1;", "use_nlms=1; use_erlssingle=0;"}) {
        SCOPED_TRACE(mode);
        Engine en(with_models(3, 2).text + mode);
        ASSERT_NE(en.e, nullptr) << en.out;
        ysp_vboxebf6_t *e = en.e;
        const int nbin = e->nbin;
        const bool single = en.cfg->use_erlssingle;
        Filler f;
        e->sp_sil = 0;
        for (int h = 0; h < 3; ++h) {
            f.hop(e);
            // The inputs must be saved here, since the call replaces e->fft with the residuals and
            // single mode is checked against the untouched microphones.
            std::vector<Spectrum> before;
            for (int i = 0; i < 3; ++i) before.push_back(copy(e->fft[i], nbin));
            ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
            for (int k = 0; k < nbin; k += 11) {
                // One of the two filter banks is null, depending on use_nlms, so the results are
                // read from the one that was built.
                const ysp_complex_t *res = e->erls ? e->erls[k].residual : e->enlms[k].residual;
                const ysp_complex_t *est = e->erls ? e->erls[k].echo : e->enlms[k].echo;
                ASSERT_EQ(e->echo_hist[0][k].a, est[0].a) << k;
                for (int i = 0; i < 3; ++i) {
                    // With 5 in a microphone bin and 2 as the estimate for microphone 0, single
                    // mode expects 3, whichever microphone it is.
                    const float want = single ? before[i][k].a - est[0].a : res[i].a;
                    ASSERT_EQ(e->fft[i][k].a, want) << i << " " << k;
                }
                // The stage output is the residual of microphone 0 in both modes.
                ASSERT_EQ(e->out[k].a, res[0].a) << k;
            }
        }
    }
}

// With frame leak on, leak row r + 1 belongs to echo history row r, and row 0 takes over the row
// that best matches the residual. The test makes the residual equal to the echo of one hop ago,
// which sits in history row 1, so row 0 must equal row 2.
TEST(Vboxebf6Stage, FrameLeakPicksTheRowThatExplainsTheResidual)
{
    // No echo filter: out is microphone 0 and echo reference 0, as set.
    Engine en(with_models().text + "use_rls=0; leak_frame=3; use_frame_leak=1;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    ASSERT_EQ(e->erls, nullptr);
    const int nbin = e->nbin;
    Filler f;
    e->sp_sil = 0;
    f.hop(e);
    ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp); // row 2: this echo
    // Saved now because the next hop overwrites the reference row.
    const Spectrum previous = copy(e->fft_sp[0], nbin);
    // The new reference is about 33 times weaker than the previous one, so the current echo cannot
    // explain a residual of the old size.
    f.hop(e, 1000.0f, 30.0f);
    memcpy(e->fft[0], previous.data(), sizeof(ysp_complex_t) * nbin); // the residual is the previous echo
    ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
    ASSERT_TRUE(same(previous, e->echo_hist[1]));
    EXPECT_EQ(0, memcmp(e->leak_gain[0], e->leak_gain[2], sizeof(float) * nbin));
    EXPECT_EQ(0, memcmp(e->leak_pow[0], e->leak_pow[2], sizeof(float) * nbin));
    for (int k = 0; k < nbin; k += 17) {
        float gain, pow;
        // Residual and echo are the same spectrum here, so the expected gain is close to 1 and the
        // power close to that of the echo itself.
        ysp_vbox_echo_share(previous[k], previous[k], &gain, &pow);
        EXPECT_EQ(e->leak_gain[0][k], gain);
        EXPECT_EQ(e->leak_pow[0][k], pow);
    }

    // A silent residual scores 0 everywhere: row 0 takes history row 0.
    f.hop(e);
    // With a zero residual the cross power is 0, which makes both gain and power 0 in the share
    // formula. Neither can be negative, so a sum of 0 below means that both are 0.
    memset(e->fft[0], 0, sizeof(ysp_complex_t) * nbin);
    ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
    for (int k = 0; k < nbin; ++k) ASSERT_EQ(e->leak_gain[0][k] + e->leak_pow[0][k], 0.0f);
    EXPECT_EQ(0, memcmp(e->leak_gain[0], e->leak_gain[1], sizeof(float) * nbin));
}

// Four hops with a playing reference are followed by four silent ones. During the silent hops the
// leak gain must stay at its value from hop 3 and the echo estimate must be zero, while the
// post-filter's suppressor keeps running.
TEST(Vboxebf6Stage, SilentReferenceKeepsTheLastActiveClamp)
{
    Engine en(with_models().text);
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    ysp_jmmse_t *twin = ysp_jmmse_new(&en.cfg->jmmse);
    ASSERT_NE(twin, nullptr);
    const int nbin = e->nbin;
    Filler f;
    // The post-filter's suppressor is fed out and the echo power of row 0
    // every hop: a twin fed the same must agree.
    for (int h = 0; h < 8; ++h) {
        e->sp_sil = h < 4 ? 0 : 1;
        f.hop(e);
        // Copied before the call, so that on a silent hop it can be compared with what the call
        // left behind.
        const std::vector<float> lg(e->leak_gain[0], e->leak_gain[0] + nbin);
        ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
        // The twin runs after the engine because its inputs, out and the leak power of row 0, are
        // results of this hop. It must run on silent hops too, or its state would fall behind.
        ysp_jmmse_flush_mask(twin, e->out, e->leak_pow[0]);
        ASSERT_EQ(0, memcmp(twin->gain, e->edra->jmmse->gain, sizeof(float) * (nbin - 1))) << h;
        if (h >= 4) {
            EXPECT_EQ(lg, std::vector<float>(e->leak_gain[0], e->leak_gain[0] + nbin)) << h;
            for (int k = 0; k < nbin; ++k) ASSERT_EQ(e->echo[k].a + e->echo[k].b, 0.0f); // filters hold
        }
    }
    ysp_jmmse_delete(twin);
}

/* One post-filter call on a silent reference with the denoise model's
 * constant band gain. */
struct BiasCase {
    // The constant band gain the model returns, then the threshold for the mean band gain and the
    // bias, as handed to the post-filter.
    float model_gain, thresh, gbias;
    bool full; // bins 1 ... nbin - 2 at 1
};

// On a silent reference the inner bins are raised to 1 if the mean band gain exceeds the
// threshold, whatever gbias says: 0.6 against 0.5 does it with gbias 0. Otherwise gbias decides,
// and 0 or a negative value leaves the raw gain. A threshold of -1 turns the first rule off rather
// than always passing, since 0.4 is above -1 and still gets no bias.
TEST(Vboxebf6Stage, MaskBiasWhileTheReferenceIsSilent)
{
    const std::vector<BiasCase> cases = {
        {0.6f, 0.5f, 0.0f, true},   // mean band gain above the threshold
        {0.4f, 0.5f, 0.0f, false},  // below: the gbias rule, no bias at 0
        {0.4f, -1.0f, 0.0f, false}, // defaults
        {0.4f, -1.0f, 1.0f, true},  // noise suppression off passes 1.0
        {0.4f, 0.5f, -0.5f, false},
    };
    for (const BiasCase &bc : cases) {
        SCOPED_TRACE(std::to_string(bc.model_gain) + " " + std::to_string(bc.thresh) + " " + std::to_string(bc.gbias));
        // use_jmmse=0 leaves the post-filter without its own suppressor, so the raw bin gain can
        // be predicted from the model's constant.
        Engine en(with_models().text + "use_jmmse=0; mdl_fn=" + ns_model(bc.model_gain) + ";");
        ASSERT_NE(en.e, nullptr) << en.out;
        ysp_vboxebf6_t *e = en.e;
        Filler f;
        f.hop(e);
        // Repeating the call shows that the bias does not build up in the post-filter's state.
        for (int h = 0; h < 3; ++h) {
            ysp_vboxebf6_edra_feed(e->edra, e->fft[0], e->echo, 1, bc.gbias, bc.thresh, 1, e->leak_gain[0],
                                   e->leak_pow[0]);
            const float *g = e->edra->bin_gain, *raw = e->edra->bin_gain_raw;
            EXPECT_NEAR(raw[5], bc.model_gain, 1e-5);
            // The first and last bin are left out of the bias and keep their raw gain, which the
            // two checks after the loop confirm.
            for (int k = 1; k < e->nbin - 1; ++k) ASSERT_EQ(g[k], bc.full ? 1.0f : raw[k]) << k;
            EXPECT_EQ(g[0], raw[0]);
            EXPECT_EQ(g[e->nbin - 1], raw[e->nbin - 1]);
        }
        // While the reference plays there is no bias.
        ysp_vboxebf6_edra_feed(e->edra, e->fft[0], e->echo, 0, 1.0f, bc.thresh, 1, e->leak_gain[0], e->leak_pow[0]);
        EXPECT_EQ(e->edra->bin_gain[7], e->edra->bin_gain_raw[7]);
    }
}

// The hops leave sp_sil as the new engine set it, so this also relies on an engine starting with a
// silent reference. The denoiser then gets the average of the three microphones instead of
// microphone 0.
TEST(Vboxebf6Stage, SilentReferenceDenoisesTheMicrophoneMean)
{
    Engine en(with_models(3, 1).text + "jmmse2={ noise_suppress=-20; };");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    ysp_jmmse_t *twin = ysp_jmmse_new(&en.cfg->jmmse2);
    ASSERT_NE(twin, nullptr);
    const int nbin = e->nbin;
    Filler f;
    Spectrum mean(nbin);
    for (int h = 0; h < 6; ++h) {
        f.hop(e);
        for (int k = 0; k < nbin; ++k) {
            double re = 0, im = 0; // the sums of three floats are exact enough here
            float fr = 0, fi = 0;
            for (int i = 0; i < 3; ++i) {
                // The comparison is bytewise, so the rounding steps matter: sum in float, scale by
                // 1/3 in double, then round to float. Summing in double could change the last bit.
                fr += e->fft[i][k].a;
                fi += e->fft[i][k].b;
            }
            re = fr * (1.0 / 3);
            im = fi * (1.0 / 3);
            mean[k] = {(float)re, (float)im};
        }
        ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
        // Works in place: mean goes in as the average and comes out denoised, ready to compare
        // with alg_fft.
        ysp_jmmse_denoise(twin, mean.data());
        ASSERT_TRUE(same(mean, e->alg_fft)) << h;
    }
    ysp_jmmse_delete(twin);
}

// jmmse2 runs while the reference is silent and jmmse3 while it plays. On each change the one
// taking over starts from the other's noise estimate, and noise_state_aec remembers that the copy
// was made. Twins given the same noise by hand must then produce identical spectra.
TEST(Vboxebf6Stage, NoiseEstimateHandedOverOncePerChange)
{
    // Without jmmse5 nothing reworks alg_fft after jmmse2 or jmmse3, so it can be compared
    // directly with a twin's output.
    Engine en(with_models().text + "use_jmmse5=0;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    const int nbin = e->nbin, step = en.cfg->jmmse2.step;
    ysp_jmmse_t *twin2 = ysp_jmmse_new(&en.cfg->jmmse2), *twin3 = ysp_jmmse_new(&en.cfg->jmmse3);
    ASSERT_TRUE(twin2 && twin3);
    Filler f;
    auto run = [&](int sp_sil) {
        e->sp_sil = sp_sil;
        f.hop(e);
        ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
    };
    // Takes the first step values of the noise table, the part that is handed over between the
    // suppressors.
    auto noise = [step](const ysp_jmmse_t *j) { return std::vector<float>(j->noise, j->noise + step); };
    for (int h = 0; h < 5; ++h) {
        run(1);
        ysp_jmmse_denoise(twin2, e->alg_fft); // warm-up: the twin only needs the same noise
    }
    memcpy(twin2->noise, e->jmmse2->noise, sizeof(float) * e->jmmse2->nall);
    // Taken before the reference starts, since this is the estimate jmmse3 has to receive.
    const std::vector<float> n2 = noise(e->jmmse2);
    EXPECT_EQ(e->noise_state_aec, 0u);

    // First playing hop: jmmse2's estimate goes to jmmse3, then it runs.
    run(0);
    EXPECT_EQ(e->noise_state_aec, 1u);
    memcpy(twin3->noise, n2.data(), sizeof(float) * step);
    Spectrum x = copy(e->out, nbin);
    ysp_jmmse_feed_echo_denoise(twin3, x.data(), e->echo_pow);
    EXPECT_EQ(noise(twin3), noise(e->jmmse3));
    EXPECT_TRUE(same(x, e->alg_fft));
    EXPECT_EQ(noise(e->jmmse2), n2); // jmmse2 rests while the reference plays

    // Second: no copy.
    run(0);
    x = copy(e->out, nbin);
    ysp_jmmse_feed_echo_denoise(twin3, x.data(), e->echo_pow);
    EXPECT_EQ(noise(twin3), noise(e->jmmse3));
    EXPECT_TRUE(same(x, e->alg_fft));

    // First silent hop: back to jmmse2, once.
    const std::vector<float> n3 = noise(e->jmmse3);
    // Spelled out instead of using run(), because the average of the two microphones must be taken
    // after the rows are filled and before the call changes them.
    e->sp_sil = 1;
    f.hop(e);
    Spectrum m(nbin);
    for (int k = 0; k < nbin; ++k)
        m[k] = {(float)((e->fft[0][k].a + e->fft[1][k].a) * 0.5), (float)((e->fft[0][k].b + e->fft[1][k].b) * 0.5)};
    ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
    EXPECT_EQ(e->noise_state_aec, 0u);
    memcpy(twin2->noise, n3.data(), sizeof(float) * step);
    ysp_jmmse_denoise(twin2, m.data());
    EXPECT_EQ(noise(twin2), noise(e->jmmse2));
    EXPECT_TRUE(same(m, e->alg_fft));
    ysp_jmmse_delete(twin2);
    ysp_jmmse_delete(twin3);
}

// This stage keeps what the suppressor would remove. If a bin's power falls from 100 to 75, the
// removed share is 0.25 and the original bin is scaled by 0.25. The share is limited to 0.1 ... 1,
// so a bin that loses nothing, or even grows, still keeps a tenth.
TEST(Vboxebf6Stage, FifthSuppressorKeepsTheShareItRemoves)
{
    for (float ns : {0.0f, -100.0f}) {
        SCOPED_TRACE(ns);
        Engine en(with_models().text + "use_jmmse3=0; jmmse5={ noise_suppress=" + std::to_string(ns) + "; };");
        ASSERT_NE(en.e, nullptr) << en.out;
        ysp_vboxebf6_t *e = en.e;
        ysp_jmmse_t *twin = ysp_jmmse_new(&en.cfg->jmmse5);
        const int nbin = e->nbin;
        Filler f;
        e->sp_sil = 0;
        int low = 0, high = 0;
        for (int h = 0; h < 30; ++h) {
            // alg_fft is filled directly and feed_edra is not called, so the stage is tested on
            // its own input.
            f.fill(e->alg_fft, nbin, 100.0f);
            const Spectrum save = copy(e->alg_fft, nbin);
            Spectrum t = save;
            ysp_vboxebf6_aec_feed(e, e->alg_fft, e->echo);
            ysp_jmmse_denoise(twin, t.data());
            for (int k = 0; k < nbin; ++k) {
                const double ps = (double)save[k].a * save[k].a + (double)save[k].b * save[k].b;
                const double pt = (double)t[k].a * t[k].a + (double)t[k].b * t[k].b;
                double r = (ps - pt) / (ps + 1e-9);
                r = r < 0.1 ? 0.1 : (r > 1 ? 1 : r);
                ASSERT_NEAR(e->alg_fft[k].a, r * save[k].a, 1e-4 * fabs(save[k].a) + 1e-6) << k;
                if (r == 0.1) {
                    ++low;
                    // At the lower limit the factor is the constant 0.1f and no computed ratio, so
                    // the result can be compared exactly.
                    ASSERT_EQ(e->alg_fft[k].a, 0.1f * save[k].a);
                }
                high += r > 0.999;
            }
        }
        // At 0 dB the suppressor removes little: most bins keep 0.1; at -100 dB
        // some bins lose almost all and keep the whole bin.
        if (ns == 0.0f) {
            // More than half of the bins, counted over all 30 hops.
            EXPECT_GT(low, 30 * nbin / 2);
        } else {
            EXPECT_GT(high, 0);
        }
        ysp_jmmse_delete(twin);
    }
}

// Checks three engines: the step size chosen from the flags and the zeroed edge bins, the fixed
// beam, and the flush countdown. 94 Hz becomes 94 * 512 / 16000 = 3.008, hence bin 3.
TEST(Vboxebf6Stage, BeamformerBandStepAndFixedSteering)
{
    Engine en(with_models(4, 1).text + "clip_s=94; echo_bfmu=0.25; echo_bfmu2=0.75; bfmu=0.5;"); // 94 Hz: bin 3
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    ASSERT_EQ(en.cfg->clip_s, 3);
    Filler f;
    // feed_edra, which fills these gains, is not called here, so the mask on the microphones is
    // set by hand.
    for (int k = 0; k < e->nbin; ++k) e->edra->bin_gain[k] = 0.7f;
    struct Step {
        int sp_sil, mic_sil, echo_enable;
        float mu;
    };
    // While the reference plays, mic_sil picks echo_bfmu (0.25) if set and echo_bfmu2 (0.75) if
    // clear. A silent reference, or echo cancelling switched off, falls back to bfmu (0.5).
    for (const Step &s : {Step{1, 1, 1, 0.5f}, Step{0, 1, 1, 0.25f}, Step{0, 0, 1, 0.75f}, Step{0, 1, 0, 0.5f}}) {
        e->sp_sil = s.sp_sil;
        e->mic_sil = s.mic_sil;
        e->echo_enable = s.echo_enable;
        f.hop(e);
        ysp_vboxebf6_feed_bf(e, e->fft);
        EXPECT_EQ(en.cfg->bf.mu, s.mu);
        // The lower cut includes clip_s itself: bins 0 to 3 are zero and bin 4 is the first to
        // carry signal. The last bin is zero as well.
        for (int k = 0; k <= 3; ++k) EXPECT_EQ(e->out[k].a + e->out[k].b, 0.0f) << k;
        EXPECT_NE(e->out[4].a, 0.0f);
        EXPECT_EQ(e->out[e->nbin - 1].a + e->out[e->nbin - 1].b, 0.0f);
    }

    Engine fixed(with_models(4, 1).text + "use_fixtheta=1; bfflush_cnt=3;");
    ASSERT_NE(fixed.e, nullptr) << fixed.out;
    EXPECT_EQ(fixed.e->covm, nullptr);
    for (int h = 0; h < 3; ++h) {
        f.hop(fixed.e);
        ysp_vboxebf6_feed_bf(fixed.e, fixed.e->fft);
        // With fixed steering there is no covariance to flush, so the countdown stays at its
        // period.
        EXPECT_EQ(fixed.e->bfflush_count, 3);
    }
    // The fixed beam of the masked microphones.
    ysp_complex_t x[4], y;
    const float *m = fixed.e->edra->bin_gain;
    for (int i = 0; i < 4; ++i) x[i] = {m[9] * fixed.e->fft[i][9].a, m[9] * fixed.e->fft[i][9].b};
    ysp_bf_output_fft_k(fixed.e->bf, x, &y, 9);
    EXPECT_EQ(y.a, fixed.e->out[9].a);
    EXPECT_EQ(y.b, fixed.e->out[9].b);

    Engine counted(with_models(4, 1).text + "bfflush_cnt=3;");
    ASSERT_NE(counted.e, nullptr);
    std::vector<int> counts;
    for (int h = 0; h < 4; ++h) {
        f.hop(counted.e);
        ysp_vboxebf6_feed_bf(counted.e, counted.e->fft);
        counts.push_back(counted.e->bfflush_count);
    }
    // A period of 3 counts 2, 1 and then shows 3 again: the hop that would reach 0 reloads the
    // count, so 0 is not seen from outside.
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 3, 2}));
}

/* A period below 1 flushes on the first hop only; the countdown then runs
 * down to the smallest int (2^31 hops) and stays there, never wrapping to
 * a positive count. */
TEST(Vboxebf6Stage, FlushCountdownStopsAtItsFloor)
{
    Engine en(with_models(4, 1).text + "bfflush_cnt=0;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    Filler f;
    std::vector<int> counts;
    for (int h = 0; h < 3; ++h) {
        f.hop(e);
        ysp_vboxebf6_feed_bf(e, e->fft);
        counts.push_back(e->bfflush_count);
    }
    EXPECT_EQ(counts, (std::vector<int>{-1, -2, -3}));
    // Jumps close to the end of the countdown: the first hop reaches INT_MIN and the second must
    // stay there, since one more decrement would overflow a signed int.
    e->bfflush_count = INT_MIN + 1;
    for (int h = 0; h < 2; ++h) {
        f.hop(e);
        ysp_vboxebf6_feed_bf(e, e->fft);
        EXPECT_EQ(e->bfflush_count, INT_MIN) << h;
    }
}

TEST(Vboxebf6Stage, StagesAllocateNothingPerHop)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    // Switches on frame leak, the echo covariance and both optional models, so their per-hop code
    // is counted too.
    Engine en(with_models(4, 2).text + "leak_frame=3; use_frame_leak=1; use_echocovm=1; agcmdl_fn=" + agc_model() +
              "; mdl_fn=" + ns_model() + ";");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    Filler f;
    for (int h = 0; h < 16; ++h) {
        // The reference flag changes every three hops and the microphone flag every hop, so the
        // counted hops 7 to 15 meet all four combinations.
        e->sp_sil = (h / 3) % 2;
        e->mic_sil = h % 2;
        f.hop(e);
        const long before = alloc_count();
        ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
        ysp_vboxebf6_feed_bf(e, e->fft);
        ysp_vboxebf6_entropy(e, e->out);
        // Hops 0 to 6 are not counted, which leaves room for one-time allocations on first use.
        if (h > 6) {
            EXPECT_EQ(alloc_count(), before) << h;
        }
    }
}

// Entropy is taken over 1024 / 8 = 128 bands of four bins, with 0.5 added to each band. An empty
// spectrum gives 128 equal shares and therefore log(128), the largest value possible.
TEST(Vboxebf6Stage, EntropyOfSpreadAndEmptySpectra)
{
    Engine en(with_models(2, 1, 1024).text);
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    const int nbin = e->nbin;
    Spectrum x(nbin, ysp_complex_t{0, 0});
    EXPECT_NEAR(ysp_vboxebf6_entropy(e, x.data()), log(128.0), 1e-5);
    // Bin 100 lies inside the band 250 ... 3500 Hz, which is bins 16 to 223 here. It holds all the
    // power, so its share is above the 0.9 limit, it is dropped, and the result is that of an
    // empty spectrum.
    x[100] = {3000.0f, -400.0f}; // one bin: removed as dominant
    EXPECT_NEAR(ysp_vboxebf6_entropy(e, x.data()), log(128.0), 1e-5);
    EXPECT_NEAR(log(128.0), 4.852, 5e-4);

    // Random spectra (one with a dominant bin, one tiny) against a float64
    // transcription, in one call.
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    std::vector<std::vector<double>> in;
    std::vector<float> got;
    for (int t = 0; t < 4; ++t) {
        std::vector<double> re(nbin), im(nbin);
        const double s = t == 3 ? 1e-3 : 100.0 * (t + 1);
        for (int k = 0; k < nbin; ++k) {
            x[k] = {(float)(s * g(rng)), (float)(s * g(rng))};
            // Power 1e10 against roughly 4e7 in the rest of the band, a share of about 0.996, so
            // this bin must be dropped.
            if (t == 2 && k == 50) x[k] = {1e5f, 0.0f};
            // Read back from the rounded floats, so that the reference calculation sees the same
            // input as the engine.
            re[k] = x[k].a;
            im[k] = x[k].b;
        }
        got.push_back(ysp_vboxebf6_entropy(e, x.data()));
        in.push_back(re);
        in.push_back(im);
    }
    // The rows alternate real and imaginary parts, so spectrum i is rows 2 * i and 2 * i + 1.
    const std::vector<double> h = py_oracle(R"(
def H(re, im):
    P = re**2 + im**2
    wins, rate = 1024, 16000
    s, e = int(250 * wins / rate), int(3500 * wins / rate)
    Q = np.zeros(len(P)); Q[s:e] = P[s:e]
    S = Q.sum() + 1e-10
    Q[Q / S >= 0.9] = 0
    L = wins // 8
    B = 0.5 + Q[:4 * L].reshape(L, 4).sum(axis=1)
    p = B / B.sum()
    return -(p * np.log(p + 1e-12)).sum()
out = [H(a[2 * i], a[2 * i + 1]) for i in range(len(a) // 2)]
)",
                                            in);
    ASSERT_EQ(h.size(), 4u);
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(got[t], h[t], 1e-4) << t;
    EXPECT_LT(h[0], log(128.0) - 0.01); // a spread spectrum is not the empty one
}

} // namespace

} // namespace vboxebf6_stage_test
