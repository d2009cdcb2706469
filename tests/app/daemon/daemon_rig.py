"""A run directory and a started arrayfront for the process tests."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/boardsim"))
import boardsim  # noqa: E402

BUILD = os.environ.get("YSP_BUILD_DIR", "")
CONF_TOOL = os.path.join(BUILD, "app", "alsa_conf_tool")
ARRAYFRONT = os.path.join(BUILD, "app", "arrayfront")
RUN_PROC = re.compile(r"run proc\[pid=(\d+),count=(\d+)\]\.")


wait_for = boardsim.wait_for
ended = boardsim.ended


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return out


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.rd = boardsim.RunDir(os.path.join(self.tmp.name, "run"), CONF_TOOL)
        self.rd.capture_fifo(0, 0)
        self.cache = os.path.join(self.rd.path, "cache")
        self.runner = None
        self.out = None

    def tearDown(self):
        if self.runner is not None:
            self.runner.stop()
        if self.out is not None:
            self.out.close()
        self.rd.close()
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.rd.path, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def config(self, **over):
        mix = self.write("mix.cfg", "mic_scale=[2,1]; wins=640;\n")
        adapter = self.write("adapter.cfg", 'cfg_fn="%s"; use_mix_speech=1; use_manual=1; join_channel=8;\n' % mix)
        keys = {
            "audio_type": "2",
            "vboxebf_fn": '"%s"' % adapter,
            "cache_path": '"%s"' % self.cache,
            "use_log": "1",
            "use_log_wav": "1",
            "use_usbaudio": "1",
            "spk_energy_channel": "7",
            "rcd": '{snd_name="hw:0,0"; channel=10; skip_channels=[8, 9]; sample_rate=16000; buf_time=20;}',
            "usbaudio": '{snd_name="hw:1,0"; use_uac=1; channel=2;}',
        }
        keys.update({k: str(v) for k, v in over.items()})
        return self.write("hub.cfg", "".join("%s=%s;\n" % kv for kv in keys.items()))

    def start(self, args, extra_env=None):
        if self.out is not None:
            self.out.close()
        self.runner = boardsim.Runner(self.rd, [ARRAYFRONT] + args, build_dir=BUILD, extra_env=extra_env)
        self.out = open(os.path.join(self.rd.path, "daemon.log"), "wb")
        self.runner.start(stdout=self.out)
        return self.runner

    def output(self):
        with open(os.path.join(self.rd.path, "daemon.log"), errors="replace") as f:
            return f.read()

    def runs(self):
        return [(int(p), int(c)) for p, c in RUN_PROC.findall(self.output())]

    def text(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def pid_file(self):
        try:
            with open(self.rd.root + boardsim.PID_FILE) as f:
                return f.read()
        except FileNotFoundError:
            return None


def main():
    if not os.path.exists(ARRAYFRONT):
        print("arrayfront not built")
        sys.exit(77)
    unittest.main()
