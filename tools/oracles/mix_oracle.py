#!/usr/bin/python3
"""Reference model of the speech mixer in numpy float32, written from the
mixer's description, not from its code: the speech gate on the first
channel, gains stepping toward their targets, the float32 weighted sum and
the process-wide limiter with its double-precision recovery.

    import mix_oracle
    m = mix_oracle.Mixer(channel=4, mic_channel=[0, 1, 2, 3], mic_scale=[2, 1, 1, 1])
    out = m.feed(x)          # x: int16 frames x channel; whole half windows out
    m.f, m.f_blocks          # limiter scale now, and after every block

Runs of samples in which the limiter scale sits still (1.0, or the value
where its recovery step no longer changes a float32) are computed a whole
block at a time; only the samples after a clip, while the scale recovers,
go one by one. Ten minutes of input take seconds.

    /usr/bin/python3 mix_oracle.py OUT [--seconds 30] [--channels 4] [--seed 1]

writes OUT.in.raw (the generated input, interleaved int16), OUT.out.raw
(the mixer's output, int16) and OUT.f.raw (the limiter scale after every
block, float32), all little-endian.
"""

import argparse
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "audio"))
import signals  # noqa: E402

F32 = np.float32

DEFAULTS = dict(wins=320, channel=0, max_1=32000, min_1=-32000, max_2=30000, min_2=-30000,
                f_win=128, mix_type=0, scale_cnt=20, micenr_thresh=300.0, micenr_cnt=10)


def targets(entries, channel, scale_cnt):
    """The per-channel targets (float32, mean 1) and steps (double, stored
    float32) for the given mic_scale entries."""
    scale = np.ones(channel, dtype=F32)
    n = min(len(entries), channel)
    scale[:n] = np.asarray(entries[:n], dtype=F32)
    total = F32(0)
    for v in scale:
        total = F32(total + v)
    factor = F32(F32(channel) / total)
    scale = (scale * factor).astype(F32)
    step = (np.abs(scale.astype(np.float64) - 1.0) / scale_cnt).astype(F32)
    return scale, step


def trunc_int(s):
    """float32 values truncated toward zero to int32, saturating, NaN as 0."""
    s = np.asarray(s, dtype=np.float64)
    y = np.trunc(np.nan_to_num(s, nan=0.0, posinf=2.0 ** 31, neginf=-(2.0 ** 31)))
    return np.clip(y, -(2.0 ** 31), 2.0 ** 31 - 1).astype(np.int64)


class Mixer:
    # The limiter scale is shared by every mixer of a process.
    f = F32(1.0)

    def __init__(self, mic_channel, mic_scale=None, **cfg):
        c = dict(DEFAULTS)
        c.update(cfg)
        self.c = c
        self.mic_channel = list(mic_channel)
        self.channel = max(c["channel"], len(self.mic_channel))
        self.scale, self.step = targets(mic_scale or [], self.channel, c["scale_cnt"])
        self.h = c["wins"] // 2
        self.gain = np.ones(self.channel, dtype=F32)
        self.sil_count = 0
        self.is_sil = True
        self.pending = np.zeros((0, len(self.mic_channel)), dtype=np.int16)
        self.mix_out = np.zeros(self.h, dtype=np.int16)
        self.f_blocks = []
        self.gains = []

    def feed(self, x):
        x = np.asarray(x, dtype=np.int16).reshape(-1, self.channel)
        self.pending = np.concatenate([self.pending, x[:, self.mic_channel]])
        blocks = len(self.pending) // self.h
        out = np.zeros(blocks * self.h, dtype=np.int16)
        for b in range(blocks):
            if self.c["mix_type"] == 0:
                self._mix(self.pending[b * self.h:(b + 1) * self.h])
            out[b * self.h:(b + 1) * self.h] = self.mix_out
            self.f_blocks.append(float(Mixer.f))
            self.gains.append(self.gain.copy())
        self.pending = self.pending[blocks * self.h:]
        return out

    def _gate(self, x0):
        h = self.h
        v = x0.astype(F32)
        mean = F32(np.add.accumulate(v, dtype=F32)[-1] / F32(h))
        d = (v - mean).astype(F32)
        var = F32(np.add.accumulate((d * d).astype(F32), dtype=F32)[-1] / F32(h))
        if var > F32(self.c["micenr_thresh"]):
            self.is_sil = False
            self.sil_count = self.c["micenr_cnt"]
        elif not self.is_sil:
            self.sil_count -= 1
            if self.sil_count <= 0:
                self.is_sil = True

    def _gains(self):
        for i in range(self.channel):
            g, st = self.gain[i], self.step[i]
            d = F32(g - self.scale[i]) if not self.is_sil else float(g) - 1.0
            if d > st:
                self.gain[i] = F32(g - st)
            elif d < -st:
                self.gain[i] = F32(g + st)

    def _next_f(self, f):
        """The recovery step: in double, stored as float32."""
        if f < 1.0:
            return _f32(f + (1.0 - f) / self.c["f_win"])
        return f

    def _mix(self, block):
        self._gate(block[:, 0])
        self._gains()
        acc = np.zeros(self.h, dtype=F32)
        for i in range(block.shape[1]):
            acc = (acc + (self.gain[i] * block[:, i].astype(F32)).astype(F32)).astype(F32)
        c = self.c
        hi, lo, top, bottom = c["max_2"], c["min_2"], c["max_1"], c["min_1"]
        f = float(Mixer.f)
        acc_l = None
        k = 0
        while k < self.h:
            if self._next_f(f) == f:
                # The scale sits still until the next clip: a whole run at once.
                y = trunc_int((F32(f) * acc[k:]).astype(F32))
                clip = np.nonzero((y > hi) | (y < lo))[0]
                end = k + (clip[0] if len(clip) else self.h - k)
                self.mix_out[k:end] = y[:end - k].astype(np.int16)
                k = end
                if k == self.h:
                    break
            if acc_l is None:
                acc_l = acc.tolist()
            # Plain floats: a product of two float32 values is exact in
            # double, so one rounding gives the float32 product.
            y0 = _trunc(_f32(f * acc_l[k]))
            y = y0
            if y0 > hi:
                f = _f32(hi / y0)
                y = min(y0, top)
            elif y0 < lo:
                f = _f32(lo / y0)
                y = max(y0, bottom)
            self.mix_out[k] = ((y + 32768) & 0xFFFF) - 32768
            f = self._next_f(f)
            k += 1
        Mixer.f = F32(f)


_F32 = struct.Struct("<f")


def _f32(v):
    """v rounded to float32, as a Python float."""
    try:
        return _F32.unpack(_F32.pack(v))[0]
    except OverflowError:
        return math.copysign(math.inf, v)


def _trunc(s):
    """One float32 value truncated toward zero to int32, saturating."""
    if s != s:
        return 0
    if s >= 2.0 ** 31:
        return 2 ** 31 - 1
    if s <= -(2.0 ** 31):
        return -(2 ** 31)
    return int(s)


def test_signal(seconds, channels, seed=1, rate=16000):
    """Speech-like syllables on every channel with its own level and a
    little noise, pauses between them, and bursts that drive the channels
    to full scale: int16, frames x channels."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    sp, _ = signals.speech_like(rng, n, rate)
    x = np.zeros((n, channels))
    for ch in range(channels):
        lag = ch * 3
        x[lag:, ch] = sp[:n - lag] * rng.uniform(3000, 9000) + rng.standard_normal(n - lag) * 8
    # A burst every few seconds: half a second at or near full scale.
    t = int(rng.uniform(1, 3) * rate)
    while t < n:
        end = min(n, t + rate // 2)
        x[t:end] *= rng.uniform(3, 8)
        t = end + int(rng.uniform(2, 5) * rate)
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--channels", type=int, default=4)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--mic-scale", default="2,1,1,1")
    a = p.parse_args(argv)
    x = test_signal(a.seconds, a.channels, a.seed)
    m = Mixer(list(range(a.channels)), [float(v) for v in a.mic_scale.split(",")], channel=a.channels)
    y = m.feed(x)
    x.astype("<i2").tofile(a.out + ".in.raw")
    y.astype("<i2").tofile(a.out + ".out.raw")
    np.asarray(m.f_blocks, dtype="<f4").tofile(a.out + ".f.raw")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
