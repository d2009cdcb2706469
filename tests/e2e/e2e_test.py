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
sys.path.insert(0, os.path.join(SOURCE, "tools", "oracles"))
import boardsim  # noqa: E402
import mix_oracle  # noqa: E402
import runset  # noqa: E402
from detector_model import detector_model  # noqa: E402

BUILD = os.environ.get("YSP_BUILD_DIR", "")
# Under a sanitizer or an emulator the daemon's threads run several times
# slower than real time: the engine lags the feed and the players lag the
# engine.
SLOW = bool(os.environ.get("YSP_EMULATOR", "").strip()) or boardsim.cmake_option_on(BUILD, "YSP_SANITIZE")
# Scenes whose players are checked are fed at half real time there, so
# that a daemon sharing a busy machine still keeps pace (at full speed a
# busy CI machine under AddressSanitizer lost 29 % of the 48 kHz line-out,
# qemu a fifth of the USB microphone's blocks).
SLOWED_SPEED = 0.5 if SLOW else 1.0
ARRAYFRONT = os.path.join(BUILD, "app", "arrayfront")
TEMPLATE = os.path.join(SOURCE, "app", "run", "mixer")
K = 10
PERIOD_FRAMES = 320
HEAD_FRAMES = 9 * PERIOD_FRAMES  # 200 ms of 20 ms periods: the tenth reaches the mark and is kept
REPORT_231 = bytes([0xFF, 0x00, 0xE7, 0x01, 0x00, 0xE8])


wait_for = boardsim.wait_for


def mixer_model(x):
    """The shipped mixer over captured frames: microphones 0-3, defaults."""
    return mix_oracle.Mixer(mic_channel=[0, 1, 2, 3], mic_scale=[1.0], channel=4).feed(x[:, :4])


def dropped_blocks(played, engine, block=160):
    """How many whole blocks of the engine's output the played samples
    lack: played must be the engine's blocks in order, less those an
    output queue's limit dropped while its player lagged; None when it is
    not."""
    blocks = engine[:len(engine) // block * block].reshape(-1, block)
    j, dropped = 0, 0
    for i in range(len(played) // block):
        chunk = played[i * block:(i + 1) * block]
        while j < len(blocks) and not np.array_equal(blocks[j], chunk):
            j, dropped = j + 1, dropped + 1
        if j == len(blocks):
            return None
        j += 1
    return dropped


def pcm16(b):
    return np.frombuffer(b[:len(b) // 2 * 2], dtype="<i2")


def set_keys(path, **keys):
    """Replaces (or appends) top-level key=value; lines of a configuration."""
    with open(path) as f:
        lines = f.read().splitlines()
    for k, v in keys.items():
        line = "%s=%s;" % (k, v)
        for i, l in enumerate(lines):
            if l.startswith(k + "="):
                lines[i] = line
                break
        else:
            lines.append(line)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def editing(**keys):
    return lambda rs: set_keys(rs.cfg_path, **keys)


def tone(seconds, rate, freq=1000.0, amp=8000, channels=K):
    t = np.arange(int(seconds * rate)) / rate
    x = np.round(amp * np.sin(2 * np.pi * freq * t)).astype(np.int16)
    return np.repeat(x[:, None], channels, axis=1)


def peak_hz(x, rate):
    spec = np.abs(np.fft.rfft(x.astype(float) * np.hanning(len(x))))
    return np.argmax(spec) * rate / len(x)


class E2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e-")
        self.rs = None

    def tearDown(self):
        out = ""
        if self.rs is not None:
            self.rs.stop()
            self.rs.rd.close()
            out = self.rs.output()
        shutil.rmtree(self.tmp, ignore_errors=True)
        # A sanitizer's report from the daemon fails the scenario.
        at = out.find("Sanitizer")
        self.assertEqual(at, -1, out[max(at - 200, 0):at + 3000])

    def run_set(self, seconds=4.0, edit=None, scene_kw=None, template=TEMPLATE, **kw):
        kw["scene_kw"] = dict(dict(ref_active=[(1.0, seconds)]), **(scene_kw or {}))
        self.rs = runset.RunSet(os.path.join(self.tmp, self.id().rsplit(".", 1)[1]), BUILD, template,
                                seconds=seconds, edit=edit, **kw)
        return self.rs

    def fed_all(self, rs, extra=1.0, speed=1.0):
        """Waits for the whole feed (at speed times real time), noting
        (frames fed, reports seen) as it goes."""
        frames = rs.period() // K // 2
        total = len(rs.pcm) // frames
        self.progress = []

        def done():
            n = sum(k == "report" for k, _ in rs.serial())
            self.progress.append((rs.fed * frames, n))
            return rs.fed >= total
        self.assertTrue(wait_for(done, total * 0.02 / speed + 20), rs.output()[-2000:])
        time.sleep(extra)

    def assert_whole_blocks(self, played, engine, block=160):
        """played is the engine's blocks, whole and in order, less under a
        third of them: a player that the machine stalls (other tests, an
        emulator, a sanitizer) sheds its queue's 30 blocks at a time (93 of
        482 natively on two busy cores)."""
        lost = dropped_blocks(played, engine, block)
        self.assertIsNotNone(lost)
        self.assertLess(lost, len(engine) // block // 3)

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
        # The engine's output (recorded whole) is the model's over all fed
        # but the last second at least.
        self.assertEqual((single[0], single[1]), (16000, 1))
        engine = single[2][:, 0]
        self.assertGreaterEqual(len(engine), len(x) - 16000)
        n = min(len(engine), len(want))
        diff = np.abs(engine[:n].astype(int) - want[:n].astype(int))
        self.assertLessEqual(int(diff.max()), 1, "first off at %d" % int(np.argmax(diff > 1)))
        # Line-out and USB play most of it (USB on both channels after 100 ms
        # of silence); a stalled player sheds whole blocks, counted below.
        self.assertGreater(len(lineout), len(x) // 2)
        usb = pcm16(usb_bytes).reshape(-1, 2)
        self.assertTrue((usb[:1600] == 0).all())
        self.assertTrue((usb[1600:, 0] == usb[1600:, 1]).all())
        self.assertGreater(len(usb) - 1600, 16000)
        for played in (lineout, usb[1600:, 0]):
            self.assert_whole_blocks(played, engine)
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


class UsbMicrophone(E2E):
    def test_packing_player_plays_the_first_microphone(self):
        usb = '{snd_name="UAC1_Gadget"; use_get_soundcard=1; use_uac=0; channel=1; sample_rate=16000;}'
        rs = self.run_set(seconds=3.0, edit=editing(use_mul=1, mic2_shift=2.0, usbaudio=usb))
        rs.start(SLOWED_SPEED)
        self.fed_all(rs, speed=SLOWED_SPEED)
        played = pcm16(rs.played(runset.USB_CARD))
        tmp = runset.read_wav(os.path.join(rs.cache, "tmp.wav"))
        self.assertTrue(rs.stop())
        # Eight 32-bit slots a frame: slot k carries k + 1 in its second
        # byte, the sample of channel k (only channel 0 here) in its top half.
        slots = np.frombuffer(played.tobytes(), dtype="<i4").reshape(-1, 8)
        self.assertTrue(((slots & 0xFFFF) == (np.arange(8) + 1) << 8).all())
        self.assertTrue((slots[:, 1:] >> 16 == 0).all())
        got = (slots[:, 0] >> 16).astype(np.int16)
        self.assertTrue((got[:1600] == 0).all())
        x = rs.pcm[HEAD_FRAMES:, 0].astype(np.int64) * 2
        want = np.clip(x, -32768, 32767).astype(np.int16)
        self.assertGreater(len(got) - 1600, 16000)
        self.assert_whole_blocks(got[1600:], want, PERIOD_FRAMES)
        self.assertEqual(tmp[1], 1)
        self.assertGreater(len(tmp[2]), 16000)
        self.assertIsNotNone(dropped_blocks(tmp[2][:, 0], want, PERIOD_FRAMES))


class Host(E2E):
    def replies(self, rs):
        return [b for k, b in rs.serial() if k == "reply"]

    def test_versions_garbage_and_service_mode(self):
        rs = self.run_set(seconds=6.0, fw_version="1.2.3\n", algo_version="A1.0.2\n", upgrade_sleep=1.5,
                          scene_kw=dict(seed=7, ref_active=[(0.2, 6.0)]))
        rs.start()
        self.assertTrue(wait_for(lambda: "MOD NEW OK" in rs.output(), 20))
        time.sleep(0.3)
        rs.send("fw")
        rs.runner.send(b"\x00\x12\x81\x09\x04")  # garbage, then half a command
        time.sleep(0.3)
        rs.runner.send(b"\xE6\x00\x00\xFF")
        self.assertTrue(wait_for(lambda: len(self.replies(rs)) == 2, 5), rs.serial())
        self.assertEqual(self.replies(rs), [b"\x90\x50123\xff", b"\x90\x50A1.0.2\xff"])
        os.unlink(rs.rd.root + boardsim.FW_VERSION)
        os.unlink(rs.rd.root + boardsim.ALGO_VERSION)
        # A frame too long for the collector: dropped with one message.
        rs.runner.send(b"\x81" + bytes([0x11]) * 2000)
        rs.send("fw")
        rs.send("algo")
        self.assertTrue(wait_for(lambda: len(self.replies(rs)) == 4, 5), rs.serial())
        self.assertEqual(self.replies(rs)[2:], [b"\x90\x50F001\xff", b"\x90\x50A001\xff"])
        self.assertEqual(rs.output().count("uart frame too long"), 1)
        # Service mode, while the loudspeaker keeps reporting.
        self.assertTrue(wait_for(lambda: any(k == "report" for k, _ in rs.serial()), 5))
        before = len(rs.runner.serial())
        rs.send("service")
        self.assertTrue(wait_for(lambda: "end:" in rs.rd.state_text("upgrade.log"), 10))
        during = rs.runner.serial()[before:]
        time.sleep(1.0)
        self.assertTrue(rs.stop())
        # Reports queued before the command may precede the reply; none
        # follows it while the tool runs.
        reply = bytes.fromhex("9041ff9051ff")
        self.assertIn(reply, during)
        after = during[during.index(reply) + len(reply):]
        self.assertEqual([k for k, _ in boardsim.split_serial(after)[0]], [])
        g = rs.rd.root + boardsim.GADGET
        with open(g + "/idVendor") as f:
            self.assertEqual(f.read().strip(), "0x18d1")
        with open(g + "/idProduct") as f:
            self.assertEqual(f.read().strip(), "0x2d05")
        for fn in ("ffs.adb", "uac1.gs0", "acm.usb0"):
            self.assertTrue(os.path.isdir(g + "/functions/" + fn), fn)
        for link, fn in (("f0", "uac1.gs0"), ("f1", "acm.usb0"), ("f2", "ffs.adb")):
            self.assertEqual(os.path.basename(os.readlink(g + "/configs/c.1/" + link).rstrip("/")), fn)
        with open(g + "/UDC") as f:
            self.assertEqual(f.read().strip(), "musb-hdrc.1.auto")
        self.assertIn("args: -c " + rs.rd.root + boardsim.UPGRADE_CFG, rs.rd.state_text("upgrade.log"))


class Consistency(E2E):
    REPORT = bytes([0xFF, 0, 0, 1, 0, 1, 0, 0, 0, 0, 2])

    def test_session(self):
        # Every microphone hears the played signal; microphone 3 is silent,
        # microphone 5 clips 21 times.
        rs = self.run_set(seconds=9.5, scene_kw=dict(
            seed=23, ref_active=[(0.0, 9.5)], layout=["r0"] * 8 + ["r0", "r1"],
            faults=[{"kind": "silent", "channel": 2},
                    {"kind": "clip", "channel": 4, "start": 1.5, "length": 21 / 16000.0},
                    {"kind": "clip", "channel": 4, "start": 7.0, "length": 21 / 16000.0}]))
        rs.start()
        at = lambda t: wait_for(lambda: rs.fed * 0.02 >= t, 30)  # noqa: E731
        consists = lambda: [b for k, b in rs.serial() if k == "consist"]  # noqa: E731
        reports = lambda: sum(k == "report" for k, _ in rs.serial())  # noqa: E731
        self.assertTrue(at(1.0))
        rs.send("consist-start")
        n0 = reports()
        self.assertTrue(wait_for(lambda: consists(), 10), rs.output()[-3000:])
        self.assertEqual(consists(), [self.REPORT])
        self.assertTrue(at(3.5))
        rs.send("consist-start")  # refused: the session is still open
        self.assertTrue(at(3.7))
        self.assertEqual(reports(), n0)
        rs.send("consist-stop")
        self.assertTrue(wait_for(lambda: reports() > n0, 3), rs.serial())
        consit = runset.read_wav(os.path.join(rs.cache, "consit.wav"))
        self.assertEqual((consit[0], consit[1], len(consit[2])), (16000, K, 32000))
        # Stopped before its end: no report; the next session starts afresh.
        self.assertTrue(at(5.5))
        rs.send("consist-start")
        self.assertTrue(at(6.0))
        rs.send("consist-stop")
        self.assertTrue(at(6.2))
        rs.send("consist-start")
        self.assertTrue(wait_for(lambda: len(consists()) == 2, 10), rs.output()[-3000:])
        rs.send("consist-stop")
        time.sleep(0.3)
        self.assertTrue(rs.stop())
        self.assertEqual(consists(), [self.REPORT, self.REPORT])
        self.assertEqual(rs.output().count("===============>>>>>>>>>>>>consist start"), 4)


class Restarts(E2E):
    def test_new_worker_records_afresh(self):
        rs = self.run_set(seconds=6.0)
        rs.start()
        self.assertTrue(wait_for(lambda: rs.runs() and "MOD NEW OK" in rs.output(), 20))
        self.assertTrue(wait_for(lambda: rs.fed * 0.02 >= 2.0, 10))
        os.kill(rs.runs()[0][0], 9)
        self.assertTrue(wait_for(lambda: len(rs.runs()) == 2 and rs.output().count("MOD NEW OK") == 2, 20))
        self.fed_all(rs)
        muls = sorted(p for p in rs.recordings() if os.path.basename(p).startswith("mul."))
        singles = sorted(p for p in rs.recordings() if os.path.basename(p).startswith("single."))
        self.assertTrue(rs.stop())
        self.assertEqual(len(muls), 2)
        mul, single = runset.read_wav(muls[-1])[2], runset.read_wav(singles[-1])[2][:, 0]
        self.assertGreater(len(single), 16000)
        want = mixer_model(mul)
        n = min(len(single), len(want))
        self.assertLessEqual(int(np.abs(single[:n].astype(int) - want[:n]).max()), 1)

    def test_disk_full_records_nothing(self):
        rs = self.run_set(seconds=2.0, df_avail=8192)
        rs.start()
        self.fed_all(rs)
        files = rs.recordings()
        self.assertTrue(rs.stop())
        self.assertEqual(len(files), 4)
        for path in files:
            self.assertEqual(os.path.getsize(path), 44, path)

    def test_stalled_feeder(self):
        rs = self.run_set(seconds=5.0)
        x = rs.pcm.tobytes()
        cut = (len(rs.pcm) // 2 // PERIOD_FRAMES) * PERIOD_FRAMES * K * 2
        card, dev = rs.capture_card()
        fd = rs.rd.capture_fifo(card, dev)
        rs.out = open(os.path.join(rs.path, "daemon.log"), "wb")
        rs.runner.start(stdout=rs.out)
        boardsim.feed_fifo(fd, x[:cut], rs.period(), 0.02)
        time.sleep(1.0)
        lo1 = len(rs.played(2))
        time.sleep(2.0)
        boardsim.feed_fifo(fd, x[cut:], rs.period(), 0.02)
        time.sleep(1.0)
        lo2 = len(rs.played(2))
        out = rs.output()
        self.assertTrue(rs.stop())
        self.assertEqual(len(RUNS.findall(out)), 1)
        self.assertNotIn("jform clean", out)
        self.assertGreater(lo2 - lo1, 2 * 16000 * 2)


RUNS = runset.RUN_PROC


class Conversions(E2E):
    def test_output_resampled_to_48k(self):
        lo = '{snd_name="hw:2,0"; channel=1; sample_rate=48000;}'
        rs = self.run_set(seconds=3.0, edit=editing(use_resample=1, resample_rate=48000, lineout=lo))
        rs.start(SLOWED_SPEED, data=tone(3.0, 16000).tobytes())
        self.fed_all(rs, speed=SLOWED_SPEED)
        lineout = pcm16(rs.played(2))
        single = runset.read_wav(self.cache_file(rs, "single."))
        self.assertTrue(rs.stop())
        self.assertEqual(single[0], 16000)
        self.assertGreater(len(single[2]), 16000)
        # Three samples out for each in, less what a lagging player shed;
        # the tone's pitch below pins the rate.
        ratio = len(lineout) / len(single[2][:, 0])
        self.assertLessEqual(ratio, 3.3)
        self.assertGreater(ratio, 3.0 * 2 / 3)
        self.assertAlmostEqual(peak_hz(lineout[4800:], 48000), 1000.0, delta=10)

    def test_input_resampled_from_48k(self):
        rcd = '{snd_name="hw:1,0"; channel=10; sample_rate=48000; buf_time=20;}'
        rs = self.run_set(seconds=3.0, edit=editing(use_in_resample=1, rcd=rcd))
        rs.start()
        self.fed_all(rs)
        # The head is counted in 16 kHz bytes: three 48 kHz periods go.
        fed_after_head = len(rs.pcm) - 3 * 960
        if SLOW:
            # Slowed several times, the daemon is still resampling what was
            # fed when the feed ends; what it lost would never arrive.
            wait_for(lambda: len(runset.read_wav(self.cache_file(rs, "mul."))[2]) >= 0.95 * fed_after_head / 3,
                     20)
        lineout = pcm16(rs.played(2))
        mul = runset.read_wav(self.cache_file(rs, "mul."))
        self.assertTrue(rs.stop())
        self.assertEqual((mul[0], mul[1]), (16000, K))
        self.assertAlmostEqual(len(mul[2]) / (fed_after_head / 3), 1.0, delta=0.05)
        want = mixer_model(mul[2])
        single = runset.read_wav(self.cache_file(rs, "single."))[2][:, 0]
        n = min(len(single), len(want))
        self.assertGreater(n, 16000)
        self.assertLessEqual(int(np.abs(single[:n].astype(int) - want[:n]).max()), 1)
        self.assertIsNotNone(dropped_blocks(lineout, single))

    def test_echo_shift_doubles_with_saturation(self):
        rs = self.run_set(seconds=3.0, edit=editing(echo_shift=2.0))
        rs.start()
        self.fed_all(rs)
        lineout = pcm16(rs.played(2))
        single = runset.read_wav(self.cache_file(rs, "single."))[2][:, 0]
        self.assertTrue(rs.stop())
        want = mixer_model(rs.pcm[HEAD_FRAMES:])
        want = np.clip(np.trunc(want.astype(np.float32) * np.float32(2.0)), -32768, 32767).astype(np.int16)
        n = min(len(single), len(want))
        self.assertGreater(n, 16000)
        self.assertLessEqual(int(np.abs(single[:n].astype(int) - want[:n]).max()), 2)
        self.assertGreater(len(lineout), 16000)
        self.assertIsNotNone(dropped_blocks(lineout, single))


def main():
    if not os.path.exists(ARRAYFRONT):
        print("arrayfront not built")
        sys.exit(77)
    unittest.main()


if __name__ == "__main__":
    main()
