"""`make run` (tools/boardsim/runset.py) when the run goes wrong: a
configuration the daemon refuses, a signal mid-run, an output too short to
score. It must stop, say why, leave none of its processes behind, and
exit non-zero."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "boardsim"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardsim  # noqa: E402
import e2e_test  # noqa: E402
import runset  # noqa: E402
import scene  # noqa: E402

RUNSET = os.path.join(SOURCE, "tools", "boardsim", "runset.py")
PRESET = os.path.join(SOURCE, "app", "run", "vboxebf3")
SLOW = e2e_test.SLOW
# From the start to the exit of a refused run: the scene, then a failed
# start about each second until the run gives up.
REFUSED_WITHIN = 40.0 if SLOW else 15.0
# From a signal to the exit.
STOPPED_WITHIN = 10.0
# A status line once line-out has begun.
PLAYING = re.compile(r"\| line-out +(?!0\.0 )\d+\.\d s \|")


def processes_naming(path):
    """Live processes whose command line names path: the daemon's names
    its configuration in the run directory."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                if path.encode() in f.read():
                    found.append(int(d))
        except OSError:
            pass
    return [p for p in found if not boardsim.ended(p)]


class Runset(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="runset-")
        self.run_dir = os.path.join(self.tmp, "run")
        self.proc = None

    def tearDown(self):
        # What a failing case left running, so the others start clean.
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in processes_naming(self.run_dir):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, template):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", RUNSET, "--build", e2e_test.BUILD, "--template", template, "--out", self.run_dir],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, start_new_session=True,
            env=dict(os.environ, SPEED="1", HOLD=""))
        return self.proc

    def read_until(self, pattern, timeout):
        """runset's output until a line matches pattern (None at its end or
        the deadline)."""
        text = ""
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 4096).decode(errors="replace")
                if not chunk:
                    break
                text += chunk
                if pattern.search(text):
                    return text
        self.fail("no %r within %g s:\n%s" % (pattern.pattern, timeout, text))

    def test_refused_configuration_stops_and_says_why(self):
        template = os.path.join(self.tmp, "preset")
        shutil.copytree(PRESET, template)
        open(os.path.join(template, "engine.cfg"), "w").close()
        began = time.monotonic()
        proc = self.start(template)
        try:
            out, err = proc.communicate(timeout=REFUSED_WITHIN)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            self.fail("still running after %g s:\n%s" % (REFUSED_WITHIN, proc.communicate()[0][-1000:]))
        took = time.monotonic() - began
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertEqual(err, "")
        self.assertEqual(processes_naming(self.run_dir), [])
        # The daemon's own reasons, from its first failed start.
        self.assertIn("the daemon will not run", out)
        why = out[out.index("will not run"):]
        self.assertRegex(why, r"\n  \S+:\d+:refused L=4 N=0 channel=1\n")
        self.assertRegex(why, r"\n  \S+:\d+:mod new failed\.\n")
        restarts = [int(n) for n in re.findall(r"\| restarts (\d+)\n", out)]
        self.assertLessEqual(max(restarts), runset.FAILED_STARTS, out)
        self.assertIn("supervisor and workers ended: yes", out)
        print("refused run: %.1f s, %d status lines" % (took, len(restarts)))

    def test_supervisor_killed_mid_run_stops_the_run(self):
        proc = self.start(PRESET)
        head = self.read_until(PLAYING, 60.0 if SLOW else 20.0)
        with open(os.path.join(self.run_dir, "root") + boardsim.board_paths()["PID_FILE"]) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        try:
            out, err = proc.communicate(timeout=STOPPED_WITHIN)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            self.fail("still running %g s after:\n%s" % (STOPPED_WITHIN, proc.communicate()[0][-1000:]))
        out = head + out
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertEqual(err, "")
        self.assertIn("the daemon's supervisor ended", out)
        self.assertEqual(processes_naming(self.run_dir), [])

    def test_signal_mid_run_ends_everything(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.run_dir):
                    shutil.rmtree(self.run_dir)
                proc = self.start(PRESET)
                head = self.read_until(PLAYING, 60.0 if SLOW else 20.0)
                self.assertNotEqual(processes_naming(self.run_dir), [])
                proc.send_signal(sig)
                began = time.monotonic()
                try:
                    out, err = proc.communicate(timeout=STOPPED_WITHIN)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    self.fail("still running %g s after %s:\n%s" % (STOPPED_WITHIN, sig.name,
                                                                   proc.communicate()[0][-1000:]))
                out = head + out
                self.assertEqual(proc.returncode, 128 + sig, out + err)
                self.assertEqual(err, "")
                self.assertIn("stopped by %s" % sig.name, out)
                self.assertIn("supervisor and workers ended: yes", out)
                self.assertEqual(processes_naming(self.run_dir), [])
                print("%s: ended %.2f s after" % (sig.name, time.monotonic() - began))


class Scoring(unittest.TestCase):
    """The scorer on what a stopped run may leave: no line-out, or little."""

    @classmethod
    def setUpClass(cls):
        cls.pcm, cls.truth = scene.make_scene(seed=5, seconds=2.0, ref_active=[[0.2, 1.0]], echo_db=-12.0,
                                              talk_active=[[1.0, 2.0, 60.0]])
        cls.rate = cls.truth["rate"]
        cls.mic = cls.pcm[:, 0].astype(np.float64)

    def test_empty_output_has_nothing_to_score(self):
        fig = runset.voice_figures(self.truth, self.pcm, np.zeros(0, np.int16))
        self.assertEqual(fig, {"echo_reduction_db": None, "talker_kept_db": None, "lag": None})

    def test_lag_of_short_and_long_outputs(self):
        for seconds in (0.1, 2.0):
            for shift in (-5, 7):
                with self.subTest(seconds=seconds, shift=shift):
                    n = int(seconds * self.rate)
                    # out[i + shift] is mic[i]
                    out = np.roll(self.mic, shift)[:n]
                    self.assertEqual(runset.output_lag(out, self.mic[:n], self.rate), shift)

    def test_short_output_scores_only_what_it_covers(self):
        # 0.1 s of line-out reaches neither stretch the figures look at.
        out = self.pcm[:int(0.1 * self.rate), 0]
        fig = runset.voice_figures(self.truth, self.pcm, out)
        self.assertEqual(fig["lag"], 0)
        self.assertIsNone(fig["echo_reduction_db"])
        self.assertIsNone(fig["talker_kept_db"])


if __name__ == "__main__":
    e2e_test.main()
