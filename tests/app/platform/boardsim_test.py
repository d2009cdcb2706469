"""Run directories, the serial splitter and the runner of the board simulator."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/boardsim"))
import boardsim  # noqa: E402

BUILD = os.environ.get("YSP_BUILD_DIR", "")
CONF_TOOL = os.path.join(BUILD, "app", "alsa_conf_tool")


class RunDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "run")

    def tearDown(self):
        self.tmp.cleanup()

    def test_board_files(self):
        rd = boardsim.RunDir(self.path, CONF_TOOL, fw_version="2.0.1\n", algo_version=None)
        r = rd.root
        with open(r + boardsim.FW_VERSION) as f:
            self.assertEqual(f.read(), "2.0.1\n")
        self.assertFalse(os.path.exists(r + boardsim.ALGO_VERSION))
        with open(r + boardsim.SOUND_CARDS) as f:
            self.assertEqual(f.read(), boardsim.DEFAULT_CARDS)
        self.assertEqual(os.path.getsize(r + boardsim.DROP_CACHES), 0)
        for d in (os.path.dirname(boardsim.PID_FILE), os.path.dirname(boardsim.MIC_GAIN_REG),
                  boardsim.GADGET + "/configs/c.1", boardsim.GADGET + "/functions"):
            self.assertTrue(os.path.isdir(r + d), d)
        self.assertEqual(os.listdir(r + boardsim.UDC_DIR), ["musb-hdrc.1.auto"])
        self.assertTrue(os.access(r + boardsim.UPGRADE_TOOL, os.X_OK))
        self.assertTrue(os.path.isfile(r + boardsim.UPGRADE_CFG))
        self.assertTrue(os.path.getsize(rd.asound_conf) > 0)
        env = rd.env({})
        self.assertTrue(env["PATH"].startswith(rd.bin + ":"))
        self.assertEqual(env["YSP_BOARD_ROOT"], rd.root)

    def test_period_from_capture_section(self):
        self.assertEqual(boardsim.period_bytes({"buf_time": 20, "sample_rate": 16000, "channel": 10}), 6400)
        self.assertEqual(boardsim.period_bytes({"buf_time": "10", "sample_rate": "48000", "channel": "8"}), 7680)

    def test_runner_refuses_unsafe_board_paths(self):
        rd = boardsim.RunDir(self.path, CONF_TOOL)
        with tempfile.TemporaryDirectory() as empty_build:
            with self.assertRaises(RuntimeError):
                boardsim.Runner(rd, ["true"], build_dir=empty_build)
        for root in ("/", self.tmp.name, rd.path, rd.root + "/../.."):
            with self.assertRaises(RuntimeError, msg=root):
                boardsim.Runner(rd, ["true"], build_dir=BUILD, extra_env={"YSP_BOARD_ROOT": root})
        boardsim.Runner(rd, ["true"], build_dir=BUILD)

    def test_runner_feeds_capture_serves_serial_and_stops_by_pid(self):
        rd = boardsim.RunDir(self.path, CONF_TOOL)
        data = bytes((i * 7) & 0xFF for i in range(6400 * 10))
        script = ('echo $$ > "$YSP_BOARD_ROOT%s"; head -c 12800 "$YSP_ALSA_DIR/card0-0.in" > "$YSP_FAKE_STATE/got";'
                  ' printf "\\377\\000\\132\\001\\000\\133\\220\\101\\377" > "$1"; exec sleep 60' % boardsim.PID_FILE)
        runner = boardsim.Runner(rd, ["sh", "-c", script, "sh"], build_dir=BUILD, emulate=False)
        slave = runner.serial_line()
        runner.cmd.append(slave)
        runner.feed(0, 0, data, 6400, 0.02, speed=4.0)
        pid = runner.start()
        deadline = time.monotonic() + 20
        while len(runner.serial()) < 9 and time.monotonic() < deadline:
            time.sleep(0.02)
        frames, rest = boardsim.split_serial(runner.serial())
        self.assertEqual(frames, [("report", b"\xff\x00\x5a\x01\x00\x5b"), ("reply", b"\x90\x41\xff")])
        self.assertEqual(rest, b"")
        self.assertEqual(runner.supervisor_pid(), pid)
        t0 = time.monotonic()
        runner.stop()
        self.assertLess(time.monotonic() - t0, 5)
        self.assertFalse(os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z")
        with open(os.path.join(rd.state, "got"), "rb") as f:
            self.assertEqual(f.read(), data[:12800])

    def test_runner_stop_ends_a_feed_nobody_reads(self):
        # A daemon that refused its configuration never opens capture.
        rd = boardsim.RunDir(self.path, CONF_TOOL)
        script = 'echo $$ > "$YSP_BOARD_ROOT%s"; exec sleep 60' % boardsim.PID_FILE
        runner = boardsim.Runner(rd, ["sh", "-c", script], build_dir=BUILD, emulate=False)
        fed = []
        feeder = runner.feed(0, 0, bytes(6400 * 40), 6400, 0.02, speed=0, on_period=fed.append)
        runner.start()
        self.assertTrue(boardsim.wait_for(lambda: fed, 5))
        time.sleep(0.3)
        self.assertLess(len(fed), 40)
        self.assertTrue(feeder.is_alive())
        runner.stop()
        self.assertFalse(feeder.is_alive(), fed[-1])

    def test_leftovers_outside_the_stopped_groups_are_ended(self):
        # As the daemon is between its forks: a session of its own, no pid
        # file yet.
        rd = boardsim.RunDir(self.path, CONF_TOOL)
        script = 'setsid sleep 60 & echo $! > "$YSP_FAKE_STATE/child"; exec sleep 60'
        runner = boardsim.Runner(rd, ["sh", "-c", script], build_dir=BUILD, emulate=False)
        runner.start()
        self.assertTrue(boardsim.wait_for(lambda: rd.state_text("child").strip(), 5))
        child = int(rd.state_text("child"))
        # Its own session, and past its last exec: while the kernel swaps a
        # process's image its environment reads empty, and it is nobody's.
        self.assertTrue(boardsim.wait_for(lambda: os.getsid(child) == child and child in runner.leftovers(), 5))
        runner.stop()
        self.assertEqual(runner.end_leftovers(), [child])
        self.assertTrue(boardsim.ended(child))
        self.assertEqual(runner.leftovers(), [])


class SplitSerialTest(unittest.TestCase):
    def test_cases(self):
        consist = bytes([0xFF, 0, 1, 0, 0, 1, 0, 0, 0, 1, 3])
        report = bytes([0xFF, 0, 0xE6, 1, 0, 0xE7])
        cases = [
            (report + b"\x90\x50A001\xff", [("report", report), ("reply", b"\x90\x50A001\xff")], b""),
            (consist, [("consist", consist)], b""),
            (b"\x00" + report[:4], [("junk", b"\x00")], report[:4]),
            (b"\x90\x50F0", [], b"\x90\x50F0"),
            # A consistency report whose head reads like a report.
            (bytes([0xFF, 0, 0, 1, 0, 1, 0, 0, 0, 0, 2]) + report,
             [("consist", bytes([0xFF, 0, 0, 1, 0, 1, 0, 0, 0, 0, 2])), ("report", report)], b""),
        ]
        for data, frames, rest in cases:
            self.assertEqual(boardsim.split_serial(data), (frames, rest), data.hex())


if __name__ == "__main__":
    unittest.main()
