#ifndef TESTS_YSP_BFIO_ECHO_FIXTURE_H
#define TESTS_YSP_BFIO_ECHO_FIXTURE_H

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ysp/core/complex.h"

/* Shared by the echo-filter tests: seeded complex signals and a known
 * per-bin echo path. */
namespace echotest
{

using cd = std::complex<double>;

inline std::vector<ysp_complex_t> white(int n, std::mt19937 &rng, float scale = 1.0f)
{
    std::normal_distribution<float> g(0.0f, scale * (float)M_SQRT1_2);
    std::vector<ysp_complex_t> v(n);
    for (auto &z : v)
        z = {g(rng), g(rng)};
    return v;
}

inline cd to_cd(ysp_complex_t z)
{
    return {z.a, z.b};
}
inline ysp_complex_t to_cx(cd z)
{
    return {(float)z.real(), (float)z.imag()};
}

/* A room seen from one bin: each of `channels` microphones hears the last
 * `frames` frames of the `refs` references through fixed complex taps
 * (newest frame first, decaying with age), plus optional white noise. */
struct EchoPath {
    int frames, refs, channels;
    std::vector<cd> h;               /* channel x (frames * refs) */
    std::vector<ysp_complex_t> hist; /* frames * refs, newest first */

    EchoPath(int frames_, int refs_, int channels_, std::mt19937 &rng)
        : frames(frames_), refs(refs_), channels(channels_), h((size_t)channels_ * frames_ * refs_),
          hist((size_t)frames_ * refs_, ysp_complex_t{0, 0})
    {
        std::normal_distribution<double> g(0.0, M_SQRT1_2);
        for (int i = 0; i < channels; ++i)
            for (int t = 0; t < frames; ++t)
                for (int n = 0; n < refs; ++n)
                    h[((size_t)i * frames + t) * refs + n] =
                        cd(g(rng), g(rng)) * std::exp(-0.5 * t);
    }

    /* Echo of every channel once xnew (refs values) arrives. */
    std::vector<ysp_complex_t> push(const ysp_complex_t *xnew)
    {
        for (int k = (int)hist.size() - 1; k >= refs; --k)
            hist[k] = hist[k - refs];
        for (int n = 0; n < refs; ++n)
            hist[n] = xnew[n];
        std::vector<ysp_complex_t> y(channels);
        for (int i = 0; i < channels; ++i) {
            cd s = 0;
            for (size_t k = 0; k < hist.size(); ++k)
                s += h[i * hist.size() + k] * to_cd(hist[k]);
            y[i] = to_cx(s);
        }
        return y;
    }
};

} // namespace echotest

#endif
