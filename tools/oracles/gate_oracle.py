"""Reference model of the gain-net adapter's energy gate, written from its
description: channel 0 of the input cut into segments of 16 x time
samples; a segment whose mean square (in double) is below thr is quiet.
Quiet segments count up and pass while the count is at most count_max,
zeros after; a segment that is not quiet passes and resets the count. Only
whole segments come out."""

import numpy as np


def gate_model(x, thr, count_max, time):
    x = np.asarray(x, dtype=np.int16)
    seg = 16 * time
    n = len(x) // seg
    out = x[: n * seg].copy()
    e = (x[: n * seg].astype(np.float64).reshape(n, seg) ** 2).mean(axis=1)
    count = 0
    for i in range(n):
        if e[i] < thr:
            count += 1
            if count > count_max:
                out[i * seg:(i + 1) * seg] = 0
        else:
            count = 0
    return out
