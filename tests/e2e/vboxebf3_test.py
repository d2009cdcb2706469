"""arrayfront running the reference voice engine (audio_type 1) on the
simulated board. On the preset's own scene (`make run`: the far end alone,
then the talker alone, with noise) the output loses the echo and keeps the
talker, and the directions sent are the talker's. On a moving talker (60
degrees for 3 s, 2 s of silence, then 120 degrees for 3 s, references
silent) the engine's directions pass the hub's direction filter, whose
every reading the daemon prints (debug), and leave as 6-byte reports on the
serial line. At start-up and at a talker's onset after silence, quiet or
loud, the beam makes no 50 ms of single.wav louder than twice the
engine's microphones over that stretch and 150 ms each side, and line-out
plays single.wav's blocks."""

import os
import re
import sys
import unittest

import numpy as np

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "boardsim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "oracles"))
import e2e_test  # noqa: E402
import runset  # noqa: E402
import soak_test  # noqa: E402
from dirfilter_model import dirfilter_model  # noqa: E402

TEMPLATE = os.path.join(SOURCE, "app", "run", "vboxebf3")
MOVING = dict(seconds=8.0, seed=23, talk_active=[[0.0, 3.0, 60.0], [5.0, 8.0, 120.0]], ref_active=[],
              noise_db=-70.0, echo_db=None)
# What the preset must do on its scene (measured: 55 dB, -1.9 dB, 0
# degrees).
ECHO_REDUCTION_DB = 20.0
TALKER_KEPT_DB = 3.0
DIRECTION_ERROR = 10.0
READING = re.compile(r"in_theta=(-?\d+) theta =(-?\d+) nspecsum = (-?\d+\.\d{6}) err_cnt=(\d+)\n")
# Under a sanitizer or an emulator the engine falls behind real time and
# blocks are dropped: the filter's record still holds, the scene's timing
# does not.
EMULATED = bool(os.environ.get("YSP_EMULATOR", "").strip())
SLOW = e2e_test.SLOW
# Under qemu the preset's engine runs at about a quarter of real time, under
# AddressSanitizer at about 0.6 of a core: its scenes are fed at a quarter
# and at the slowed speed there, so that on a machine shared with other
# tests what plays is still most of them (a sanitized run at full speed on
# two busy cores kept 1.1 s of 3).
PRESET_SPEED = 0.25 if EMULATED else e2e_test.SLOWED_SPEED


# Scenes without a far end: the talker from the start in a quiet room;
# near-silence, then the talker; the talker back after a short silence,
# quiet.
ONSETS = {
    "start-up": dict(seconds=3.0, talk_active=[[0.0, 3.0, 60.0]], noise_db=-70.0),
    "near-silence, then the talker": dict(seconds=3.0, talk_active=[[1.0, 3.0, 60.0]], noise_db=-60.0),
    "back after a short silence": dict(seconds=4.0, talk_active=[[0.0, 2.0, 60.0], [2.5, 4.0, 60.0]],
                                       noise_db=-70.0, level_db=-40.0),
}
WINDOW_S = 0.05
AROUND_S = 0.15
# Near-silence: quantisation steps of the output alone pass nothing.
PEAK_FLOOR = 16


def hub_setting(cfg, key, default):
    return type(default)(cfg.get(key, default))


class Directions(e2e_test.E2E):
    def test_preset_scene_loses_the_echo_and_keeps_the_talker(self):
        self.rs = rs = runset.RunSet(os.path.join(self.tmp, "voice"), e2e_test.BUILD, TEMPLATE)
        self.assertEqual(runset.spans_without(rs.truth["ref_intervals"], [t[:2] for t in rs.truth["talk_active"]]),
                         [[0.5, 4.5]])
        rs.start(speed=PRESET_SPEED)
        self.fed_all(rs, speed=PRESET_SPEED)
        frames = rs.serial()
        self.assertTrue(rs.stop())
        out = np.frombuffer(rs.played(2), dtype="<i2")
        self.assertGreater(len(out), len(rs.pcm) // 2, rs.output()[-2000:])
        if SLOW:
            return
        fig = runset.voice_figures(rs.truth, rs.pcm, out)
        print("vboxebf3 on its scene: %s" % fig)
        self.assertGreater(fig["echo_reduction_db"], ECHO_REDUCTION_DB, fig)
        self.assertLess(abs(fig["talker_kept_db"]), TALKER_KEPT_DB, fig)
        values = runset.direction_values(frames)
        true, median = runset.direction_figures(rs.truth, values)
        self.assertGreater(len(values), 20, values)
        self.assertLessEqual(median, DIRECTION_ERROR, values)

    def test_directions_follow_the_filter_model_to_the_host(self):
        self.rs = rs = runset.RunSet(os.path.join(self.tmp, "vboxebf3"), e2e_test.BUILD, TEMPLATE, scene_kw=MOVING)
        self.assertEqual(rs.truth["talk_active"], [[0.0, 3.0, 60.0], [5.0, 8.0, 120.0]])
        self.assertEqual(rs.truth["ref_intervals"], [])
        rs.start()
        self.fed_all(rs)
        worker = rs.runs()[0][0]
        print("vboxebf3: worker CPU %.4f s per s of audio"
              % (soak_test.cpu_seconds(worker) / (len(rs.pcm) / rs.truth["rate"])))
        # A slowed daemon may still be working through its backlog: the line
        # and the log are read until they hold as many readings.
        got = {}

        def agreed():
            got["frames"], got["out"] = rs.serial(), rs.output()
            return len(got["frames"]) == len(READING.findall(got["out"]))
        e2e_test.wait_for(agreed, 20)
        frames, out = got["frames"], got["out"]
        self.assertTrue(rs.stop())

        readings = [(int(a), int(v), float(s), int(e)) for a, v, s, e in READING.findall(out)]
        self.assertGreater(len(readings), 20, out[-2000:])
        cfg = rs.cfg
        min_ns = hub_setting(cfg, "min_nspecsum", 0.84)
        sil_ns = hub_setting(cfg, "sil_specsum", 0.5)
        params = [1, hub_setting(cfg, "count", 5), hub_setting(cfg, "min_theta", 30),
                  hub_setting(cfg, "max_theta", 150), hub_setting(cfg, "right_delay_time", 3072) // 128,
                  min_ns, sil_ns, 1, 0, 0, 90.0, 90.0]
        self.assertEqual(params[4], 3)
        model = dirfilter_model([params, [r[0] for r in readings], [r[2] for r in readings]])
        for i, (r, m) in enumerate(zip(readings, model)):
            if (r[1], r[3]) != (m[0], m[3]):
                # A printed score is rounded to six decimals: at a threshold
                # the model may read the other side of it.
                near = [name for name, t in (("sil_specsum", sil_ns), ("min_nspecsum", min_ns))
                        if abs(r[2] - np.float32(t)) <= 1e-6]
                self.fail("reading %d %s: printed V=%d err_cnt=%d, model V=%d err_cnt=%d%s"
                          % (i, r[:3], r[1], r[3], m[0], m[3],
                             " (score within 1e-6 of %s)" % " and ".join(near) if near else ""))

        # The host gets exactly the printed values, in order.
        self.assertEqual([k for k, _ in frames], ["report"] * len(frames), frames)
        self.assertEqual([b for _, b in frames],
                         [bytes([0xFF, 0, v % 256, 1, 0, (v + 1) % 256]) for _, v, _, _ in readings])

        # The engine: nothing before the first acceptance, then the talker,
        # the hold running out in the silence, the talker's new place.
        values = [r[1] for r in readings]
        first = next(i for i, m in enumerate(model) if m[1] == 0)
        self.assertEqual(values[:first + 1], [0] * (first + 1))
        if SLOW:
            return
        silent = [i for i, r in enumerate(readings) if r[2] <= 0]
        self.assertGreater(len(silent), 10, readings)
        # The silence: the longest run of readings without a direction.
        runs, start = [], silent[0]
        for a, b in zip(silent, silent[1:] + [None]):
            if b != a + 1:
                runs.append((start, a + 1))
                start = b
        s0, s1 = max(runs, key=lambda r: r[1] - r[0])
        talk1 = values[first + 1:s0]
        talk2 = values[s1:]
        self.assertGreater(sum(abs(v - 60) <= 10 for v in talk1), len(talk1) / 2, talk1)
        hold = params[4]
        self.assertEqual(values[s0 + hold - 1:s1], [230] * (s1 - s0 - hold + 1), values[s0:s1])
        # Settled: past the first half every direction sent is the new one
        # (230, no direction, comes in the talker's pauses).
        settled = [v for v in talk2[len(talk2) // 2:] if v != 230]
        self.assertGreater(len(settled), len(talk2) // 4, talk2)
        self.assertTrue(all(abs(v - 120) <= 10 for v in settled), talk2)


def loudest_window(out, mics, rate):
    """(ratio, start in s, output peak, microphones' peak) of the 50 ms
    window of out whose peak is largest against twice the microphones'
    peak from 150 ms before it to 150 ms after it (plus the floor)."""
    w, a = int(WINDOW_S * rate), int(AROUND_S * rate)
    mic = np.max(np.abs(mics.astype(np.float64)), axis=1)
    out = np.abs(out.astype(np.float64))
    worst = (0.0, 0.0, 0.0, 0.0)
    for s in range(0, min(len(out), len(mic)) - w + 1, w):
        o = out[s:s + w].max()
        p = mic[max(0, s - a):s + w + a].max()
        r = o / (2 * p + PEAK_FLOOR)
        if r > worst[0]:
            worst = (r, s / rate, o, p)
    return worst


class Onsets(e2e_test.E2E):
    def check_no_burst(self, name):
        kw = ONSETS[name]
        scene = dict(seed=23, ref_active=[], echo_db=None, **kw)
        self.rs = rs = runset.RunSet(os.path.join(self.tmp, "onset"), e2e_test.BUILD, TEMPLATE, scene_kw=scene)
        rs.start(speed=PRESET_SPEED)
        self.fed_all(rs, speed=PRESET_SPEED)
        self.assertTrue(rs.stop())
        rate, _, inputs = runset.read_wav(self.cache_file(rs, "mul."))
        # The engine's microphones: the adapter drops channels 0 and 1.
        mics = inputs[:, 2:6]
        _, _, voice = runset.read_wav(self.cache_file(rs, "single."))
        lineout = np.frombuffer(rs.played(2), dtype="<i2")
        self.assertGreater(len(voice), len(rs.pcm) // 2, rs.output()[-2000:])
        self.assertGreater(len(lineout), len(rs.pcm) // 2, rs.output()[-2000:])
        # single.wav is sample-aligned with mul.wav; line-out is not (a
        # stalled player sheds 300 ms at a time), so it is held to being
        # single.wav's blocks, which puts each of its samples where the
        # engine made it and under the same bound.
        worst = loudest_window(voice[:, 0], mics, rate)
        print("vboxebf3, %s: loudest window %.2f of the bound at %.2f s (%d against microphones %d)" % (name, *worst))
        self.assertLessEqual(worst[0], 1.0, (name, worst))
        self.assert_whole_blocks(lineout, voice[:, 0])
        # The talker is kept: the output is not silenced to pass.
        n = min(len(voice), len(mics))
        talk = np.zeros(n, bool)
        for a, b, _ in kw["talk_active"]:
            talk[int((a + 0.5) * rate):int(b * rate)] = True
        kept = 10 * np.log10(np.mean(np.square(voice[:n][talk, 0].astype(np.float64)))
                             / np.mean(np.square(mics[:n][talk].astype(np.float64))))
        print("vboxebf3, %s: talker %.1f dB" % (name, kept))
        self.assertGreater(kept, -6.0, name)

    def test_start_up(self):
        self.check_no_burst("start-up")

    def test_near_silence_then_the_talker(self):
        self.check_no_burst("near-silence, then the talker")

    def test_back_after_a_short_silence(self):
        self.check_no_burst("back after a short silence")


if __name__ == "__main__":
    e2e_test.main()
