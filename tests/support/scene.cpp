/*
 * Simulates microphone arrays in two independent ways from one Scene: make_frames draws spectra
 * directly per frame and bin, while make_pcm draws time signals and applies delays and mixing in
 * the frequency domain. Both take phases from delay() and shape diffuse noise with cholesky() of
 * coherence_matrix(). Random values come from Gauss generators keyed by seed and stream number, so
 * the order and number of draws are part of a scene's identity; reordering loops that draw changes
 * the results for a given seed.
 */
#include "tests/support/scene.h"

#include "tests/support/pi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace ysp_test
{

namespace
{

using ysptest::kPi;

/* Standard normal values from the mt19937 bit stream alone (Box-Muller), so
 * a seed gives the same scene with every standard library. */
class Gauss
{
  public:
    Gauss(unsigned seed, unsigned stream)
    {
        std::seed_seq seq{seed, stream, 0x5ce7u};
        rng_.seed(seq);
    }

    // The half step keeps the result strictly between 0 and 1, so the logarithm in normal() stays
    // finite.
    double uniform() { return (rng_() + 0.5) / 4294967296.0; }

    double normal()
    {
        // Each pair of uniforms yields two normals; the sine half is kept for the next call.
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double a = 2.0 * kPi * uniform();
        spare_ = r * std::sin(a);
        has_spare_ = true;
        return r * std::cos(a);
    }

    /* Circular complex Gaussian with E|z|^2 = power. */
    cdouble complex_normal(double power)
    {
        // Real and imaginary parts each carry half the power: for power 2 both have variance 1.
        const double g = std::sqrt(power / 2.0);
        const double re = normal();
        return {g * re, g * normal()};
    }

  private:
    std::mt19937 rng_;
    double spare_ = 0;
    bool has_spare_ = false;
};

/* Stream numbers: each part of a scene draws from its own generator, so
 * switching one part on or off leaves the draws of the others alone. */
enum : unsigned { kStreamDiffuse = 1, kStreamSensor = 2, kStreamSource = 16 };

/* In-place radix-2 transform, sum x[j] e^(sign 2 pi i jk/n); n a power of two. */
void fft(std::vector<cdouble> &x, int sign)
{
    const size_t n = x.size();
    // Puts the elements in bit-reversed order, with j counting upwards from the top bit: for n =
    // 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped
    // back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Merges transforms of length len / 2 into length len. Nothing is scaled, so a forward and a
    // backward pass together multiply by n.
    for (size_t len = 2; len <= n; len <<= 1) {
        for (size_t i = 0; i < n; i += len) {
            for (size_t j = 0; j < len / 2; ++j) {
                const cdouble w = std::polar(1.0, sign * 2.0 * kPi * (double)j / (double)len);
                const cdouble u = x[i + j];
                const cdouble v = x[i + j + len / 2] * w;
                x[i + j] = u + v;
                x[i + j + len / 2] = u - v;
            }
        }
    }
}

bool active(const Source &src, double t)
{
    // The interval is half open, so back-to-back sources never overlap at the shared instant.
    return t >= src.start && t < src.stop;
}

} // namespace

std::vector<Position> ring(int n, double radius)
{
    std::vector<Position> p;
    for (int m = 0; m < n; ++m)
        p.push_back({radius * std::cos(2 * M_PI * m / n), radius * std::sin(2 * M_PI * m / n), 0.0});
    return p;
}

Scene talker_in_diffuse(const std::vector<Position> &mics, double theta, int wins, unsigned seed)
{
    Scene s;
    s.mics = mics;
    s.wins = wins;
    s.coherence = Coherence::bessel_j0;
    // The values are theta, phi, power and presence; start and stop keep their defaults, so the
    // talker is active throughout.
    s.sources.push_back({theta, 0.0, 1.0, 0.5});
    s.diffuse_power = 1.0;
    s.sensor_power = 0.01;
    s.seed = seed;
    return s;
}

double delay(const Position &p, double theta, double phi, double speed)
{
    // A microphone nearer the source gets a positive result: at x = 0.034 m, theta 0 and speed 340
    // it is 0.0001 s.
    const double t = theta * kPi / 180.0;
    const double f = phi * kPi / 180.0;
    return (std::cos(f) * std::cos(t) * p.x + std::cos(f) * std::sin(t) * p.y + std::sin(f) * p.z) /
           speed;
}

double bin_omega(const Scene &s, int k)
{
    return 2.0 * kPi * k * s.rate / s.wins;
}

std::vector<cdouble> steering(const Scene &s, double theta, double phi, double omega)
{
    std::vector<cdouble> a;
    for (const Position &p : s.mics)
        a.push_back(std::polar(1.0, omega * delay(p, theta, phi, s.speed)));
    return a;
}

double coherence(Coherence kind, double x)
{
    // std::cyl_bessel_j needs a non-negative argument; J0 is even, so fabs leaves the value
    // unchanged.
    if (kind == Coherence::bessel_j0) return std::cyl_bessel_j(0.0, std::fabs(x));
    return x == 0 ? 1.0 : std::sin(x) / x;
}

std::vector<double> coherence_matrix(const Scene &s, double omega)
{
    const size_t n = s.mics.size();
    std::vector<double> g(n * n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const Position &a = s.mics[i], &b = s.mics[j];
            const double d = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                       (a.z - b.z) * (a.z - b.z));
            // The diagonal is 1. At omega 0 every entry is 1, which makes the matrix singular for
            // two or more microphones and brings in the loading in cholesky().
            g[i * n + j] = coherence(s.coherence, omega * d / s.speed);
        }
    }
    return g;
}

std::vector<double> cholesky(std::vector<double> a, int n)
{
    // Loading and pivot limit are relative to the largest diagonal entry, so the matrix's units
    // don't matter; an all-zero matrix uses 1.
    double scale = 0;
    for (int i = 0; i < n; ++i)
        scale = std::max(scale, std::fabs(a[(size_t)i * n + i]));
    if (scale == 0) scale = 1;
    std::vector<double> l((size_t)n * n);
    // Tries loading 0 first, then 1e-12, 1e-11 and so on times scale. For a 2 x 2 matrix of ones
    // the second pivot is 1 - 1 = 0 and fails; with 1e-12 it is about 2e-12, above the 1e-14
    // limit.
    for (double loading = 0;; loading = loading == 0 ? 1e-12 * scale : loading * 10) {
        std::fill(l.begin(), l.end(), 0.0);
        bool ok = true;
        for (int j = 0; j < n && ok; ++j) {
            double d = a[(size_t)j * n + j] + loading;
            for (int k = 0; k < j; ++k)
                d -= l[(size_t)j * n + k] * l[(size_t)j * n + k];
            if (!(d > 1e-14 * scale)) {
                ok = false;
                break;
            }
            l[(size_t)j * n + j] = std::sqrt(d);
            for (int i = j + 1; i < n; ++i) {
                double v = a[(size_t)i * n + j];
                for (int k = 0; k < j; ++k)
                    v -= l[(size_t)i * n + k] * l[(size_t)j * n + k];
                l[(size_t)i * n + j] = v / l[(size_t)j * n + j];
            }
        }
        if (ok) return l;
    }
}

Frames make_frames(const Scene &s, int nframes)
{
    Frames fr;
    const int nmic = (int)s.mics.size(), nbin = s.wins / 2 + 1;
    fr.nmic = nmic;
    fr.nbin = nbin;
    fr.nframes = nframes;
    const size_t cells = (size_t)nframes * nbin * nmic;
    fr.mix_cm.assign(cells, 0);
    fr.mix.assign(cells, 0);
    fr.speech.assign(cells, 0);
    fr.noise.assign(cells, 0);
    fr.mask.assign((size_t)nframes * nbin, 0);

    // Steering vectors and Cholesky factors depend on the bin but not on the frame, so they are
    // computed once before the frame loop.
    std::vector<std::vector<std::vector<cdouble>>> steer(s.sources.size());
    for (size_t i = 0; i < s.sources.size(); ++i)
        for (int k = 0; k < nbin; ++k)
            steer[i].push_back(steering(s, s.sources[i].theta, s.sources[i].phi, bin_omega(s, k)));
    std::vector<std::vector<double>> chol;
    for (int k = 0; k < nbin; ++k)
        chol.push_back(cholesky(coherence_matrix(s, bin_omega(s, k)), nmic));

    // Source i has stream 16 + i, so appending a source leaves the draws of earlier ones
    // unchanged.
    std::vector<Gauss> src_rng;
    for (size_t i = 0; i < s.sources.size(); ++i)
        src_rng.emplace_back(s.seed, kStreamSource + (unsigned)i);
    Gauss diffuse_rng(s.seed, kStreamDiffuse), sensor_rng(s.seed, kStreamSensor);
    std::vector<cdouble> sp(nmic), no(nmic), z(nmic);

    for (int f = 0; f < nframes; ++f) {
        // Frames advance by half a window: frame 10 with wins 512 at 16000 Hz lies at 10 * 256 /
        // 16000 = 0.16 s.
        const double t = (double)f * (s.wins / 2) / s.rate;
        for (int k = 0; k < nbin; ++k) {
            std::fill(sp.begin(), sp.end(), 0.0);
            for (size_t i = 0; i < s.sources.size(); ++i) {
                const Source &src = s.sources[i];
                // Presence and spectrum are drawn even for a silent source, so changing presence
                // or the active interval doesn't shift later draws.
                const bool present = src_rng[i].uniform() < src.presence;
                const cdouble v = src_rng[i].complex_normal(src.power);
                if (present && active(src, t))
                    for (int m = 0; m < nmic; ++m)
                        sp[m] += v * steer[i][k][m];
            }
            // Independent values of unit power; multiplying by L gives them the covariance L L^T,
            // the wanted coherence.
            for (int m = 0; m < nmic; ++m)
                z[m] = diffuse_rng.complex_normal(1.0);
            const std::vector<double> &l = chol[k];
            for (int m = 0; m < nmic; ++m) {
                cdouble d = 0;
                // L is lower triangular, so microphone m needs only z[0] to z[m].
                for (int j = 0; j <= m; ++j)
                    d += l[(size_t)m * nmic + j] * z[j];
                no[m] = std::sqrt(s.diffuse_power) * d + sensor_rng.complex_normal(s.sensor_power);
            }
            double ps = 0, pn = 0;
            // Start of this cell in the microphone-last arrays; mix_cm keeps a channel's bins
            // together instead. With 4 microphones and 257 bins, frame 1, bin 2, microphone 3 is
            // index 1036 + 3 in mix and 7 * 257 + 2 = 1801 in mix_cm.
            const size_t base = ((size_t)f * nbin + k) * nmic;
            for (int m = 0; m < nmic; ++m) {
                ps += std::norm(sp[m]);
                pn += std::norm(no[m]);
                fr.speech[base + m] = cfloat(sp[m]);
                fr.noise[base + m] = cfloat(no[m]);
                fr.mix[base + m] = cfloat(sp[m] + no[m]);
                fr.mix_cm[((size_t)f * nmic + m) * nbin + k] = cfloat(sp[m] + no[m]);
            }
            // Powers 1 and 3 give 0.25; the test avoids 0 / 0 in a cell without any signal.
            fr.mask[(size_t)f * nbin + k] = ps + pn > 0 ? (float)(ps / (ps + pn)) : 0.0f;
        }
    }
    return fr;
}

Pcm make_pcm(const Scene &s, int nsamples, int block)
{
    Pcm out;
    const int nmic = (int)s.mics.size();
    out.nmic = nmic;
    out.nsamples = nsamples;
    out.speech.assign((size_t)nsamples * nmic, 0.0);
    out.noise.assign((size_t)nsamples * nmic, 0.0);
    out.pcm.assign((size_t)nsamples * nmic, 0);
    // fft() needs a power of two, and hop needs a block of at least 2; other sizes return the
    // zero-filled buffers.
    if (nsamples <= 0 || nmic == 0 || block < 2 || (block & (block - 1))) return out;

    /* Blocks start at j * hop from -hop on; periodic Hann windows at 50 %
     * overlap sum to one, and they are near zero where a block's circular
     * delay wraps its ends round. */
    const int hop = block / 2;
    // Starting one hop early puts the first samples under two windows as well. For 10000 samples
    // and block 4096, hop is 2048, nblocks is 14095 / 2048 = 6 and span is 14336, reaching from
    // -2048 to 12288.
    const int first = -hop;
    const int nblocks = (nsamples - first + hop - 1) / hop;
    const int span = (nblocks - 1) * hop + block; /* samples from `first` on */
    std::vector<double> win(block);
    for (int n = 0; n < block; ++n)
        win[n] = std::sin(kPi * n / block) * std::sin(kPi * n / block);

    auto omega = [&](int k) {
        // Bins above block / 2 stand for negative frequencies: with block 4096, bin 4095 acts as
        // -1. This gives mirrored bins conjugate phase factors, as a real output signal needs.
        return 2.0 * kPi * (k <= block / 2 ? k : k - block) * s.rate / block;
    };

    std::vector<cdouble> x(block), y(block);
    // Transforms back, divides by block to undo the unscaled fft() and adds the overlap into
    // channel m, skipping samples outside the output. Bin block / 2 has no mirror partner, so a
    // delay can leave it an imaginary part, which real() drops.
    auto add_block = [&](std::vector<double> &dst, int start, int m,
                         const std::vector<cdouble> &spec) {
        y = spec;
        fft(y, +1);
        for (int n = 0; n < block; ++n) {
            const int t = start + n;
            if (t >= 0 && t < nsamples) dst[(size_t)t * nmic + m] += y[n].real() / block;
        }
    };

    for (size_t i = 0; i < s.sources.size(); ++i) {
        const Source &src = s.sources[i];
        Gauss rng(s.seed, kStreamSource + (unsigned)i);
        std::vector<double> sig(span);
        for (int n = 0; n < span; ++n) {
            // Drawn before the activity test, so start and stop mute samples without changing the
            // others.
            const double v = std::sqrt(src.power) * rng.normal();
            sig[n] = active(src, (double)(n + first) / s.rate) ? v : 0.0;
        }
        std::vector<double> tau;
        for (const Position &p : s.mics)
            tau.push_back(delay(p, src.theta, src.phi, s.speed));
        for (int b = 0; b < nblocks; ++b) {
            for (int n = 0; n < block; ++n)
                x[n] = sig[(size_t)b * hop + n] * win[n];
            fft(x, -1);
            for (int m = 0; m < nmic; ++m) {
                std::vector<cdouble> spec(block);
                // The phase ramp advances the signal by tau[m] seconds, which need not be a whole
                // number of samples.
                for (int k = 0; k < block; ++k)
                    spec[k] = x[k] * std::polar(1.0, omega(k) * tau[m]);
                add_block(out.speech, first + b * hop, m, spec);
            }
        }
    }

    // Skipping this part leaves the sensor noise unchanged, since that has its own stream.
    if (s.diffuse_power > 0) {
        Gauss rng(s.seed, kStreamDiffuse);
        std::vector<std::vector<double>> white(nmic, std::vector<double>(span));
        for (int n = 0; n < span; ++n)
            for (int m = 0; m < nmic; ++m)
                white[m][n] = std::sqrt(s.diffuse_power) * rng.normal();
        std::vector<std::vector<double>> chol;
        for (int k = 0; k <= block / 2; ++k)
            chol.push_back(cholesky(coherence_matrix(s, omega(k)), nmic));
        std::vector<std::vector<cdouble>> in(nmic, std::vector<cdouble>(block));
        for (int b = 0; b < nblocks; ++b) {
            // All channels are transformed before mixing, because output m combines inputs 0 to m.
            for (int m = 0; m < nmic; ++m) {
                for (int n = 0; n < block; ++n)
                    in[m][n] = white[m][(size_t)b * hop + n] * win[n];
                fft(in[m], -1);
            }
            for (int m = 0; m < nmic; ++m) {
                std::vector<cdouble> spec(block);
                for (int k = 0; k < block; ++k) {
                    // Coherence is even in frequency, so a mirrored bin shares its partner's
                    // factor: with block 4096, bin 4095 uses chol[1].
                    const std::vector<double> &l = chol[k <= block / 2 ? k : block - k];
                    for (int j = 0; j <= m; ++j)
                        spec[k] += l[(size_t)m * nmic + j] * in[j][k];
                }
                add_block(out.noise, first + b * hop, m, spec);
            }
        }
    }

    // Added straight to the samples, without blocks or mixing, so it stays independent between
    // microphones.
    Gauss sensor(s.seed, kStreamSensor);
    for (size_t i = 0; i < out.noise.size(); ++i)
        out.noise[i] += std::sqrt(s.sensor_power) * sensor.normal();
    for (size_t i = 0; i < out.pcm.size(); ++i) {
        const double v = std::nearbyint(out.speech[i] + out.noise[i]);
        // Clamping comes before the cast, since converting an out-of-range double to short is
        // undefined; 40000 becomes 32767.
        out.pcm[i] = (short)std::clamp(v, -32768.0, 32767.0);
    }
    return out;
}

} // namespace ysp_test
