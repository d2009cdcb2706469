/*
 * Measures tones in 16-bit audio and generates such tones. The fit writes the raw samples to a
 * temporary file, runs a Python script on it through a shell pipe and parses one line of numbers
 * per channel. A failure at any step ends in an empty result, so callers check the size before
 * they index it.
 */
#include "sine_fit.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace ysp_test {

namespace {

// Takes the directory of this source file as compiled, so the script is found only while the
// source tree is still in place.
std::string script_path()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/sine_fit.py";
}

} // namespace

std::vector<ToneFit> fit_tones(const std::vector<short> &samples, int channels, double rate, double skip_seconds,
                               const std::vector<double> &freqs)
{
    char path[] = "/tmp/ysp-tones-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    const size_t bytes = samples.size() * sizeof(short);
    // A short write counts as failure: the script is then not run and the result stays empty.
    bool written = write(fd, samples.data(), bytes) == (ssize_t)bytes;
    close(fd);

    std::ostringstream cmd;
    cmd << "/usr/bin/python3 '" << script_path() << "' " << path << " " << rate << " " << channels << " "
        << skip_seconds;
    for (double f : freqs)
        cmd << " " << f;
    std::vector<ToneFit> fits;
    FILE *p = written ? popen(cmd.str().c_str(), "r") : nullptr;
    if (p) {
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::istringstream in(line);
            ToneFit fit;
            fit.amplitudes.resize(freqs.size());
            for (double &a : fit.amplitudes)
                in >> a;
            in >> fit.residual_rms >> fit.rms;
            // A line with a missing or unreadable number puts the stream in a failed state and
            // adds no fit, so the count check below then empties the result.
            if (in)
                fits.push_back(fit);
        }
        if (pclose(p) != 0)
            fits.clear();
    }
    unlink(path);
    if ((int)fits.size() != channels)
        fits.clear();
    return fits;
}

std::vector<short> make_tones(const std::vector<double> &freqs, double amplitude, double rate, int frames)
{
    const size_t channels = freqs.size();
    std::vector<short> out(frames * channels);
    for (int i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels; ++c)
            out[i * channels + c] = (short)lrint(amplitude * sin(2 * M_PI * freqs[c] * i / rate));
    return out;
}

} // namespace ysp_test
