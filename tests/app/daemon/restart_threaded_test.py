"""The supervisor: a worker replaced when it ends, restarts paced, and no
worker outliving its supervisor."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_rig import DaemonCase, children, ended, main, wait_for  # noqa: E402


class Restart(DaemonCase):
    def test_supervisor_replaces_its_worker(self):
        self.start(["-c", self.config(), "-d", "1"])
        self.assertTrue(wait_for(lambda: "starttime=" in self.output(), 20), self.output())
        sup = int(self.pid_file())
        self.assertNotEqual(sup, 0)
        (w, count), = self.runs()
        self.assertEqual(count, 0)
        self.assertNotEqual(w, sup)
        self.assertFalse(ended(sup))
        time.sleep(2)
        os.kill(w, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(self.runs()) == 2, 1.0), self.output())
        w2, count = self.runs()[1]
        self.assertEqual(count, 1)
        self.assertEqual(int(self.pid_file()), sup)
        self.assertTrue(wait_for(lambda: self.output().count("starttime=") == 2, 20))
        time.sleep(1.2)
        os.kill(w2, signal.SIGSEGV)
        self.assertTrue(wait_for(lambda: len(self.runs()) == 3, 2.0), self.output())
        out = self.output()
        self.assertIn("%d: receive %d signal." % (w2, signal.SIGSEGV), out)
        self.assertIn("not support", out[out.index("%d: receive" % w2):])
        w3, count = self.runs()[2]
        self.assertEqual(count, 2)
        self.assertTrue(wait_for(lambda: self.output().count("starttime=") == 3, 20))
        self.assertIn("MODULE NEW OK!", self.text(os.path.join(self.cache, "jvoice.log.1")))
        self.assertIn("MODULE NEW OK!", self.text(os.path.join(self.cache, "jvoice.log")))
        os.kill(sup, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: ended(w3), 1.0))

    def test_broken_hub_restarts_paced(self):
        self.start(["-c", self.config(audio_type=4), "-d", "1"])
        self.assertTrue(wait_for(lambda: self.runs(), 20), self.output())
        time.sleep(3)
        n = len(self.runs())
        self.assertGreaterEqual(n, 2)
        self.assertLessEqual(n, 4)
        out = self.output()
        self.assertIn("not supported bf type, please check res/cfg.", out)
        self.assertIn("mod new failed.", out)
        self.assertIn("RUN END", out)
        # The next worker may be renaming the log right now.
        logs = self.text(os.path.join(self.cache, "jvoice.log.1")) + self.text(os.path.join(self.cache, "jvoice.log"))
        self.assertIn("audio engine new fiald! type=4", logs)

    def test_worker_of_a_dead_supervisor_ends(self):
        self.start(["-c", self.config(), "-d", "1"], extra_env={"YSP_TEST_PDEATHSIG_DELAY_MS": "1500"})
        self.assertTrue(wait_for(lambda: self.pid_file() not in (None, ""), 20))
        sup = int(self.pid_file())
        workers = wait_for(lambda: children(sup), 5.0)
        self.assertEqual(len(workers), 1)
        os.kill(sup, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: ended(workers[0]), 4.0))
        self.assertEqual(self.runs(), [])
        self.assertNotIn("MOD NEW OK!!!", self.output())


if __name__ == "__main__":
    main()
