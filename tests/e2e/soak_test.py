"""A long run of the shipped configuration and of the gain-net presets,
faster than real time: the worker's memory stays flat, the engine queue
short, no restart, and the output keeps to its model: the mixer's from the
first sample to the last, the energy gate's for bf3, and for bf4 never
silent nor stuck at full scale while the talker speaks."""

import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import BUILD, HEAD_FRAMES, E2E, SOURCE, editing, mixer_model, pcm16, wait_for  # noqa: E402
import boardsim  # noqa: E402
import runset  # noqa: E402
from gate_oracle import gate_model  # noqa: E402

# Minutes of audio and the feed's speed: 10 minutes at 5 times real time
# natively, less where the daemon runs under a sanitizer or an emulator, so
# that CI's two cores keep pace (YSP_SOAK_MINUTES and YSP_SOAK_SPEED for a
# longer run by hand). The output queues hold 30 blocks, 600 ms of audio:
# at 5 times real time a player may fall 120 ms behind before blocks are
# dropped. The first seconds go at real time, while the players open.
EMULATED = bool(os.environ.get("YSP_EMULATOR", "").strip())
SANITIZED = boardsim.cmake_option_on(BUILD, "YSP_SANITIZE")
MINUTES, SPEED = (1, 1.0) if EMULATED else (3, 3.0) if SANITIZED else (10, 5.0)
MINUTES = int(os.environ.get("YSP_SOAK_MINUTES", MINUTES))
SPEED = float(os.environ.get("YSP_SOAK_SPEED", SPEED))
# The engine presets soak a fifth as long: the shipped configuration's run
# is the long one.
PRESET_MINUTES = max(1, MINUTES // 5)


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
    def watch(self, rs, total):
        """Waits for total periods fed, sampling the worker's memory each
        second past the first minute of audio; the worker, the samples and
        its CPU seconds."""
        self.assertTrue(wait_for(lambda: rs.runs(), 30))
        worker = rs.runs()[0][0]
        rss = []
        while rs.fed < total:
            time.sleep(1.0)
            if rs.fed * 0.02 >= 60:
                rss.append(status(worker, "VmRSS"))
        time.sleep(2.0)
        return worker, rss, cpu_seconds(worker)

    def assert_flat(self, rss):
        rss = [r for r in rss if r is not None]
        self.assertGreater(len(rss), 0)
        # A leak grows steadily; the pool and the allocator settle once the
        # queues have been at their deepest, which a loaded machine can
        # delay past the first minute: the second half grows less than 1 MiB
        # besides its largest step (a writer stalled once deepens the
        # recording queue, up to 1024 blocks, between two samples: natively
        # on two busy cores +2244 KiB in the last second).
        half = rss[len(rss) // 2:]
        step = max([0] + [b - a for a, b in zip(half, half[1:])])
        self.assertLess(max(half) - half[0] - step, 1024, rss)
        self.assertLess(max(rss) - rss[0], 4096, rss)

    def test_long_run(self):
        def mixer(single, data):
            want = mixer_model(data[HEAD_FRAMES:])
            self.assertGreater(len(single), len(want) - 16000 * 2)
            n = min(len(single), len(want))
            diff = np.abs(single[:n].astype(int) - want[:n].astype(int))
            self.assertLessEqual(int(diff.max()), 1, "first off at %d" % int(np.argmax(diff > 1)))
        self.long_run(None, mixer)

    def test_long_run_bf3(self):
        def gate(single, data):
            gn = runset.parse_cfg(os.path.join(self.rs.cfg_dir, "gainnet.cfg"))
            want = gate_model(data[HEAD_FRAMES:, 0], float(gn["energy_thr"]), int(gn["energy_thr_count"]),
                              int(gn["energy_thr_time"]))
            self.assertGreater(len(single), len(want) - 16000 * 2)
            self.assertLessEqual(len(single), len(want))
            np.testing.assert_array_equal(single, want[:len(single)])
        self.long_run("bf3", gate, PRESET_MINUTES)

    def test_long_run_bf4(self):
        def talker(single, data):
            x = data[HEAD_FRAMES:]
            self.assertGreater(len(single), len(x) - 16000 * 2)
            period = len(self.rs.pcm)
            mic, y = x[:, 0].astype(np.float64), single.astype(np.float64)
            spans = 0
            for m in range(PRESET_MINUTES):
                for s, e in self.rs.truth["talk_intervals"]:
                    s, e = s + m * period - HEAD_FRAMES, e + m * period - HEAD_FRAMES
                    if s < 0 or e > len(y) - 320:
                        continue
                    spans += 1
                    ms_in, ms_out = np.mean(mic[s:e] ** 2), np.mean(y[s:e] ** 2)
                    self.assertGreater(ms_out, ms_in / 100, (s, e))
                    self.assertLess(np.mean(np.abs(single[s:e]) >= 32767), 0.01, (s, e))
            self.assertGreater(spans, 10 * PRESET_MINUTES)
        self.long_run("bf4", talker, PRESET_MINUTES)

    def long_run(self, preset, check_engine, minutes=MINUTES):
        """Feeds minutes of a 60 s scene; check_engine(single, data) holds the
        engine's recorded output to its model."""
        kw = dict(template=os.path.join(SOURCE, "app", "run", preset)) if preset else {}
        rs = self.run_set(seconds=60.0, edit=editing(debug=1),
                          scene_kw=dict(seed=25, ref_active=[(5.0, 25.0), (40.0, 55.0)]), **kw)
        data = np.tile(rs.pcm, (minutes, 1))
        raw = data.tobytes()
        slow = 250 * rs.period()  # 5 s
        card, dev = rs.capture_card()
        fd = rs.rd.capture_fifo(card, dev)

        def fed(base):
            return lambda n: setattr(rs, "fed", base + n)

        def feed():
            boardsim.feed_fifo(fd, raw[:slow], rs.period(), 0.02, 1.0, rs.runner._stop, fed(0))
            boardsim.feed_fifo(fd, raw[slow:], rs.period(), 0.02, SPEED, rs.runner._stop, fed(250))
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        rs.out = open(os.path.join(rs.path, "daemon.log"), "wb")
        rs.runner.start(stdout=rs.out)
        _, rss, cpu = self.watch(rs, len(data) // 320)
        out = rs.output()
        lineout = pcm16(rs.played(2))
        single = [p for p in rs.recordings() if os.path.basename(p).startswith("single.")]
        single = e2e_test.runset.read_wav(single[0])[2][:, 0]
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
        print("soak %s: %d min at %gx; worker CPU %.4f s per s of audio; largest engine queue seen %d; "
              "VmRSS %s..%s KiB" % (preset or "mixer", minutes, SPEED, cpu / (minutes * 60), max(depths, default=2),
                                      rss[0] if rss else None, max(rss) if rss else None))
        # On an idle machine the queue stays under 10; a loaded one (other
        # jobs on the same cores) delays the engine thread now and then, so
        # the test holds it to the limit at which blocks would be lost.
        self.assertLess(max(depths, default=0), 160)
        self.assert_flat(rss)
        # The engine's output, recorded without a queue limit, keeps to its
        # model from the first sample to the last (a NaN in a limiter would
        # end that); line-out is that output in whole blocks, in order, less
        # any the producer limit dropped while the player lagged.
        check_engine(single, data)
        dropped = e2e_test.dropped_blocks(lineout, single)
        self.assertIsNotNone(dropped, "line-out is not the engine's output")
        blocks = len(single) // 160
        print("soak: %d line-out blocks of %d dropped" % (dropped, blocks))
        self.assertLess(dropped, blocks // 10)

    def test_long_run_reference_engine(self):
        """The vboxebf3 preset's scene over and over: the worker's memory
        stays flat, no restart, and while the talker speaks the output is
        never stuck at full scale or at silence."""
        minutes, speed = PRESET_MINUTES, min(SPEED, 2.0)
        self.rs = rs = runset.RunSet(os.path.join(self.tmp, "vboxebf3"), BUILD,
                                     os.path.join(SOURCE, "app", "run", "vboxebf3"))
        period = len(rs.pcm) / rs.truth["rate"]
        data = np.tile(rs.pcm, (int(round(minutes * 60 / period)), 1))
        rs.start(speed=speed, data=data.tobytes())
        _, rss, cpu = self.watch(rs, len(data) // 320)
        single = [p for p in rs.recordings() if os.path.basename(p).startswith("single.")]
        self.assertEqual(len(single), 1, rs.recordings())
        out = e2e_test.runset.read_wav(single[0])[2][:, 0].astype(int)
        self.assertTrue(rs.stop())
        self.assertEqual(len(rs.runs()), 1)
        print("soak vboxebf3: %d min at %gx; worker CPU %.4f s per s of audio; VmRSS %s..%s KiB"
              % (minutes, speed, cpu / (len(data) / 16000), rss[0] if rss else None, max(rss) if rss else None))
        self.assert_flat(rss)
        # Half-second windows well inside each talk interval, in output
        # time (the first 200 ms of input are not kept).
        self.assertGreater(len(out), len(data) - HEAD_FRAMES - 16000)
        windows = 0
        for k in range(int(len(data) / 16000 / period)):
            for a, b, _ in rs.truth["talk_active"]:
                for t in np.arange(a + 0.5, b - 0.5, 0.5):
                    s0 = int((k * period + t) * 16000) - HEAD_FRAMES
                    w = out[s0:s0 + 8000]
                    if len(w) < 8000:
                        continue
                    windows += 1
                    rms = np.sqrt(np.mean(w.astype(float) ** 2))
                    full = np.mean(np.abs(w) >= 32767)
                    self.assertGreater(rms, 10.0, "silent output at %.1f s" % (k * period + t))
                    self.assertLess(full, 0.01, "output at full scale at %.1f s" % (k * period + t))
        self.assertGreater(windows, 10)


if __name__ == "__main__":
    e2e_test.main()
