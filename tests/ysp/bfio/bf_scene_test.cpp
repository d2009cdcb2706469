#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"

#include "tests/support/beam_bound.h"
#include "tests/support/scene.h"
#include "tests/ysp/bfio/bf_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace bf_scene_test {

/* A talker in diffuse noise through the engines' calling order: the
 * estimator (recursive, with a speech side) fed with the ideal masks, the
 * take-overs, the weight update and the output, every frame and inner bin. */

namespace
{

using ysp_test::cfloat;

struct Result {
    double snr_in_db, snr_out_db;
    double worst_response; /* max | |w^H d| - 1 | over the bins, d the scene's steering */
};

const ysp_complex_t *as_ysp(const cfloat *v) { return reinterpret_cast<const ysp_complex_t *>(v); }

Result run(const char *rule)
{
    const ysp_test::Scene s = ysp_test::talker_in_diffuse(ysp_test::ring(4, 0.05), 60.0, 512, 5);
    const int nframes = 300, measured = 100;
    const ysp_test::Frames fr = ysp_test::make_frames(s, nframes);

    std::vector<bftest::Position> mics;
    for (const auto &p : s.mics)
        mics.push_back({p.x, p.y, p.z});
    bftest::Config cfg(rule, mics);
    bftest::Bf bf(ysp_bf_new(cfg.get(), s.wins));
    EXPECT_NE(bf, nullptr);
    ysp_covm_cfg_t ccfg;
    ysp_covm_cfg_init(&ccfg);
    ccfg.use_scov = 1;
    ccfg.use_covhist = 0;
    ysp_covm_t *covm = ysp_covm_new(&ccfg, bf->nbin, 4);
    ysp_bf_update_ovec(bf.get(), 60.0f, 0.0f);
    ysp_bf_init_w(bf.get());

    double in_s = 0, in_n = 0, out_s = 0, out_n = 0;
    for (int f = 0; f < nframes; ++f) {
        for (int k = 1; k < bf->nbin - 1; ++k) {
            const float m = fr.mask_at(f, k);
            const cfloat *x = fr.at(f, k);
            cfloat xn[4], xs[4];
            for (int i = 0; i < 4; ++i) {
                xn[i] = (1.0f - m) * x[i];
                xs[i] = m * x[i];
            }
            if (ysp_covm_feed_fft3(covm, as_ysp(xn), k, 1))
                ysp_bf_update_ncov(bf.get(), covm->ncov, k);
            if (ysp_covm_feed_fft3(covm, as_ysp(xs), k, 0)) {
                ysp_bf_update_scov(bf.get(), covm->scov, k);
                ysp_bf_update_w(bf.get(), k);
            }
            ysp_complex_t y, ys, yn;
            ysp_bf_output_fft_k(bf.get(), as_ysp(x), &y, k);
            if (f < nframes - measured)
                continue;
            /* The weights are linear: the speech and noise parts separately.
             * The output is their sum, scaled down (g) where the net acts on
             * it, and so are its parts. */
            ys = ysp_complex_dotc(bf->w[k], as_ysp(fr.speech_at(f, k)), 4);
            yn = ysp_complex_dotc(bf->w[k], as_ysp(fr.noise_at(f, k)), 4);
            double px = 0;
            for (int i = 0; i < 4; ++i)
                px += std::norm(x[i]);
            const double g = ysp_test::beam_bound({(double)ys.a + yn.a, (double)ys.b + yn.b}, px, bf->net[k]);
            EXPECT_NEAR(y.a, g * (ys.a + yn.a), 1e-4f * (1.0f + std::abs(y.a)));
            in_s += std::norm(fr.speech_at(f, k)[0]);
            in_n += std::norm(fr.noise_at(f, k)[0]);
            out_s += g * g * ((double)ys.a * ys.a + (double)ys.b * ys.b);
            out_n += g * g * ((double)yn.a * yn.a + (double)yn.b * yn.b);
        }
    }
    Result r{10.0 * std::log10(in_s / in_n), 10.0 * std::log10(out_s / out_n), 0.0};
    for (int k = 1; k < bf->nbin - 1; ++k) {
        const auto d = ysp_test::steering(s, 60.0, 0.0, ysp_test::bin_omega(s, k));
        std::complex<double> wd = 0.0;
        for (int i = 0; i < 4; ++i)
            wd += std::conj(bftest::val(bf->w[k][i])) * d[i] * 0.5; /* ovec's 1/sqrt(nmic) */
        r.worst_response = std::max(r.worst_response, std::abs(std::abs(wd) - 1.0));
    }
    ysp_covm_delete(covm);
    return r;
}

} // namespace

TEST(BfScene, TalkerInDiffuseNoiseGainsSnrThroughTheCallingOrder)
{
    const Result mvdr = run("use_mvdr=1;");
    const Result gev = run("use_gev=1;");
    /* Calibrated once: about 6.8 dB (MVDR) and 6.1 dB (GEV) from -3 dB at
     * microphone 0. */
    EXPECT_GE(mvdr.snr_out_db - mvdr.snr_in_db, 5.0) << mvdr.snr_in_db << " -> " << mvdr.snr_out_db;
    EXPECT_GE(gev.snr_out_db - gev.snr_in_db, 5.0) << gev.snr_in_db << " -> " << gev.snr_out_db;
    EXPECT_LE(mvdr.worst_response, 1e-3);
}

} // namespace bf_scene_test
