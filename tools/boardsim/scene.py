#!/usr/bin/python3
"""Seeded recordings for the device without its board: a circular
microphone array hearing one talker, loudspeaker-reference channels and,
on request, the faults the consistency test looks for.

    /usr/bin/python3 scene.py OUT [--seed N] [--rate 16000] [--seconds 2] ...

writes OUT.raw (interleaved 16-bit little-endian) and OUT.json (ground
truth). Same arguments, same bytes.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "audio"))
from signals import SPEED, circular_array, speech_like  # noqa: E402,F401

def mic_cfg_text(pos):
    """The positions as an engine configuration writes them: one [x, y, z]
    item per microphone, in channel order."""
    items = " ".join("m%d=[%.6f, %.6f, %.6f];" % (i, x, y, z) for i, (x, y, z) in enumerate(pos))
    return "mic={" + items + "}"


def delay_fft(x, delays):
    """x advanced by delays[m] samples (fractional) for each output row:
    a phase shift of the zero-padded spectrum, so nothing wraps round."""
    n = len(x)
    pad = int(np.ceil(np.max(np.abs(delays)))) + 64
    size = 1 << int(np.ceil(np.log2(n + 2 * pad)))
    spec = np.fft.rfft(np.concatenate([x, np.zeros(size - n)]))
    f = np.fft.rfftfreq(size)
    rows = [np.fft.irfft(spec * np.exp(2j * np.pi * f * d), size)[:n] for d in delays]
    return np.array(rows)


def echo_paths(rng, mics, rate, tail_s=0.1, rt60=0.2):
    """The loudspeaker's paths to each microphone: the loudspeaker sits on
    the ring's axis, so the direct tap (8 samples in) is the same for every
    microphone; then a room tail of its own per microphone (noise decaying
    by 60 dB in rt60) carrying a third of the direct energy."""
    n = int(tail_s * rate)
    t = np.arange(n) / rate
    tail = rng.standard_normal((mics, n)) * np.exp(-6.9 * t / rt60)
    tail[:, :int(0.004 * rate)] = 0
    tail *= np.sqrt(1.0 / 3.0 / np.mean(np.sum(tail ** 2, axis=1)))
    tail[:, 8] += 1.0
    return tail


def convolve(x, h):
    """x through each row of h, as long as x."""
    n = len(x)
    size = 1 << int(np.ceil(np.log2(n + h.shape[1])))
    spec = np.fft.rfft(x, size)
    return np.array([np.fft.irfft(spec * np.fft.rfft(row, size), size)[:n] for row in h])


def parse_interval(text):
    a, b = text.split(":")
    return [float(a), float(b)]


def make_scene(seed=1, rate=16000, seconds=2.0, mics=8, radius=0.04, refs=2, layout=None,
               azimuth=60.0, level_db=-12.0, noise_db=-70.0, ref_active=(), faults=(), talk_active=None, echo_db=None):
    """The recording as an int16 array (frames x channels) and its ground truth.

    layout lists the channels in order: "mK" is microphone K, "rK"
    reference K, "z" a channel of zeros; by default the microphones, then
    the references. ref_active is a list of [start, end] seconds in which
    every reference plays; elsewhere references are exactly zero.
    talk_active, a list of [start, end, azimuth], moves the talker: it
    speaks from each azimuth in its interval and is silent elsewhere
    (azimuth is then unused). echo_db, when given, makes the microphones
    hear the references' far-end signal through the loudspeaker's paths
    (echo_paths), its direct part at that peak level. faults
    are dicts with a "kind" (silent, clip, crackle, delay, level) and a
    "channel" index into the layout, plus "start"/"length" (clip, seconds),
    "count" (crackle), "samples" (delay) or "db" (level)."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    layout = list(layout) if layout else ["m%d" % i for i in range(mics)] + ["r%d" % i for i in range(refs)]
    pos = circular_array(mics, radius)
    az = np.deg2rad(azimuth)
    toward = np.array([np.cos(az), np.sin(az), 0.0])
    # A source in that direction reaches microphone m this many samples
    # before the array's centre.
    lead = pos @ toward / SPEED * rate
    talk, talk_spans = speech_like(rng, n, rate)
    amp = 10 ** (level_db / 20)
    if talk_active is None:
        near = delay_fft(talk, lead)
    else:
        near = np.zeros((mics, n))
        for a, b, az_i in talk_active:
            a, b = max(0, int(a * rate)), min(n, int(b * rate))
            toward_i = np.array([np.cos(np.deg2rad(az_i)), np.sin(np.deg2rad(az_i)), 0.0])
            part = np.zeros(n)
            part[a:b] = talk[a:b]
            near += delay_fft(part, pos @ toward_i / SPEED * rate)
    mic_sig = amp * near + 10 ** (noise_db / 20) * rng.standard_normal((mics, n))
    far, _ = speech_like(rng, n, rate)
    gate = np.zeros(n)
    for a, b in ref_active:
        gate[max(0, int(a * rate)):min(n, int(b * rate))] = 1.0
    ref_sig = [amp * far * gate * (0.9 ** i) for i in range(refs)]
    if echo_db is not None:
        # A generator of its own: scenes without echo keep their bytes.
        paths = echo_paths(np.random.default_rng([seed, 1]), mics, rate)
        mic_sig = mic_sig + 10 ** (echo_db / 20) * convolve(far * gate, paths)

    chans = []
    for name in layout:
        if name == "z":
            chans.append(np.zeros(n))
        elif name[0] == "m":
            chans.append(mic_sig[int(name[1:])].copy())
        elif name[0] == "r":
            chans.append(ref_sig[int(name[1:])].copy())
        else:
            raise ValueError("unknown channel %r" % name)
    data = np.round(np.clip(np.array(chans), -1, 32767 / 32768) * 32768)
    for f in faults:
        c = f["channel"]
        kind = f["kind"]
        if kind == "silent":
            data[c] = 0
        elif kind == "clip":
            a = int(f.get("start", 0.5) * rate)
            data[c, a:a + int(f.get("length", 0.05) * rate)] = 32767
        elif kind == "crackle":
            at = rng.integers(0, n, int(f.get("count", 20)))
            data[c, at] = rng.choice([-32768, 32767], len(at))
        elif kind == "delay":
            s = int(f["samples"])
            data[c] = np.concatenate([np.zeros(s), data[c, :n - s]]) if s > 0 else data[c]
        elif kind == "level":
            data[c] = np.round(np.clip(data[c] * 10 ** (f["db"] / 20), -32768, 32767))
        else:
            raise ValueError("unknown fault %r" % kind)
    pcm = data.T.astype("<i2")
    truth = {
        "seed": seed, "rate": rate, "frames": n, "channels": len(layout), "layout": layout,
        "speed": SPEED, "mic_positions": pos.tolist(), "mic_cfg": mic_cfg_text(pos),
        "azimuth": azimuth, "elevation": 0.0, "lead_samples": lead.tolist(),
        "talk_intervals": talk_spans, "ref_intervals": [list(i) for i in ref_active],
        "faults": list(faults), "level_db": level_db, "noise_db": noise_db,
        "talk_active": [list(t) for t in talk_active] if talk_active is not None else None,
    }
    if echo_db is not None:
        truth["echo_db"] = echo_db
    return pcm, truth


def write_scene(prefix, **kw):
    pcm, truth = make_scene(**kw)
    with open(prefix + ".raw", "wb") as f:
        f.write(pcm.tobytes())
    with open(prefix + ".json", "w") as f:
        json.dump(truth, f, indent=1)
    return pcm, truth


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", help="prefix of OUT.raw and OUT.json")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rate", type=int, default=16000)
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--mics", type=int, default=8)
    p.add_argument("--radius", type=float, default=0.04, help="metres")
    p.add_argument("--refs", type=int, default=2)
    p.add_argument("--layout", help="comma list of mK, rK, z (default: microphones, then references)")
    p.add_argument("--azimuth", type=float, default=60.0, help="degrees, 0 along +x, 90 along +y")
    p.add_argument("--level-db", type=float, default=-12.0)
    p.add_argument("--noise-db", type=float, default=-70.0)
    p.add_argument("--ref-active", action="append", default=[], type=parse_interval,
                   help="START:END seconds in which the references play (repeatable)")
    p.add_argument("--fault", action="append", default=[], type=json.loads,
                   help='JSON, e.g. {"kind": "delay", "channel": 3, "samples": 4} (repeatable)')
    a = p.parse_args(argv)
    write_scene(a.out, seed=a.seed, rate=a.rate, seconds=a.seconds, mics=a.mics, radius=a.radius,
                refs=a.refs, layout=a.layout.split(",") if a.layout else None, azimuth=a.azimuth,
                level_db=a.level_db, noise_db=a.noise_db, ref_active=a.ref_active, faults=a.fault)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
