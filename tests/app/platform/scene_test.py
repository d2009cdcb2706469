"""Generated scenes: geometry, references and faults checked with numpy."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/boardsim"))
import runset  # noqa: E402
import scene  # noqa: E402


def gcc_phat_lag(a, b, up=32):
    """Lag in samples by which a leads b, from the phase transform of their
    cross-spectrum, interpolated by zero-padding the spectrum."""
    n = len(a) + len(b)
    cross = np.fft.rfft(a, n) * np.conj(np.fft.rfft(b, n))
    cross /= np.maximum(np.abs(cross), 1e-12)
    cc = np.fft.irfft(cross, n * up)
    half = 16 * up
    cc = np.concatenate([cc[-half:], cc[:half + 1]])
    return -(np.argmax(cc) - half) / up


class SceneTest(unittest.TestCase):
    def test_pair_delays_follow_the_geometry(self):
        for azimuth in (0.0, 60.0, 225.0):
            pcm, truth = scene.make_scene(seed=3, seconds=1.5, azimuth=azimuth)
            x = pcm.astype(np.float64)
            lead = np.array(truth["lead_samples"])
            # Opposite and neighbouring microphones: the longest and shortest baselines.
            for i, j in ((0, 4), (1, 5), (2, 6), (3, 7), (0, 1), (2, 3)):
                got = gcc_phat_lag(x[:, i], x[:, j])
                self.assertAlmostEqual(got, lead[i] - lead[j], delta=0.25,
                                       msg="azimuth %g pair %d-%d" % (azimuth, i, j))

    def test_lead_is_the_geometry(self):
        _, truth = scene.make_scene(seed=1, seconds=0.2, mics=8, radius=0.04, azimuth=90.0)
        pos = np.array(truth["mic_positions"])
        self.assertTrue(np.allclose(np.hypot(pos[:, 0], pos[:, 1]), 0.04))
        # Microphone 2 sits on +y, facing a talker at 90 degrees.
        self.assertAlmostEqual(truth["lead_samples"][2], 0.04 / 340 * 16000, places=9)
        self.assertTrue(truth["mic_cfg"].startswith("mic={m0=[0.040000, 0.000000, 0.000000];"))

    def test_references_zero_outside_their_intervals(self):
        rate = 16000
        pcm, truth = scene.make_scene(seed=5, seconds=2.0, ref_active=[[0.25, 0.75], [1.5, 1.8]])
        refs = pcm[:, 8:10]
        active = np.zeros(len(pcm), bool)
        for a, b in truth["ref_intervals"]:
            active[int(a * rate):int(b * rate)] = True
        self.assertTrue(np.all(refs[~active] == 0))
        self.assertGreater(np.abs(refs[active]).max(), 1000)
        silent, _ = scene.make_scene(seed=5, seconds=0.5)
        self.assertTrue(np.all(silent[:, 8:] == 0))

    def test_echo_is_the_far_end_through_the_loudspeaker_paths(self):
        kw = dict(seed=4, seconds=1.5, ref_active=[[0.2, 0.9]], noise_db=-200.0)
        dry, _ = scene.make_scene(**kw)
        wet, truth = scene.make_scene(echo_db=-12.0, **kw)
        self.assertEqual(truth["echo_db"], -12.0)
        self.assertTrue(np.array_equal(dry[:, 8:], wet[:, 8:]))
        echo = wet[:, :8].astype(float) - dry[:, :8].astype(float)
        # Nothing before the far end, nothing once the tail (0.1 s) is over.
        self.assertTrue(np.all(np.abs(echo[:int(0.2 * 16000)]) <= 1))
        self.assertTrue(np.all(np.abs(echo[int(1.0 * 16000):]) <= 1))
        ref = wet[:, 8].astype(float)
        for m in range(8):
            lag = gcc_phat_lag(echo[:, m], ref)
            self.assertAlmostEqual(lag, -8.0, delta=0.25, msg="microphone %d" % m)

    def test_voice_figures_of_a_known_output(self):
        """Microphone 0 started 0.1 s late, as it stands and with half the
        talker (-6 dB) and a hundredth of the echo (40 dB more reduction)."""
        kw = dict(seed=6, seconds=4.0, ref_active=[[0.0, 2.0]], talk_active=[[2.5, 4.0, 60.0]], noise_db=-200.0)
        pcm, truth = scene.make_scene(echo_db=-12.0, **kw)
        talk, _ = scene.make_scene(**dict(kw, ref_active=[]))
        x, t = pcm[:, 0].astype(float), talk[:, 0].astype(float)
        same = runset.voice_figures(truth, pcm, x[1600:])
        fig = runset.voice_figures(truth, pcm, (0.5 * t + 0.01 * (x - t))[1600:])
        self.assertEqual((same["lag"], fig["lag"]), (-1600, -1600))
        # The talker reaches every microphone alike; the echo's tails differ.
        self.assertAlmostEqual(same["talker_kept_db"], 0.0, delta=0.2)
        self.assertAlmostEqual(same["echo_reduction_db"], 0.0, delta=3.0)
        self.assertAlmostEqual(fig["talker_kept_db"] - same["talker_kept_db"], -6.02, delta=0.05)
        self.assertAlmostEqual(fig["echo_reduction_db"] - same["echo_reduction_db"], 40.0, delta=0.1)
        self.assertEqual(runset.direction_figures(truth, [0, 58, 61, 180, 62])[1], 2.0)
        self.assertEqual(runset.direction_values([("report", bytes([255, 0, v, 1, 0, v + 1])) for v in (0, 230, 60, 0, 231)]),
                         [60, 0])

    def test_same_seed_same_bytes(self):
        kw = dict(seconds=0.5, ref_active=[[0.1, 0.3]], faults=[{"kind": "crackle", "channel": 1}])
        a, _ = scene.make_scene(seed=9, **kw)
        b, _ = scene.make_scene(seed=9, **kw)
        c, _ = scene.make_scene(seed=10, **kw)
        self.assertEqual(a.tobytes(), b.tobytes())
        self.assertNotEqual(a.tobytes(), c.tobytes())

    def test_faults(self):
        clean, _ = scene.make_scene(seed=2, seconds=1.0)
        faults = [
            {"kind": "silent", "channel": 0},
            {"kind": "clip", "channel": 1, "start": 0.5, "length": 0.01},
            {"kind": "crackle", "channel": 2, "count": 10},
            {"kind": "delay", "channel": 3, "samples": 5},
            {"kind": "level", "channel": 4, "db": -6.0},
        ]
        pcm, truth = scene.make_scene(seed=2, seconds=1.0, faults=faults)
        self.assertEqual(truth["faults"], faults)
        self.assertTrue(np.all(pcm[:, 0] == 0))
        self.assertTrue(np.all(pcm[8000:8160, 1] == 32767))
        self.assertLessEqual(np.count_nonzero(pcm[:, 2] != clean[:, 2]), 10)
        self.assertGreater(np.count_nonzero(np.abs(pcm[:, 2]) >= 32767), 0)
        self.assertTrue(np.all(pcm[:5, 3] == 0))
        self.assertTrue(np.array_equal(pcm[5:, 3], clean[:-5, 3]))
        ratio = np.abs(pcm[:, 4].astype(float)).sum() / np.abs(clean[:, 4].astype(float)).sum()
        self.assertAlmostEqual(ratio, 10 ** (-6 / 20), delta=0.01)
        self.assertTrue(np.array_equal(pcm[:, 5:], clean[:, 5:]))

    def test_layout_and_files(self):
        import tempfile, json
        with tempfile.TemporaryDirectory() as d:
            prefix = os.path.join(d, "s")
            rc = scene.main([prefix, "--seconds", "0.1", "--layout", "r0,m0,z,m1", "--mics", "2",
                             "--refs", "1", "--ref-active", "0:0.05"])
            self.assertEqual(rc, 0)
            with open(prefix + ".json") as f:
                truth = json.load(f)
            raw = np.fromfile(prefix + ".raw", "<i2").reshape(-1, 4)
            self.assertEqual(truth["channels"], 4)
            self.assertEqual(raw.shape[0], truth["frames"])
            self.assertTrue(np.all(raw[:, 2] == 0))
            self.assertTrue(np.all(raw[800:, 0] == 0))


if __name__ == "__main__":
    unittest.main()
