#ifndef TESTS_SUPPORT_SCENE_H
#define TESTS_SUPPORT_SCENE_H

/* Synthetic acoustic scenes for the beamformer and localiser tests: plane
 * waves from given directions, diffuse noise with a chosen spatial coherence
 * and independent sensor noise, as per-bin microphone spectra or as 16-bit
 * PCM. Everything is drawn from the scene's seed, so a scene is reproducible
 * on every build.
 *
 * Conventions: azimuth theta and elevation phi in degrees, the unit vector
 * towards the source (cos phi cos theta, cos phi sin theta, sin phi). A wave
 * from that direction reaches microphone m tau_m = (u . p_m) / speed seconds
 * before the array origin, so its spectrum there is S e^(+j omega tau_m). */

#include <complex>
#include <vector>

namespace ysp_test
{

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

struct Position {
    double x, y, z; /* metres */
};

struct Source {
    double theta = 0, phi = 0; /* degrees */
    /* Spectra: E|S|^2 of every bin. PCM: mean square of the samples at the
     * origin, in 16-bit units. */
    double power = 1;
    /* Spectra only: probability that the source is present in one
     * (frame, bin) cell, which makes the ideal masks informative. */
    double presence = 1;
    /* Active interval in seconds (a spectrum frame f lies at f * wins/2 / rate). */
    double start = 0, stop = 1e30;
};

enum class Coherence { bessel_j0, sinc };

struct Scene {
    std::vector<Position> mics;
    int rate = 16000;
    int wins = 512;
    double speed = 340;
    std::vector<Source> sources;
    Coherence coherence = Coherence::sinc;
    double diffuse_power = 0; /* per microphone, same units as Source::power */
    double sensor_power = 0;  /* per microphone, independent between microphones */
    unsigned seed = 1;
};

/* n microphones evenly on a horizontal circle of the given radius (metres),
 * the first on the x axis. */
std::vector<Position> ring(int n, double radius);

/* A talker from (theta, 0) present in half of the cells, of power 1, in
 * diffuse noise of power 1 (J0 coherence) and sensor noise of 0.01. */
Scene talker_in_diffuse(const std::vector<Position> &mics, double theta, int wins, unsigned seed);

/* tau_m of a position for a direction, in seconds. */
double delay(const Position &p, double theta, double phi, double speed);

/* Angular frequency of bin k of a wins-point transform: 2 pi k rate / wins. */
double bin_omega(const Scene &s, int k);

/* e^(+j omega tau_m) for every microphone, unscaled. */
std::vector<cdouble> steering(const Scene &s, double theta, double phi, double omega);

/* J0(x) or sin(x)/x (1 at 0). */
double coherence(Coherence kind, double x);

/* nmic x nmic real coherence of an isotropic field at omega, row-major:
 * coherence(kind, omega * |p_i - p_j| / speed). */
std::vector<double> coherence_matrix(const Scene &s, double omega);

/* Lower Cholesky factor L (row-major, L L^T = a) of a symmetric positive
 * semi-definite n x n matrix; a tiny diagonal loading, growing tenfold per
 * attempt, is added when the matrix is singular. */
std::vector<double> cholesky(std::vector<double> a, int n);

/* Frames of per-bin spectra, bins 0 .. wins/2. */
struct Frames {
    int nmic = 0, nbin = 0, nframes = 0;
    std::vector<cfloat> mix_cm;        /* [frame][mic][bin] */
    std::vector<cfloat> mix;           /* [frame][bin][mic] */
    std::vector<cfloat> speech, noise; /* [frame][bin][mic]: sources; diffuse plus sensor */
    std::vector<float> mask;           /* [frame][bin] */

    /* nmic x nbin values of frame f, one channel after the other. */
    const cfloat *channel_major(int f) const { return &mix_cm[(size_t)f * nmic * nbin]; }
    /* nbin x nmic values of frame f, one bin's microphones after the other. */
    const cfloat *bin_major(int f) const { return &mix[(size_t)f * nmic * nbin]; }
    /* The nmic values of bin k in frame f (mix, speech or noise). */
    const cfloat *at(int f, int k) const { return &mix[((size_t)f * nbin + k) * nmic]; }
    const cfloat *speech_at(int f, int k) const { return &speech[((size_t)f * nbin + k) * nmic]; }
    const cfloat *noise_at(int f, int k) const { return &noise[((size_t)f * nbin + k) * nmic]; }
    /* Ideal speech mask: speech power over speech plus noise power, summed
     * over the microphones (0 where both are 0). */
    float mask_at(int f, int k) const { return mask[(size_t)f * nbin + k]; }
};

/* Each bin of each frame: every active source's complex Gaussian spectrum
 * times its steering vector, diffuse noise sqrt(diffuse_power) L z with L
 * the Cholesky factor of the coherence matrix, and sensor noise. */
Frames make_frames(const Scene &s, int nframes);

/* Interleaved 16-bit PCM of nsamples frames. Every source signal is white
 * Gaussian; diffuse noise is independent white noise per microphone mixed
 * through the coherence's Cholesky factor. The delays and mixing are applied
 * per bin of long (block-point, a power of two) Hann-windowed blocks at 50 %
 * overlap, summed back. speech and noise hold the unquantised parts,
 * interleaved like pcm; pcm is their rounded, clipped sum. */
struct Pcm {
    int nmic = 0, nsamples = 0;
    std::vector<short> pcm;
    std::vector<double> speech, noise;
};

Pcm make_pcm(const Scene &s, int nsamples, int block = 4096);

} // namespace ysp_test

#endif
