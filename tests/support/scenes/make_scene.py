#!/usr/bin/python3
"""Deterministic multichannel scenes with their truth, for the engines'
quality runs: a circular array in a shoebox room, a loudspeaker whose far-end
signal is the reference, a near-end talker, diffuse and sensor noise.

    make_scene.py --out DIR --mics 4 --kind fe_rt03 [--seconds 5] [--seed 1]
    make_scene.py --out DIR --set short|long      (every scene of the set)
    make_scene.py --check-coherence | --check-delays | --check-deterministic

Each scene directory gets mix.wav (microphones 0 .. M-1, then the reference),
near.wav and echo.wav (the images at microphone 0) and truth.cfg."""
import argparse
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "audio"))
import signals  # noqa: E402
from signals import SPEED  # noqa: E402  (the C++ scene helper's too)

FS = 16000
ROOM = np.array([6.0, 4.8, 2.9])
CENTRE = np.array([3.0, 2.4, 0.8])
RADIUS = 0.045
SINC_HALF = 16  # taps each side of a fractional delay


def db_to_amp(db):
    return 10.0 ** (db / 20.0)


def array_positions(nmic):
    return signals.circular_array(nmic, RADIUS)


def beta_from_rt60(rt60):
    v = np.prod(ROOM)
    s = 2 * (ROOM[0] * ROOM[1] + ROOM[0] * ROOM[2] + ROOM[1] * ROOM[2])
    alpha = min(0.161 * v / (s * rt60), 1.0)
    return np.sqrt(1.0 - alpha)


def image_response(src, mics, rt60, cut_s, direct_only=False):
    """Responses from src to every microphone (absolute positions): images
    of a shoebox with one reflection coefficient, 1/r spreading and
    Hann-windowed sinc fractional delays, cut at cut_s seconds."""
    beta = beta_from_rt60(rt60)
    length = int(round(cut_s * FS))
    rmax = cut_s * SPEED
    nmax = np.ceil(rmax / (2 * ROOM)).astype(int) + 1
    if direct_only:
        nmax = np.zeros(3, dtype=int)
    grids = []
    counts = []
    for d in range(3):
        n = np.arange(-nmax[d], nmax[d] + 1)
        pos, cnt = [], []
        for q in (0, 1):
            pos.append((1 - 2 * q) * src[d] + 2 * n * ROOM[d])
            cnt.append(np.abs(n - q) + np.abs(n))
        grids.append(np.concatenate(pos))
        counts.append(np.concatenate(cnt))
        if direct_only:
            grids[-1] = grids[-1][:1]
            counts[-1] = counts[-1][:1]
    gx, gy, gz = np.meshgrid(grids[0], grids[1], grids[2], indexing="ij")
    cx, cy, cz = np.meshgrid(counts[0], counts[1], counts[2], indexing="ij")
    img = np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1)
    refl = (cx + cy + cz).ravel()
    taps = np.arange(-SINC_HALF, SINC_HALF + 1)
    win = 0.5 + 0.5 * np.cos(np.pi * taps / (SINC_HALF + 1))
    out = np.zeros((len(mics), length))
    for m, p in enumerate(mics):
        r = np.sqrt(np.sum((img - p) ** 2, axis=1))
        keep = r < rmax
        rr = r[keep]
        gain = beta ** refl[keep] / (4 * np.pi * rr)
        delay = rr / SPEED * FS
        base = np.floor(delay).astype(int)
        frac = delay - base
        idx = base[:, None] + taps[None, :]
        val = gain[:, None] * np.sinc(taps[None, :] - frac[:, None]) * win[None, :]
        ok = (idx >= 0) & (idx < length)
        np.add.at(out[m], idx[ok], val[ok])
    return out


def t20(h):
    """Reverberation time from the Schroeder decay between -5 and -25 dB."""
    e = np.cumsum(h[::-1] ** 2)[::-1]
    edc = 10 * np.log10(e / e[0] + 1e-300)
    i0 = np.argmax(edc <= -5)
    i1 = np.argmax(edc <= -25)
    if i1 <= i0:
        return 0.0
    t = np.arange(i0, i1) / FS
    slope = np.polyfit(t, edc[i0:i1], 1)[0]
    return -60.0 / slope


def pink(rng, n):
    w = rng.standard_normal(n)
    spec = np.fft.rfft(w)
    f = np.arange(len(spec))
    f[0] = 1
    spec[f * FS / n < 50] = 0  # a capture chain's high-pass
    return np.fft.irfft(spec / np.sqrt(f), n)


def diffuse(rng, nmic, n, mics):
    """Independent pink noise per microphone mixed per STFT bin through the
    Cholesky factor of the spherical coherence sin(kd)/(kd)."""
    nfft = 512
    z = np.stack([pink(rng, n) for _ in range(nmic)])
    f, _, zs = signal.stft(z, nperseg=nfft, noverlap=nfft // 2, window="hann")
    d = np.sqrt(np.sum((mics[:, None, :] - mics[None, :, :]) ** 2, axis=2))
    out = np.zeros_like(zs)
    for k, fk in enumerate(f):
        kd = 2 * np.pi * fk * FS / SPEED * d
        gamma = np.sinc(kd / np.pi) + 1e-3 * np.eye(nmic)
        out[:, k, :] = np.linalg.cholesky(gamma) @ zs[:, k, :]
    _, y = signal.istft(out, nperseg=nfft, noverlap=nfft // 2, window="hann")
    return y[:, :n] / np.sqrt(1 + 1e-3)


def conv(h, x, n):
    return signal.fftconvolve(x, h)[:n]


def active_rms(x, spurts):
    idx = np.concatenate([np.arange(a, b) for a, b in spurts]) if spurts else np.arange(len(x))
    return np.sqrt(np.mean(x[idx] ** 2) + 1e-30)


def to_pcm(x):
    return np.clip(np.floor(x * 32768.0 + 0.5), -32768, 32767).astype("<i2")


def write_wav(path, data):
    """data: [channels][samples] in full-scale units."""
    pcm = to_pcm(np.atleast_2d(data).T)
    signals.write_wav(path, pcm, FS, pcm.shape[1])


def kind_params(kind):
    """(rt60, snr_db, far-end span, near-end span, talker azimuth) with spans
    as fractions of a 20 s scene; None where absent."""
    if kind.startswith("fe_rt"):
        return float(kind[5:]) / 10, 30.0, (0.0, 1.0), None, None
    if kind.startswith("ne_snr"):
        return 0.3, float(kind[6:]), None, (0.0, 1.0), 60.0
    if kind == "dt":
        return 0.3, 30.0, [(0.3, 6.0), (10.0, 19.7)], [(6.3, 19.7)], 60.0
    if kind.startswith("doa_az"):
        return 0.4, 10.0, None, (0.0, 1.0), float(kind[6:])
    raise SystemExit("unknown kind " + kind)


def spans(spec, n, seconds):
    """Sample intervals of a span spec: (a, b) fractions of the whole, or a
    list of second marks on a 20 s scene scaled to this one."""
    if spec is None:
        return []
    if isinstance(spec, tuple):
        return [(int(spec[0] * n), int(spec[1] * n))]
    return [(int(a / 20.0 * seconds * FS), int(b / 20.0 * seconds * FS)) for a, b in spec]


def gate(x, intervals):
    g = np.zeros(len(x))
    for a, b in intervals:
        g[a:b] = 1.0
    return x * g


def clip_spurts(spurts, intervals):
    out = []
    for s0, s1 in spurts:
        for a, b in intervals:
            lo, hi = max(s0, a), min(s1, b)
            if hi - lo > FS // 20:
                out.append((lo, hi))
    return out


def make_scene(out, kind, nmic, seconds, seed):
    rt60, snr, fe_spec, ne_spec, az = kind_params(kind)
    n = int(round(seconds * FS))
    mics_rel = array_positions(nmic)
    mics = mics_rel + CENTRE
    rng = np.random.default_rng([seed, nmic, sum(map(ord, kind))])
    ls = CENTRE + np.array([-1.0, 0.0, 0.0])
    taz = 60.0 if az is None else az
    talker = np.array([CENTRE[0] + 1.5 * np.cos(np.radians(taz)), CENTRE[1] + 1.5 * np.sin(np.radians(taz)), 1.2])
    h_talk = image_response(talker, mics, rt60, rt60)
    measured_t20 = t20(h_talk[0])

    fe_iv = spans(fe_spec, n, seconds)
    ne_iv = spans(ne_spec, n, seconds)
    far, far_sp = signals.glottal_speech(np.random.default_rng([seed, 2]), n, 160.0, 220.0, FS)
    near, near_sp = signals.glottal_speech(np.random.default_rng([seed, 1]), n, 90.0, 150.0, FS)
    far, near = gate(far, fe_iv), gate(near, ne_iv)
    far_sp, near_sp = clip_spurts(far_sp, fe_iv), clip_spurts(near_sp, ne_iv)

    mix = np.zeros((nmic, n))
    ref = np.zeros(n)
    echo0 = np.zeros(n)
    near0 = np.zeros(n)
    if fe_iv:
        far *= db_to_amp(-26) / active_rms(far, far_sp)
        ref = far
        h_ls = image_response(ls, mics, rt60, 0.25)
        echo = np.stack([conv(h_ls[m], far, n) for m in range(nmic)])
        echo *= db_to_amp(-24) / active_rms(echo[0], far_sp)
        mix += echo
        echo0 = echo[0]
    near_level = db_to_amp(-30)
    if ne_iv:
        img = np.stack([conv(h_talk[m], near, n) for m in range(nmic)])
        img *= near_level / active_rms(img[0], near_sp)
        mix += img
        near0 = img[0]
    dn = diffuse(rng, nmic, n, mics_rel)
    dn *= near_level * db_to_amp(-snr) / np.sqrt(np.mean(dn[0] ** 2))
    mix += dn
    mix += db_to_amp(-75) * rng.standard_normal((nmic, n))

    os.makedirs(out, exist_ok=True)
    write_wav(os.path.join(out, "mix.wav"), np.vstack([mix, ref[None, :]]))
    write_wav(os.path.join(out, "near.wav"), near0)
    write_wav(os.path.join(out, "echo.wav"), echo0)
    elev = np.degrees(np.arctan2(talker[2] - CENTRE[2], 1.5))
    lines = [
        "kind=%s;" % kind.split("_")[0] if not kind.startswith("ne_") else "kind=ne;",
        "name=%s;" % kind,
        "seed=%d;" % seed,
        "rate=%d;" % FS,
        "nmic=%d;" % nmic,
        "seconds=%.6g;" % seconds,
        "rt60=%.6g;" % rt60,
        "t20=%.6g;" % measured_t20,
        "snr=%.6g;" % snr,
        "speed=%.6g;" % SPEED,
        "talker=%d;" % (1 if ne_iv else 0),
        "far=%d;" % (1 if fe_iv else 0),
        "azimuth=%.6g;" % taz,
        "elevation=%.6g;" % elev,
        "speaker_azimuth=180;",
        "levels={ref=-26; echo=-24; near=-30; sensor=-75;};",
        "mic={",
    ]
    for m, p in enumerate(mics_rel):
        lines.append("m%d=[%.9g,%.9g,%.9g];" % (m, p[0], p[1], p[2]))
    lines.append("};")
    for name, iv in (("far_span", fe_iv), ("near_span", ne_iv), ("near_active", near_sp), ("far_active", far_sp)):
        lines.append(name + "={")
        for i, (a, b) in enumerate(iv):
            lines.append("s%d=[%.6f,%.6f];" % (i, a / FS, b / FS))
        lines.append("};")
    with open(os.path.join(out, "truth.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")


KINDS = ["fe_rt03", "fe_rt06", "ne_snr0", "ne_snr5", "ne_snr10", "dt"] + ["doa_az%03d" % a for a in range(0, 360, 30)]
SHORT = ["fe_rt03", "ne_snr5", "doa_az060", "dt"]
# Double talk runs 8 s: the cancellers hear 2.3 s of far end alone before
# the talker starts.
SHORT_SECONDS = {"dt": 8.0}
SHORT8 = ["doa_az060"]  # the direction floors hold on the 8-microphone ring


def check_coherence():
    """The diffuse field's real coherence against sin(kd)/(kd) over 20 s."""
    mics = array_positions(8)
    y = diffuse(np.random.default_rng(3), 8, 20 * FS, mics)
    worst = 0.0
    for i, j in ((0, 1), (0, 2), (0, 4), (1, 5), (2, 3)):
        f, sxy = signal.csd(y[i], y[j], fs=FS, nperseg=512)
        _, sxx = signal.welch(y[i], fs=FS, nperseg=512)
        _, syy = signal.welch(y[j], fs=FS, nperseg=512)
        d = np.linalg.norm(mics[i] - mics[j])
        model = np.sinc(2 * f * d / SPEED)
        got = np.real(sxy) / np.sqrt(sxx * syy)
        worst = max(worst, np.max(np.abs(got[1:-1] - model[1:-1])))
    print("coherence worst deviation %.4f" % worst)
    return worst <= 0.1


def gcc_delays(nmic, az, el, seed=9):
    """A direct-path plane wave from (az, el) on the array: the GCC-PHAT lag
    of microphone 0 behind each other microphone, in samples."""
    mics_rel = array_positions(nmic)
    u = np.array([np.cos(np.radians(el)) * np.cos(np.radians(az)),
                  np.cos(np.radians(el)) * np.sin(np.radians(az)), np.sin(np.radians(el))])
    src = CENTRE + 200.0 * u  # far enough for a plane wave within 1/100 sample
    h = image_response(src, mics_rel + CENTRE, 0.3, 0.7, direct_only=True)
    s = np.random.default_rng(seed).standard_normal(FS // 2)
    x = np.stack([conv(h[m], s, len(s)) for m in range(nmic)])
    nfft = 1 << 14
    X0 = np.fft.rfft(x[0], nfft)
    kk = np.arange(len(X0))
    lags = np.arange(-5.0, 5.0, 1.0 / 32)  # the aperture 2 r / c is 4.2 samples
    basis = np.exp(2j * np.pi * np.outer(lags, kk) / nfft)
    out = []
    for m in range(1, nmic):
        c = X0 * np.conj(np.fft.rfft(x[m], nfft))
        out.append(lags[int(np.argmax(np.real(basis @ (c / (np.abs(c) + 1e-20)))))])
    return np.array(out)


def check_delays():
    """GCC-PHAT delays against tau_m = (u . p_m) / c, the C++ scene
    helper's formula (its own test calls gcc_delays with its values)."""
    worst = 0.0
    for nmic in (4, 8):
        mics_rel = array_positions(nmic)
        for az, el in ((0.0, 0.0), (60.0, 10.0), (215.0, 0.0)):
            u = np.array([np.cos(np.radians(el)) * np.cos(np.radians(az)),
                          np.cos(np.radians(el)) * np.sin(np.radians(az)), np.sin(np.radians(el))])
            tau = mics_rel @ u / SPEED * FS
            worst = max(worst, np.max(np.abs(gcc_delays(nmic, az, el) - (tau[1:] - tau[0]))))
    print("delay worst deviation %.4f samples" % worst)
    return worst <= 0.125


def check_deterministic():
    """One seed gives byte-identical files; another seed other files."""
    import filecmp
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        runs = [(1, "a"), (1, "b"), (2, "c")]
        for seed, name in runs:
            make_scene(os.path.join(tmp, name), "dt", 4, 2.0, seed)
        files = ["mix.wav", "near.wav", "echo.wav", "truth.cfg"]
        same = all(filecmp.cmp(os.path.join(tmp, "a", f), os.path.join(tmp, "b", f), shallow=False) for f in files)
        other = not filecmp.cmp(os.path.join(tmp, "a", "mix.wav"), os.path.join(tmp, "c", "mix.wav"), shallow=False)
    print("same seed identical: %s, other seed differs: %s" % (same, other))
    return same and other


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--kind")
    ap.add_argument("--mics", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--set", choices=["short", "long"])
    ap.add_argument("--check-coherence", action="store_true")
    ap.add_argument("--check-delays", action="store_true")
    ap.add_argument("--check-deterministic", action="store_true")
    a = ap.parse_args()
    if a.check_coherence:
        return 0 if check_coherence() else 1
    if a.check_delays:
        return 0 if check_delays() else 1
    if a.check_deterministic:
        return 0 if check_deterministic() else 1
    if a.set == "short":
        for k in SHORT:
            make_scene(os.path.join(a.out, "4", k), k, 4, a.seconds or SHORT_SECONDS.get(k, 5.0), a.seed)
        for k in SHORT8:
            make_scene(os.path.join(a.out, "8", k), k, 8, a.seconds or 5.0, a.seed)
        return 0
    if a.set == "long":
        for m in (4, 8):
            for k in KINDS:
                secs = a.seconds or (20.0 if k == "dt" else 16.0)
                make_scene(os.path.join(a.out, str(m), k), k, m, secs, a.seed)
        return 0
    if not a.out or not a.kind:
        ap.error("--out and --kind, or --set")
    make_scene(a.out, a.kind, a.mics, a.seconds or 16.0, a.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
