"""arrayfront end to end on the simulated board: a scene fed at real time
through the shipped configuration (or a variant of it), the host on the
serial line, and everything that comes out checked against models."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "boardsim"))
import boardsim  # noqa: E402
import mix_oracle  # noqa: E402
import runset  # noqa: E402

BUILD = os.environ.get("YSP_BUILD_DIR", "")
ARRAYFRONT = os.path.join(BUILD, "app", "arrayfront")
TEMPLATE = os.path.join(SOURCE, "app", "run", "mixer")
K = 10
PERIOD_FRAMES = 320
HEAD_FRAMES = 9 * PERIOD_FRAMES  # 200 ms of 20 ms periods: the tenth reaches the mark and is kept
REPORT_231 = bytes([0xFF, 0x00, 0xE7, 0x01, 0x00, 0xE8])


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def mixer_model(x):
    """The shipped mixer over captured frames: microphones 0-3, defaults."""
    return mix_oracle.Mixer(mic_channel=[0, 1, 2, 3], mic_scale=[1.0], channel=4).feed(x[:, :4])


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


def pcm16(b):
    return np.frombuffer(b[:len(b) // 2 * 2], dtype="<i2")


class E2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e-")
        self.rs = None

    def tearDown(self):
        if self.rs is not None:
            self.rs.stop()
            self.rs.rd.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_set(self, seconds=4.0, edit=None, scene_kw=None, **kw):
        kw["scene_kw"] = dict(dict(ref_active=[(1.0, seconds)]), **(scene_kw or {}))
        self.rs = runset.RunSet(os.path.join(self.tmp, self.id().rsplit(".", 1)[1]), BUILD, TEMPLATE,
                                seconds=seconds, edit=edit, **kw)
        return self.rs

    def fed_all(self, rs, extra=1.0):
        """Waits for the whole feed, noting (frames fed, reports seen) as it
        goes."""
        total = len(rs.pcm) // PERIOD_FRAMES
        self.progress = []

        def done():
            n = sum(k == "report" for k, _ in rs.serial())
            self.progress.append((rs.fed * PERIOD_FRAMES, n))
            return rs.fed >= total
        self.assertTrue(wait_for(done, len(rs.pcm) / 16000 + 20), rs.output()[-2000:])
        time.sleep(extra)

    def cache_file(self, rs, prefix):
        names = [p for p in rs.recordings() if os.path.basename(p).startswith(prefix)]
        self.assertEqual(len(names), 1, rs.recordings())
        return names[0]


class MainPath(E2E):
    def test_shipped_configuration(self):
        rs = self.run_set(seconds=5.0, scene_kw=dict(seed=17, ref_active=[(0.2, 5.0)]))
        cfg = rs.cfg
        for key, want in (("audio_type", "2"), ("use_mul", "0"), ("use_uart", "1"), ("use_thetaup", "1"),
                          ("use_log", "1"), ("use_consist", "1"), ("spknum", "2"), ("spk_energy_channel", "9")):
            self.assertEqual(cfg[key], want, key)
        self.assertEqual(runset.section(cfg["rcd"]),
                         {"snd_name": "hw:1,0", "channel": "10", "sample_rate": "16000", "buf_time": "20"})
        self.assertEqual(runset.section(cfg["lineout"]), {"snd_name": "hw:2,0", "channel": "1", "sample_rate": "16000"})
        usb = runset.section(cfg["usbaudio"])
        self.assertEqual((usb["use_get_soundcard"], usb["use_uac"], usb["channel"]), ("1", "1", "2"))
        gn = runset.parse_cfg(os.path.join(rs.cfg_dir, "gainnet.cfg"))
        self.assertEqual((gn["use_manual"], gn["skip_channels"], gn["join_channel"]), ("1", "[4, 5, 6, 7, 8, 9]", "4"))

        rs.start()
        # Headers are valid while the daemon writes.
        self.assertTrue(wait_for(lambda: rs.fed > 100, 20))
        for path in rs.recordings():
            with wave.open(path, "rb") as w:
                self.assertGreaterEqual(w.getnframes(), 0)
            if shutil.which("soxi"):
                subprocess.run(["soxi", path], check=True, capture_output=True)
        self.fed_all(rs)
        out = rs.output()
        lineout = pcm16(rs.played(2))
        usb_bytes = rs.played(runset.USB_CARD)
        frames = rs.serial()
        single = runset.read_wav(self.cache_file(rs, "single."))
        mul = runset.read_wav(self.cache_file(rs, "mul."))
        with open(os.path.join(rs.cache, "jvoice.log"), errors="replace") as f:
            log = f.read()
        self.assertTrue(rs.stop())

        self.assertNotIn("jform clean", out)
        self.assertIn("BUILD AT", log)
        self.assertIn("MODULE NEW OK!", log)
        x = rs.pcm[HEAD_FRAMES:]
        want = mixer_model(x)
        # All fed but the last second at least.
        self.assertGreaterEqual(len(lineout), len(x) - 16000)
        n = min(len(lineout), len(want))
        diff = np.abs(lineout[:n].astype(int) - want[:n].astype(int))
        self.assertLessEqual(int(diff.max()), 1, "first off at %d" % int(np.argmax(diff > 1)))
        # USB: 100 ms of silence, then the same voice on both channels.
        usb = pcm16(usb_bytes).reshape(-1, 2)
        self.assertTrue((usb[:1600] == 0).all())
        self.assertTrue((usb[1600:, 0] == usb[1600:, 1]).all())
        m = min(len(usb) - 1600, n)
        self.assertGreater(m, 16000)
        np.testing.assert_array_equal(usb[1600:1600 + m, 0], lineout[:m])
        # Recordings: single is line-out, mul the input after the head.
        self.assertEqual((single[0], single[1]), (16000, 1))
        m = min(len(single[2]), len(lineout))
        np.testing.assert_array_equal(single[2][:m, 0], lineout[:m])
        self.assertEqual((mul[0], mul[1]), (16000, K))
        self.assertGreater(len(mul[2]), len(x) - 16000)
        np.testing.assert_array_equal(mul[2], x[:len(mul[2])])
        # Loudspeaker reports: as many as the model's, none but those.
        reports = [b for k, b in frames if k == "report"]
        model = detector_model(x[:, 9])
        self.assertGreater(len(model), 3)
        self.assertEqual(len(reports), len(model))
        self.assertTrue(all(r == REPORT_231 for r in reports))
        # In time: never before the window was fed, at most a second after.
        for fed, seen in self.progress:
            self.assertLessEqual(seen, sum(e <= fed - HEAD_FRAMES for e in model))
            self.assertGreaterEqual(seen, sum(e <= fed - HEAD_FRAMES - 16000 for e in model))
        self.assertEqual([k for k, _ in frames if k != "report"], [])


def main():
    if not os.path.exists(ARRAYFRONT):
        print("arrayfront not built")
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
