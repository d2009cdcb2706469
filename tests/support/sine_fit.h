#ifndef TESTS_SUPPORT_SINE_FIT_H
#define TESTS_SUPPORT_SINE_FIT_H

#include <string>
#include <vector>

namespace ysp_test {

struct ToneFit {
    std::vector<double> amplitudes; /* one per frequency asked */
    double residual_rms;            /* what the constant and the tones leave */
    double rms;
};

/* Fits a constant and sinusoids at freqs to each channel of interleaved
 * 16-bit samples, past the first skip_seconds, with numpy in Debian's
 * /usr/bin/python3. One fit per channel; empty when the oracle failed. */
std::vector<ToneFit> fit_tones(const std::vector<short> &samples, int channels, double rate, double skip_seconds,
                               const std::vector<double> &freqs);

/* Interleaved 16-bit tones: channel c carries amplitude * sin(2 pi freqs[c] t). */
std::vector<short> make_tones(const std::vector<double> &freqs, double amplitude, double rate, int frames);

} // namespace ysp_test

#endif
