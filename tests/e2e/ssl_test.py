"""arrayfront localising only (audio_type 3) on the simulated board: the
block localiser over the scene's eight-microphone circle, no model needed.
The talker's direction is known from the scene; nothing is played."""

import os
import re
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "boardsim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardsim  # noqa: E402
import e2e_test  # noqa: E402
import runset  # noqa: E402
import scene  # noqa: E402

TEMPLATE = os.path.join(SOURCE, "app", "run", "ssl")
THETA = re.compile(r"ssl===>theta =(-?\d+)\n")
# Under a sanitizer or an emulator the localiser falls behind real time:
# fewer directions come out while the scene plays.
SLOW = e2e_test.SLOW


class Localisation(e2e_test.E2E):
    def test_directions_printed_nothing_played(self):
        seconds = 5.0
        talker = 60.0
        self.rs = rs = runset.RunSet(os.path.join(self.tmp, "ssl"), e2e_test.BUILD, TEMPLATE, seconds=seconds,
                                     scene_kw=dict(seed=17, azimuth=talker, ref_active=[(0.2, seconds)]))
        # The localiser's array is the scene generator's.
        with open(os.path.join(rs.cfg_dir, "locate.cfg")) as f:
            self.assertIn(scene.mic_cfg_text(scene.circular_array(8, 0.04)), f.read())
        self.assertEqual(rs.truth["mic_cfg"], scene.mic_cfg_text(scene.circular_array(8, 0.04)))
        # One direction per half second of what followed the 200 ms head.
        want = 2 if SLOW else int((seconds - 0.2) / 0.5) - 1
        rs.start()
        self.fed_all(rs)
        # A loaded machine's engine may still be working through the feed's
        # last second: wait for it, not for the clock. Blocks it dropped
        # ("jform clean") never give their directions, so a loss still fails.
        boardsim.wait_for(lambda: len(THETA.findall(rs.output())) >= want, 20)
        out = rs.output()
        frames = rs.serial()
        self.assertTrue(rs.stop())

        thetas = [int(t) for t in THETA.findall(out)]
        self.assertGreaterEqual(len(thetas), want, out[-2000:])
        for t in thetas[2:]:
            self.assertLessEqual(abs(t - talker), 10, thetas)
        # No audio callback: the players are never opened.
        for card in (2, runset.USB_CARD):
            self.assertFalse(os.path.exists(os.path.join(rs.rd.alsa, "card%d-0.out" % card)), card)
        # The serial line carries the loudspeaker reports only, as many as
        # the detector's model gives.
        reports = [b for k, b in frames if k == "report"]
        model = e2e_test.detector_model(rs.pcm[e2e_test.HEAD_FRAMES:, 9])
        self.assertGreater(len(model), 0)
        self.assertEqual(len(reports), len(model))
        self.assertTrue(all(r == e2e_test.REPORT_231 for r in reports), reports)
        self.assertEqual([k for k, _ in frames if k != "report"], [])


if __name__ == "__main__":
    e2e_test.main()
