"""What the scene generators share: the speed of sound, the circular array,
the two speech-like talkers and the 16-bit WAV writer. The board
simulator's scenes (tools/boardsim/scene.py) and the engines' quality
scenes (tests/support/scenes/make_scene.py) both build on it; each keeps
its talker, so their scenes keep their bytes."""

import wave

import numpy as np

SPEED = 340.0  # m/s, as the localisers and the C++ scene helper assume


def circular_array(mics, radius):
    """Microphone m at angle 360 m / mics degrees, in the horizontal plane."""
    a = 2 * np.pi * np.arange(mics) / mics
    return np.stack([radius * np.cos(a), radius * np.sin(a), np.zeros(mics)], axis=1)


def speech_like(rng, n, rate):
    """Syllables of about 150-300 ms: a short noisy onset, then a voiced
    burst (harmonics of a drifting pitch under two formant peaks), with a
    raised-cosine syllable envelope and pauses between them. Returns the
    signal (peak 1) and the syllable intervals in samples."""
    out = np.zeros(n)
    spans = []
    t = int(rng.uniform(0.05, 0.15) * rate)
    while t < n:
        length = int(rng.uniform(0.15, 0.30) * rate)
        end = min(n, t + length)
        k = np.arange(end - t)
        f0 = rng.uniform(100, 220) * (1 + 0.1 * np.sin(2 * np.pi * k / max(len(k), 1)))
        phase = 2 * np.pi * np.cumsum(f0) / rate
        f1, f2 = rng.uniform(300, 900), rng.uniform(900, 2500)
        voiced = np.zeros(len(k))
        for h in range(1, 30):
            fh = h * f0.mean()
            if fh > 0.45 * rate:
                break
            gain = 1 / h + np.exp(-((fh - f1) / 150) ** 2) + 0.6 * np.exp(-((fh - f2) / 250) ** 2)
            voiced += gain * np.sin(h * phase + rng.uniform(0, 2 * np.pi))
        onset = min(len(k), int(0.04 * rate))
        noise = rng.standard_normal(len(k)) * 0.3
        noise[onset:] *= 0.1
        env = np.sin(np.pi * k / len(k)) ** 2
        out[t:end] = env * (voiced / np.max(np.abs(voiced)) + noise)
        spans.append([t, end])
        t = end + int(rng.uniform(0.05, 0.25) * rate)
    peak = np.max(np.abs(out))
    return (out / peak if peak > 0 else out), spans


def glottal_speech(rng, n, f0_lo, f0_hi, rate=16000):
    """Syllables of 150-300 ms at about 4 Hz in talk spurts with pauses:
    voiced ones a glottal pulse train with a slowly moving F0 through three
    moving formant resonators, some led by an unvoiced noise burst. Returns
    the signal and its talk spurts in samples."""
    from scipy import signal

    x = np.zeros(n)
    spurts = []
    t = int(rng.uniform(0.05, 0.2) * rate)
    phase = 0.0
    chunk = 160
    while t < n:
        nsyl = rng.integers(3, 7)
        spurt_start = t
        for _ in range(nsyl):
            dur = int(rng.uniform(0.15, 0.30) * rate)
            if t + dur >= n:
                break
            seg = np.zeros(dur)
            burst = int(rng.uniform(0.03, 0.06) * rate) if rng.random() < 0.4 else 0
            if burst:
                b = rng.standard_normal(burst)
                bb, ba = signal.butter(2, 2500 / (rate / 2), "high")
                b = signal.lfilter(bb, ba, b) * np.hanning(burst)
                seg[:burst] = 0.2 * b / np.sqrt(np.mean(b ** 2) + 1e-30)
            vn = dur - burst
            f0a, f0b = rng.uniform(f0_lo, f0_hi, 2)
            f0 = np.linspace(f0a, f0b, vn)
            ph = phase + np.cumsum(f0 / rate)
            pulses = np.zeros(vn)
            pulses[1:][np.floor(ph[1:]) > np.floor(ph[:-1])] = 1.0
            phase = ph[-1] % 1.0
            gb, ga = signal.butter(2, 800 / (rate / 2))
            # Lip radiation differentiates the glottal flow: no DC in speech.
            src = np.diff(signal.lfilter(gb, ga, pulses), prepend=0.0)
            fa = np.array([rng.uniform(300, 800), rng.uniform(900, 2200), rng.uniform(2300, 3200)])
            fb = np.array([rng.uniform(300, 800), rng.uniform(900, 2200), rng.uniform(2300, 3200)])
            bw = np.array([80.0, 120.0, 180.0])
            y = np.zeros(vn)
            zi = [np.zeros(2) for _ in range(3)]
            for c0 in range(0, vn, chunk):
                c1 = min(vn, c0 + chunk)
                frac = c0 / max(vn - 1, 1)
                fr = fa + (fb - fa) * frac
                part = src[c0:c1]
                acc = np.zeros(c1 - c0)
                for k in range(3):
                    r = np.exp(-np.pi * bw[k] / rate)
                    a = [1.0, -2 * r * np.cos(2 * np.pi * fr[k] / rate), r * r]
                    yk, zi[k] = signal.lfilter([1.0 - r], a, part, zi=zi[k])
                    acc += yk * (1.0, 0.6, 0.3)[k]
                y[c0:c1] = acc
            env = np.ones(vn)
            ramp = min(int(0.02 * rate), vn // 2)
            env[:ramp] = np.linspace(0, 1, ramp)
            env[vn - ramp:] = np.linspace(1, 0, ramp)
            seg[burst:] += y * env / np.sqrt(np.mean(y ** 2) + 1e-30)
            x[t:t + dur] = seg
            t += dur + int(rng.uniform(0.0, 0.06) * rate)
        if t > spurt_start:
            spurts.append((spurt_start, min(t, n)))
        t += int(rng.uniform(0.3, 0.7) * rate)
    hb, ha = signal.butter(4, 80 / (rate / 2), "high")
    return signal.lfilter(hb, ha, x), spurts


def write_wav(path, pcm, rate, channels=1):
    """16-bit PCM samples (interleaved, or frames x channels) as a WAV file."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(pcm, dtype="<i2").tobytes())
