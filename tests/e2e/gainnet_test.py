"""The gain-net engines' presets end to end on the simulated board:
app/run/bf3 (the line-out is microphone 0 through the energy gate) and
app/run/bf4 (the engine steered to the talker)."""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_test import E2E, HEAD_FRAMES, SOURCE, main, pcm16  # noqa: E402
import runset  # noqa: E402  (tools/boardsim, put on the path by e2e_test)
from gate_oracle import gate_model  # noqa: E402

SECONDS = 5.0


class GainnetPreset(E2E):
    def run_preset(self, name):
        self.rs = runset.RunSet(os.path.join(self.tmp, name), os.environ.get("YSP_BUILD_DIR", ""),
                                os.path.join(SOURCE, "app", "run", name), seconds=SECONDS,
                                scene_kw=dict(seed=23, ref_active=[(1.0, SECONDS)]))
        rs = self.rs
        rs.start()
        self.fed_all(rs)
        engine = runset.read_wav(self.cache_file(rs, "single."))
        lineout = pcm16(rs.played(2))
        out = rs.output()
        self.assertTrue(rs.stop())
        self.assertNotIn("cannot be created", out)
        self.assertEqual((engine[0], engine[1]), (16000, 1))
        return rs.pcm[HEAD_FRAMES:], engine[2][:, 0], lineout

    def test_bf3_line_out_is_the_gated_first_microphone(self):
        x, engine, lineout = self.run_preset("bf3")
        gn = runset.parse_cfg(os.path.join(self.rs.cfg_dir, "gainnet.cfg"))
        want = gate_model(x[:, 0], float(gn["energy_thr"]), int(gn["energy_thr_count"]),
                          int(gn["energy_thr_time"]))
        # The gate passes input samples or zeros: bit-exact over all the
        # engine wrote, which covers all but the last second fed.
        self.assertGreaterEqual(len(engine), len(x) - 16000)
        self.assertLessEqual(len(engine), len(want))
        np.testing.assert_array_equal(engine, want[:len(engine)])
        # The scene's pauses are long enough to be silenced somewhere.
        self.assertGreater(int(np.sum((engine == 0) & (x[:len(engine), 0] != 0))), 0)
        self.assertGreater(len(lineout), len(x) // 2)
        self.assert_whole_blocks(lineout, want)

    def test_bf4_line_out_follows_the_talker(self):
        x, engine, lineout = self.run_preset("bf4")
        self.assertGreaterEqual(len(engine), len(x) - 16000)
        self.assertLessEqual(len(engine), len(x))
        self.assertGreater(len(lineout), len(x) // 2)
        talk = [(s - HEAD_FRAMES, e - HEAD_FRAMES) for s, e in self.rs.truth["talk_intervals"]]
        talk = [(s, e) for s, e in talk if s >= 0 and e <= len(engine) - 320]
        self.assertGreater(len(talk), 3)
        mic = x[:, 0].astype(np.float64)
        y = engine.astype(np.float64)
        for s, e in talk:
            # Neither silent nor stuck at full scale while the talker
            # speaks; within 20 dB of microphone 0.
            ms_in, ms_out = np.mean(mic[s:e] ** 2), np.mean(y[s:e] ** 2)
            self.assertGreater(ms_out, ms_in / 100, (s, e))
            self.assertLess(ms_out, ms_in * 100, (s, e))
            self.assertLess(np.mean(np.abs(engine[s:e]) >= 32767), 0.01, (s, e))


if __name__ == "__main__":
    main()
