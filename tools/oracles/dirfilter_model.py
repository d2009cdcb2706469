# Reference model of the direction filter, written from its twelve steps
# alone. The filter's directions are float32; the 0.9/0.1 blends are done
# in double and rounded once, as C does with double literals.
#
# a[0]: use_thetaup, count, min_theta, max_theta, hold, min_nspecsum,
#       sil_specsum, first, change_count, err_cnt, smoothed, anchor
# a[1]: theta per reading, a[2]: score per reading
# Returns, per reading: V, first, change_count, err_cnt, smoothed, anchor.
import math

import numpy as np


def dirfilter_model(a):
    p = a[0]
    use_thetaup = int(p[0]) == 1
    count, min_t, max_t, hold = (int(x) for x in p[1:5])
    f32 = np.float32
    min_ns, sil_ns = f32(p[5]), f32(p[6])
    st = {"first": int(p[7]), "cc": int(p[8]), "err": int(p[9]),
          "sm": f32(p[10]), "an": f32(p[11])}
    out = []

    def reject():
        st["err"] += 1
        return 230

    for theta, ns in zip(a[1], a[2]):
        theta, ns = int(theta), f32(ns)
        step = None
        if not use_thetaup:
            v = theta
            if ns <= sil_ns:
                v = reject()
            step = "hold"
        elif ns <= 0:
            v, step = 230, "silence"
        elif st["first"]:
            if ns > min_ns and min_t < theta < max_t:
                st["first"] = 0
                st["sm"] = f32(theta)
            v, step = 0, "silence"
        elif ns <= min_ns:
            v, step = reject(), "silence"
        elif theta <= min_t or theta >= max_t:
            step = "report"
        else:
            d = int(abs(st["an"] - f32(theta)))
            if d < 10:
                if st["cc"] > 0:
                    st["sm"] = f32(0.9 * theta + 0.1 * float(st["sm"]))
                else:
                    st["sm"] = f32(0.1 * theta + 0.9 * float(st["sm"]))
                st["cc"] = 0
            else:
                st["sm"] = f32(0.9 * theta + 0.1 * float(st["sm"]))
                st["cc"] += 1
            if st["cc"] > count:
                st["an"] = f32(theta)
                st["cc"] = 0
                step = "report"
            elif d > 30 and st["cc"] in (1, 2):
                v, step = reject(), "silence"
            else:
                step = "report"
        if step == "report":
            v = math.floor(st["sm"])
            st["err"] = 0
            step = "silence"
        if step == "silence":
            if ns <= sil_ns:
                v = reject()
        if v == 230 and 0 < st["err"] < hold:
            v = 230 if st["first"] else math.floor(st["sm"])
        out.append([v, st["first"], st["cc"], st["err"], float(st["sm"]), float(st["an"])])
    return out
