"""arrayfront as a process on the simulated board: options, the pid file,
the idle loop's cache drop and the hub threads' names and CPUs."""

import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_rig import DaemonCase, boardsim, main, wait_for  # noqa: E402


class Daemon(DaemonCase):
    def test_without_cfg(self):
        for args in ([], ["-c", ""], ["-d", "0"]):
            r = self.start(args)
            self.assertEqual(r.wait(20), 0, args)
            self.assertIn("cfg not set", self.output(), args)
            self.assertIsNone(self.pid_file(), args)
            self.assertEqual(self.runs(), [], args)

    def test_foreground_worker(self):
        r = self.start(["-c", self.config(), "-d", "0", "-i", "x", "-channel", "4", "-vp", "y"])
        self.assertTrue(wait_for(lambda: "starttime=" in self.output(), 20), self.output())
        out = self.output()
        self.assertIn("MOD NEW OK!!!", out)
        self.assertEqual(self.pid_file(), "0")
        self.assertEqual(self.runs(), [])
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.wait(10), -signal.SIGTERM)

    def test_idle_loop_drops_caches(self):
        self.start(["-c", self.config(sleep_time=1), "-d", "0"])
        path = self.rd.root + boardsim.DROP_CACHES
        self.assertTrue(wait_for(lambda: "starttime=" in self.output(), 20), self.output())
        self.assertTrue(wait_for(lambda: self.text(path).strip() == "2", 3.0))

    def test_recordings_and_log_are_private(self):
        old = os.umask(0o022)
        try:
            self.start(["-c", self.config(), "-d", "0"])
        finally:
            os.umask(old)
        self.assertTrue(wait_for(lambda: "starttime=" in self.output(), 20), self.output())
        mode = lambda p: os.stat(p).st_mode & 0o777  # noqa: E731
        self.assertEqual(mode(self.cache), 0o750)
        names = sorted(os.listdir(self.cache))
        wavs = [n for n in names if n.endswith(".wav")]
        self.assertEqual(len(wavs), 4, names)
        for name in wavs + ["jvoice.log"]:
            self.assertEqual(mode(os.path.join(self.cache, name)), 0o640, name)
        self.assertEqual(mode(self.rd.root + boardsim.PID_FILE), 0o640)

    def test_threads_named_and_pinned(self):
        if os.cpu_count() < 4 or len(os.sched_getaffinity(0)) < 4:
            self.skipTest("fewer than 4 CPUs")
        r = self.start(["-c", self.config(), "-d", "0"])
        self.assertTrue(wait_for(lambda: "starttime=" in self.output(), 20), self.output())

        def pinned():
            found = {}
            for tid in os.listdir("/proc/%d/task" % r.proc.pid):
                base = "/proc/%d/task/%s/" % (r.proc.pid, tid)
                try:
                    with open(base + "comm") as f:
                        name = f.read().strip()
                    with open(base + "status") as f:
                        cpus = re.search(r"Cpus_allowed_list:\s*(\S+)", f.read()).group(1)
                except (OSError, AttributeError):
                    continue
                found[name] = cpus
            return found

        want = {"af-capture": "1", "af-engine": "3", "af-usb": "2", "af-wav": "0"}
        self.assertTrue(wait_for(lambda: all(pinned().get(k) == v for k, v in want.items()), 5.0), pinned())


if __name__ == "__main__":
    main()
