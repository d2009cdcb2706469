"""Reference model of the hub's loudspeaker detector, written from its
description: one channel cut into windows of win samples; a window whose
absolute sum (in double) exceeds threshold is loud, a quiet one resets the
count; once more than cnt loud windows came in a row, every loud window
reports and the count holds at cnt + 1."""

import numpy as np


def detector_model(ch, win=2048, threshold=1000.0, cnt=10):
    """Loudspeaker reports over one channel: the end sample of each window
    that reports."""
    out, loud = [], 0
    for w in range(len(ch) // win):
        s = np.abs(ch[w * win:(w + 1) * win].astype(np.float64)).sum()
        if s <= threshold:
            loud = 0
        else:
            loud += 1
            if loud > cnt:
                out.append((w + 1) * win)
                loud = cnt + 1
    return out
