"""A long run of the shipped configuration, faster than real time: the
worker's memory stays flat, the engine queue short, no restart, and
line-out equals the mixer model from the first sample to the last."""

import os
import sys
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import BUILD, HEAD_FRAMES, K, E2E, editing, mixer_model, pcm16, wait_for  # noqa: E402
import boardsim  # noqa: E402

# Minutes of audio and the feed's speed: 20 minutes at 10 times real time
# natively, less where the daemon runs under a sanitizer or an emulator, so
# that CI's two cores keep pace (YSP_SOAK_MINUTES and YSP_SOAK_SPEED for a
# longer run by hand).
EMULATED = bool(os.environ.get("YSP_EMULATOR", "").strip())
SANITIZED = boardsim.cmake_option_on(BUILD, "YSP_SANITIZE")
MINUTES, SPEED = (2, 2.0) if EMULATED else (5, 5.0) if SANITIZED else (20, 10.0)
MINUTES = int(os.environ.get("YSP_SOAK_MINUTES", MINUTES))
SPEED = float(os.environ.get("YSP_SOAK_SPEED", SPEED))


def status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Soak(E2E):
    def test_long_run(self):
        rs = self.run_set(seconds=60.0, edit=editing(debug=1),
                          scene_kw=dict(seed=25, ref_active=[(5.0, 25.0), (40.0, 55.0)]))
        data = np.tile(rs.pcm, (MINUTES, 1))
        rs.start(speed=SPEED, data=data.tobytes())
        self.assertTrue(wait_for(lambda: rs.runs(), 30))
        worker = rs.runs()[0][0]
        total = len(data) // 320
        rss = []
        while rs.fed < total:
            time.sleep(1.0)
            if rs.fed * 0.02 >= 60:
                rss.append(status(worker, "VmRSS"))
        time.sleep(2.0)
        cpu = cpu_seconds(worker)
        out = rs.output()
        lineout = pcm16(rs.played(2))
        self.assertTrue(rs.stop())
        self.assertEqual(len(rs.runs()), 1)
        self.assertEqual(out.count("jform clean"), 0, "engine queue emptied under load")
        # Engine queue depths (printed above 2) after the first minute, timed
        # by the detector's 128 ms windows.
        depths, windows = [], 0
        for line in out.splitlines():
            if ">>>>>>>>>sum=" in line:
                windows += 1
            elif "jform =============>>" in line and windows * 0.128 >= 60:
                depths.append(int(line.rsplit(">>", 1)[1]))
        print("soak: %d min at %gx; worker CPU %.4f s per s of audio; largest engine queue seen %d; VmRSS %s..%s KiB"
              % (MINUTES, SPEED, cpu / (MINUTES * 60), max(depths, default=2), rss[0] if rss else None,
                 max(rss) if rss else None))
        self.assertLess(max(depths, default=0), 10)
        rss = [r for r in rss if r is not None]
        self.assertGreater(len(rss), 0)
        self.assertLess(max(rss) - rss[0], 1024)
        want = mixer_model(data[HEAD_FRAMES:])
        self.assertGreater(len(lineout), len(want) - 16000 * SPEED * 2)
        n = min(len(lineout), len(want))
        diff = np.abs(lineout[:n].astype(int) - want[:n].astype(int))
        self.assertLessEqual(int(diff.max()), 1, "first off at %d" % int(np.argmax(diff > 1)))


if __name__ == "__main__":
    e2e_test.main()
