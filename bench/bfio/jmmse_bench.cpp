/*
 * Measures a noise suppressor against speexdsp's preprocessor in both speed and quality. The speed
 * benchmarks replay prepared frames in a loop, with run_feed choosing which suppressor call is
 * timed. The quality ones push whole signals through a Processor, run_ours or run_speex, and score
 * what comes back: material() gets speech and noise from external programs, quality() mixes them,
 * align() takes out the processor's delay and seg_snr() rates the result against the clean speech.
 * If those programs give too little audio, the quality benchmarks are skipped and the speed ones
 * still run.
 */
#include "ysp/bfio/jmmse.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/window.h"

#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

/* Cost per 16 kHz frame (hop 256, 257 bins, 24 bands) of the suppressor's
 * feeds, gain stage included and STFT left out, next to speexdsp's
 * preprocessor on 256-sample frames (its own FFTs included).
 *
 * BM_JmmseQuality / BM_SpeexQuality give counters instead of speed:
 * nr_db, the attenuation of sox pink noise alone over its last 2 s, and
 * seg_gain_<snr>, the segmental SNR gain on espeak-ng speech mixed with
 * that noise at 0, 5 and 10 dB (frames of 256, each clipped to
 * [-10, 35] dB, frames within 40 dB of the loudest; output aligned to the
 * clean speech by the best lag up to 1024). Ours runs with a 512-point
 * power-complementary STFT. */

namespace
{

constexpr int kRate = 16000, kHop = 256, kWin = 512, kBins = kHop + 1;

// Lets unique_ptr release the C handle on every way out of a function.
struct SupDelete {
    void operator()(ysp_jmmse_t *s) const { ysp_jmmse_delete(s); }
};

// Callers change fields on the returned copy, after both library calls have run, so neither call
// can overwrite their settings.
ysp_jmmse_cfg_t make_cfg(bool bank)
{
    ysp_jmmse_cfg_t c;
    ysp_jmmse_cfg_init(&c);
    ysp_jmmse_cfg_update_local(&c, nullptr);
    c.use_bank = bank;
    return c;
}

/* Noise-like spectra of a 16-bit signal, with a slow loudness swing so that
 * the detector and the gain control see both speech-like and quiet frames. */
std::vector<std::vector<ysp_complex_t>> spectra()
{
    std::mt19937 rng(21);
    std::normal_distribution<double> g(0, 1);
    std::vector<std::vector<ysp_complex_t>> out(200, std::vector<ysp_complex_t>(kBins));
    for (size_t t = 0; t < out.size(); ++t) {
        // Swings between 150 and 750 with a period of about 63 frames, so the 200 frames hold
        // roughly three swings.
        const double level = 300.0 * (1.5 + std::sin(0.1 * t));
        for (int i = 0; i < kBins; ++i) {
            // Tilts the spectrum downwards: bin 64 gets half the level of bin 0, bin 256 a fifth.
            const double s = level / (1.0 + i / 64.0);
            out[t][i] = {(float)(s * g(rng)), (float)(s * g(rng))};
        }
    }
    return out;
}

enum Feed { kDenoise, kEcho, kFlushMask };

// Takes the configuration by value, so each benchmark can adjust its own. Spectra and the constant
// echo and mask inputs are built before the loop and stay out of the timing.
void run_feed(benchmark::State &state, ysp_jmmse_cfg_t c, Feed feed)
{
    std::unique_ptr<ysp_jmmse_t, SupDelete> s(ysp_jmmse_new(&c));
    if (!s) {
        state.SkipWithError("refused");
        return;
    }
    const auto frames = spectra();
    std::vector<float> echo(kBins, 1e3f), mask(kBins, 0.5f);
    std::vector<ysp_complex_t> X(kBins);
    size_t t = 0;
    for (auto _ : state) {
        // The feeds work on X in place, so each iteration starts from a fresh copy; without it the
        // suppressor would be fed its own output. The copy is timed too, equally for all feeds.
        std::memcpy(X.data(), frames[t].data(), kBins * sizeof(X[0]));
        t = (t + 1) % frames.size();
        switch (feed) {
        case kDenoise: ysp_jmmse_denoise(s.get(), X.data()); break;
        case kEcho: ysp_jmmse_feed_echo_denoise4(s.get(), X.data(), echo.data(), mask.data()); break;
        case kFlushMask: ysp_jmmse_flush_mask(s.get(), X.data(), echo.data()); break;
        }
        benchmark::DoNotOptimize(X.data());
    }
}

void BM_JmmseDenoise(benchmark::State &state)
{
    run_feed(state, make_cfg(state.range(0)), kDenoise);
}
BENCHMARK(BM_JmmseDenoise)->Arg(0)->Arg(1)->ArgName("bank");

void BM_JmmseEchoDenoise(benchmark::State &state)
{
    ysp_jmmse_cfg_t c = make_cfg(state.range(0));
    c.use_echonoise = 1;
    run_feed(state, c, kEcho);
}
BENCHMARK(BM_JmmseEchoDenoise)->Arg(0)->Arg(1)->ArgName("bank");

void BM_JmmseFlushMask(benchmark::State &state)
{
    ysp_jmmse_cfg_t c = make_cfg(state.range(0));
    c.use_echonoise = 1;
    run_feed(state, c, kFlushMask);
}
BENCHMARK(BM_JmmseFlushMask)->Arg(0)->Arg(1)->ArgName("bank");

// Uses the same feed and frames as BM_JmmseDenoise, so for equal bank arguments the difference in
// time comes from use_logmmse.
void BM_JmmseLogMmse(benchmark::State &state)
{
    ysp_jmmse_cfg_t c = make_cfg(state.range(0));
    c.use_logmmse = 1;
    run_feed(state, c, kDenoise);
}
BENCHMARK(BM_JmmseLogMmse)->Arg(0)->Arg(1)->ArgName("bank");

/* Every gate, hold, smoother and the down gain, with comfort noise. */
void BM_JmmseAgcAll(benchmark::State &state)
{
    // The bank is fixed on here, and use_echonoise keeps the value make_cfg gave it, unlike in
    // BM_JmmseEchoDenoise, although the feed is the same.
    ysp_jmmse_cfg_t c = make_cfg(true);
    c.use_agc = c.use_cnon = c.use_agc_smooth = c.use_down_agc = c.use_agc_mask = 1;
    c.smooth_frame = 50;
    c.down_frame = 50;
    c.entropy_thresh = 5.0f;
    c.agc_entropy_thresh = 5.0f;
    c.echo_agc_entropy_thresh = 5.0f;
    c.agc_mask_cnt = 10;
    c.agc_mean_mask_thresh = 0.3f;
    c.loudness_thresh = 1e4f;
    c.loudness_thresh2 = 100.0f;
    c.b_agc_scale = 0.5f;
    c.max_out_gain = 1e9f;
    c.smooth_pframe_thresh = 0.5f;
    c.down_thresh = 0.5f;
    run_feed(state, c, kEcho);
}
BENCHMARK(BM_JmmseAgcAll);

void BM_SpeexPreprocess(benchmark::State &state)
{
    SpeexPreprocessState *st = speex_preprocess_state_init(kHop, kRate);
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int agc = (int)state.range(0);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &agc);
    std::mt19937 rng(22);
    std::normal_distribution<double> g(0, 1);
    std::vector<short> in(kHop * 200);
    // i / kHop is an integer division, so the level is constant within a frame and moves between
    // 500 and 2500 from frame to frame. Clamping comes before the cast because a double outside
    // the range of short has no defined conversion.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (short)std::clamp(std::round(1000.0 * (1.5 + std::sin(0.1 * (i / kHop))) * g(rng)), -32768.0, 32767.0);
    std::vector<short> frame(kHop);
    size_t t = 0;
    for (auto _ : state) {
        // speex_preprocess_run overwrites its frame, hence the copy from the untouched input.
        std::memcpy(frame.data(), in.data() + t * kHop, kHop * sizeof(short));
        t = (t + 1) % 200;
        speex_preprocess_run(st, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_SpeexPreprocess)->Arg(0)->Arg(1)->ArgName("agc");

/* ---- quality ---- */

std::vector<double> read_raw(const std::string &cmd)
{
    // cmd has to end in a sox call that still lacks its output arguments; the suffix makes it
    // write headerless 16-bit mono at 16 kHz to the pipe. Samples keep their 16-bit scale as
    // doubles. A program that is not installed yields no samples, and the empty result is caught
    // by the size check in quality().
    std::vector<double> out;
    FILE *p = popen((cmd + " -t raw -e signed -b 16 -c 1 -r 16000 - 2>/dev/null").c_str(), "r");
    if (!p) return out;
    short buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(short), 4096, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

struct Material {
    std::vector<double> speech, noise;
    Material()
    {
        speech = read_raw("espeak-ng -v en -s 150 --stdout \"The quick brown fox jumps over the lazy dog. "
                          "A conference room microphone hears every voice around the table.\" | sox -R -t wav -");
        // With -R sox seeds its generator the same way each time, so the noise repeats from run to
        // run. 12 s at 16 kHz are 192000 samples.
        noise = read_raw("sox -R -n -r 16000 -c 1 -b 16 -t wav - synth 12 pinknoise vol 0.3 2>/dev/null | sox -R -t wav -");
    }
};

const Material &material()
{
    // Built on the first call only, so a run that filters out the quality benchmarks starts no
    // external program, and later ones reuse the same audio.
    static Material m;
    return m;
}

using Processor = std::vector<double> (*)(const std::vector<double> &, double);

// Runs a signal through STFT, suppressor and inverse STFT hop by hop. prev and mem carry the
// overlap from one hop to the next, so they must live outside the loop. An incomplete last hop is
// dropped, so the output can be up to 255 samples shorter than the input.
std::vector<double> run_ours(const std::vector<double> &x, double suppress_db)
{
    ysp_jmmse_cfg_t c = make_cfg(true);
    c.noise_suppress = (float)suppress_db;
    std::unique_ptr<ysp_jmmse_t, SupDelete> s(ysp_jmmse_new(&c));
    ysp_drft_t *fft = ysp_drft_new(kWin);
    float *wa = ysp_math_create_conj_window(kWin);
    std::vector<float> ws(kWin), frame(kWin), prev(kHop, 0.0f), mem(kHop, 0.0f), in(kHop), out(kHop);
    ysp_drft_init_synthesis_window(ws.data(), wa, kWin);
    std::vector<ysp_complex_t> X(kBins);
    std::vector<double> y;
    for (size_t t = 0; t + kHop <= x.size(); t += kHop) {
        for (int i = 0; i < kHop; ++i)
            in[i] = (float)x[t + i];
        ysp_drft_frame_analysis(fft, frame.data(), prev.data(), X.data(), in.data(), kWin, wa);
        ysp_jmmse_denoise(s.get(), X.data());
        ysp_drft_frame_synthesis(fft, frame.data(), mem.data(), X.data(), out.data(), kWin, ws.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    free(wa);
    ysp_drft_delete(fft);
    return y;
}

std::vector<double> run_speex(const std::vector<double> &x, double suppress_db)
{
    SpeexPreprocessState *st = speex_preprocess_state_init(kHop, kRate);
    // Speex takes the depth as an integer number of decibels, negative for attenuation, through a
    // pointer.
    int on = 1, depth = (int)suppress_db;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &depth);
    std::vector<short> frame(kHop);
    std::vector<double> y;
    for (size_t t = 0; t + kHop <= x.size(); t += kHop) {
        for (int i = 0; i < kHop; ++i)
            frame[i] = (short)std::clamp(std::round(x[t + i]), -32768.0, 32767.0);
        speex_preprocess_run(st, frame.data());
        y.insert(y.end(), frame.begin(), frame.end());
    }
    speex_preprocess_state_destroy(st);
    return y;
}

/* y delayed by the lag that best matches the reference. */
std::vector<double> align(const std::vector<double> &ref, const std::vector<double> &y)
{
    int best = 0;
    double best_c = -1e300;
    for (int lag = 0; lag <= 1024; lag += 1) {
        // The correlation is divided by the root of y's energy at that lag, so a loud stretch does
        // not win merely by being loud; the reference's own energy is left out. The small start
        // value avoids dividing by zero on silence, and stepping by two halves the work.
        double c = 0, e = 1e-9;
        for (size_t i = 0; i + lag < y.size() && i < ref.size(); i += 2) {
            c += ref[i] * y[i + lag];
            e += y[i + lag] * y[i + lag];
        }
        c /= std::sqrt(e);
        if (c > best_c) best_c = c, best = lag;
    }
    std::vector<double> out(ref.size(), 0.0);
    // Drops the first best samples of y: with a lag of 256, out[0] is y[256]. Where y runs out,
    // the zeros remain, which keeps the result as long as ref.
    for (size_t i = 0; i < ref.size() && i + best < y.size(); ++i)
        out[i] = y[i + best];
    return out;
}

// Averages per-frame SNR over the frames that carry speech. y must cover every whole frame of
// clean, as it is indexed without a check; both callers' arguments have equal lengths.
double seg_snr(const std::vector<double> &clean, const std::vector<double> &y)
{
    std::vector<double> es;
    double emax = 0;
    for (size_t t = 0; t + kHop <= clean.size(); t += kHop) {
        double e = 0;
        for (int i = 0; i < kHop; ++i)
            e += clean[t + i] * clean[t + i];
        es.push_back(e);
        emax = std::max(emax, e);
    }
    double sum = 0;
    int n = 0;
    for (size_t k = 0; k < es.size(); ++k) {
        // 1e-4 in energy is 40 dB below the loudest frame; pauses are left out because their ratio
        // says nothing about speech.
        if (es[k] < 1e-4 * emax) continue;
        double d = 1e-9;
        for (int i = 0; i < kHop; ++i) {
            const double r = clean[k * kHop + i] - y[k * kHop + i];
            d += r * r;
        }
        // A frame energy of 1000 with an error of 10 counts as 20 dB. The clamp keeps a few
        // perfect or ruined frames from dominating the mean.
        sum += std::clamp(10 * std::log10(es[k] / d), -10.0, 35.0);
        ++n;
    }
    return n ? sum / n : 0.0;
}

void quality(benchmark::State &state, Processor proc)
{
    const Material &m = material();
    // Asks for at least 1 s of speech and the 4 s of noise that n4 copies below.
    if (m.speech.size() < (size_t)kRate || m.noise.size() < 4u * kRate) {
        state.SkipWithError("espeak-ng or sox missing");
        return;
    }
    const double depth = (double)state.range(0);
    for (auto _ : state) {
        /* noise alone, 4 s; attenuation over the last 2 s */
        const std::vector<double> n4(m.noise.begin(), m.noise.begin() + 4 * kRate);
        const auto y = proc(n4, depth);
        double ein = 0, eout = 0;
        // Skips the first 2 s, in which the processor is still adapting. Only energies are
        // compared, so its delay needs no correction; a tenth of the energy left gives 10 dB.
        for (size_t i = 2 * kRate; i < y.size(); ++i) {
            ein += n4[i] * n4[i];
            eout += y[i] * y[i];
        }
        state.counters["nr_db"] = 10 * std::log10(ein / std::max(eout, 1e-9));

        /* speech after 2 s of noise, so that both have learnt the noise */
        const size_t lead = 2 * kRate, len = lead + m.speech.size();
        std::vector<double> clean(len, 0.0);
        std::copy(m.speech.begin(), m.speech.end(), clean.begin() + lead);
        double ps = 0, pn = 0;
        // Both powers are summed over the speech part alone, so the silent lead-in does not dilute
        // the mixing ratio.
        for (size_t i = lead; i < len; ++i)
            ps += clean[i] * clean[i], pn += m.noise[i] * m.noise[i];
        for (int snr : {0, 5, 10}) {
            // Noise gain for the wanted SNR: with ps / pn = 4, 0 dB gives g = 2 and 10 dB gives
            // sqrt(0.4), about 0.63.
            const double g = std::sqrt(ps / pn / std::pow(10.0, snr / 10.0));
            std::vector<double> noisy(len);
            for (size_t i = 0; i < len; ++i)
                noisy[i] = clean[i] + g * m.noise[i];
            const std::vector<double> sc(clean.begin() + lead, clean.end());
            const auto y2 = proc(noisy, depth);
            // The lead-in is cut off before scoring. Only the processed signal is aligned, since
            // the noisy input has no delay.
            const auto out = align(sc, std::vector<double>(y2.begin() + lead, y2.end()));
            const auto in = std::vector<double>(noisy.begin() + lead, noisy.end());
            // The gain is the score after processing minus the score before, so a negative value
            // means the processor did harm.
            state.counters["seg_gain_" + std::to_string(snr)] = seg_snr(sc, out) - seg_snr(sc, in);
        }
    }
}

void BM_JmmseQuality(benchmark::State &state)
{
    quality(state, run_ours);
}
// One iteration is enough, as the counters and not the time are the result. The -15 run has the
// same depth as the Speex one and is the pair to compare.
BENCHMARK(BM_JmmseQuality)->Arg(-100)->Arg(-15)->ArgName("suppress_db")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SpeexQuality(benchmark::State &state)
{
    quality(state, run_speex);
}
BENCHMARK(BM_SpeexQuality)->Arg(-15)->ArgName("suppress_db")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
