"""Least-squares fit of a constant and given sinusoids to each channel of raw
interleaved 16-bit little-endian samples: the oracle of the tone tests.

usage: sine_fit.py FILE RATE CHANNELS SKIP_SECONDS FREQ...
prints one line per channel: each frequency's amplitude, then the rms of the
residual and the rms of the channel, both past the skipped start."""
import sys

import numpy as np

path, rate, channels, skip = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
freqs = [float(f) for f in sys.argv[5:]]
x = np.fromfile(path, dtype="<i2").astype(np.float64).reshape(-1, channels)[int(round(skip * rate)):]
t = np.arange(x.shape[0]) / rate
cols = [np.ones_like(t)]
for f in freqs:
    cols += [np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t)]
basis = np.stack(cols, axis=1)
for c in range(channels):
    coef = np.linalg.lstsq(basis, x[:, c], rcond=None)[0]
    amps = [np.hypot(coef[1 + 2 * i], coef[2 + 2 * i]) for i in range(len(freqs))]
    resid = x[:, c] - basis @ coef
    print(" ".join("%.9g" % v for v in amps + [np.sqrt(np.mean(resid**2)), np.sqrt(np.mean(x[:, c] ** 2))]))
