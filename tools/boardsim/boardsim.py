#!/usr/bin/python3
"""The board without the board: run directories for the daemon and a runner
that plays the host around it.

A run directory holds:
  root/      the board's fixed files under YSP_BOARD_ROOT (pid directory,
             version files, proc/asound/cards, drop_caches as a plain file,
             the microphone-gain directory, the USB gadget tree, one UDC,
             the upgrade tool and its configuration)
  bin/       fake df and amixer, first on PATH; also in root/usr/bin, where
             the daemon's shell commands look for them
  state/     what the fakes read and record (df_avail, amixer.log,
             upgrade.log, upgrade_sleep, ...): YSP_FAKE_STATE
  alsa/      YSP_ALSA_DIR: cardC-D.in (a FIFO for capture), cardC-D.out
  asound.conf  the test ALSA configuration (ALSA_CONFIG_PATH)

The runner holds the capture FIFO read-write for the whole run and feeds it
one whole period per write, never leaving part of a period in it; it keeps
the master of a pseudo-terminal whose slave is the device's serial line and
reads it all the time. Processes are ended by recorded pid, never by name.
"""

import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "fakes")
# The board's fixed paths (PID_FILE, DROP_CACHES, SOUND_CARDS, MIC_GAIN_REG,
# GADGET, UDC_DIR, UPGRADE_TOOL, UPGRADE_CFG, FW_VERSION, ALGO_VERSION) come
# from the daemon's own table, printed by the build's board_paths_tool: read
# as boardsim.PID_FILE and so on. The tool is the one beside the ALSA tool a
# RunDir was given, else the one under $YSP_BUILD_DIR (default "build").
_paths = None
_app_dir = None


def board_paths():
    """The board's fixed paths by name, as the device has them."""
    global _paths
    if _paths is None:
        app = _app_dir or os.path.join(os.environ.get("YSP_BUILD_DIR") or "build", "app")
        env = {k: v for k, v in os.environ.items() if k != "YSP_BOARD_ROOT"}
        emulator = os.environ.get("YSP_EMULATOR", "").split()
        out = subprocess.run(emulator + [os.path.join(app, "board_paths_tool")], check=True, env=env,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
        _paths = dict(line.split(" ", 1) for line in out.splitlines())
    return _paths


def __getattr__(name):
    paths = board_paths() if name.isupper() else {}
    if name in paths:
        return paths[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


# Two cards as the board lists them: the capture card and the USB gadget.
DEFAULT_CARDS = (
    " 0 [audiocodec     ]: audiocodec - audiocodec\n"
    "                      audiocodec\n"
    " 1 [UAC1Gadget     ]: UAC1_Gadget - UAC1_Gadget\n"
    "                      UAC1_Gadget 0\n"
)


def period_bytes(rcd):
    """Bytes of one capture read, from the capture section's values."""
    return int(rcd["buf_time"]) * int(rcd["sample_rate"]) * int(rcd["channel"]) * 2 // 1000


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def build_root(root, cards=DEFAULT_CARDS, fw_version="1.0.2\n", algo_version="A1.3\n",
               udc="musb-hdrc.1.auto"):
    """The board's files under root. A version of None leaves its file out."""
    p = board_paths()
    os.makedirs(root + os.path.dirname(p["PID_FILE"]), exist_ok=True)
    if fw_version is not None:
        _write(root + p["FW_VERSION"], fw_version)
    if algo_version is not None:
        _write(root + p["ALGO_VERSION"], algo_version)
    _write(root + p["SOUND_CARDS"], cards)
    _write(root + p["DROP_CACHES"], "")
    os.makedirs(root + os.path.dirname(p["MIC_GAIN_REG"]), exist_ok=True)
    for d in ("configs/c.1", "functions"):
        os.makedirs(root + p["GADGET"] + "/" + d, exist_ok=True)
    _write(root + p["GADGET"] + "/UDC", "")
    os.makedirs(root + p["UDC_DIR"], exist_ok=True)
    if udc:
        _write(root + p["UDC_DIR"] + udc, "")
    _write(root + p["UPGRADE_CFG"], "# serial upgrade settings\n")
    os.makedirs(root + os.path.dirname(p["UPGRADE_TOOL"]), exist_ok=True)
    shutil.copy(os.path.join(FAKES, "upgrade"), root + p["UPGRADE_TOOL"])


class RunDir:
    """One scenario's directory: board root, fakes, ALSA files."""

    def __init__(self, path, alsa_conf_tool, df_avail=1048576, upgrade_sleep=0, **root_kw):
        global _app_dir
        if _app_dir is None:
            _app_dir = os.path.dirname(os.path.abspath(alsa_conf_tool))
        self.path = os.path.abspath(path)
        self.root = os.path.join(self.path, "root")
        self.bin = os.path.join(self.path, "bin")
        self.state = os.path.join(self.path, "state")
        self.alsa = os.path.join(self.path, "alsa")
        self.asound_conf = os.path.join(self.path, "asound.conf")
        for d in (self.bin, self.state, self.alsa):
            os.makedirs(d, exist_ok=True)
        build_root(self.root, **root_kw)
        tools = os.path.join(self.root, "usr", "bin")
        os.makedirs(tools, exist_ok=True)
        for tool in ("df", "amixer"):
            for where in (self.bin, tools):
                shutil.copy(os.path.join(FAKES, tool), os.path.join(where, tool))
        self.set_state("df_avail", df_avail)
        self.set_state("upgrade_sleep", upgrade_sleep)
        emulator = os.environ.get("YSP_EMULATOR", "").split()
        subprocess.run(emulator + [alsa_conf_tool, self.asound_conf], check=True)
        self._fifos = []

    def set_state(self, name, value):
        _write(os.path.join(self.state, name), "%s\n" % value)

    def state_text(self, name):
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def env(self, base=None):
        e = dict(os.environ if base is None else base)
        e.update({
            "PATH": self.bin + ":" + e.get("PATH", "/usr/bin:/bin"),
            "YSP_BOARD_ROOT": self.root,
            "YSP_FAKE_STATE": self.state,
            "YSP_ALSA_DIR": self.alsa,
            "ALSA_CONFIG_PATH": self.asound_conf,
        })
        return e

    def capture_fifo(self, card, device):
        """cardC-D.in as a FIFO, held open read-write until close()."""
        path = os.path.join(self.alsa, "card%d-%d.in" % (card, device))
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path, 0o600)
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        self._fifos.append(fd)
        return fd

    def played(self, card, device):
        try:
            with open(os.path.join(self.alsa, "card%d-%d.out" % (card, device)), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def drain(self):
        """Empties the capture FIFOs (once their reader is gone, so that a
        write blocked on them returns)."""
        for fd in self._fifos:
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 1 << 16)

    def close(self):
        for fd in self._fifos:
            os.close(fd)
        self._fifos = []


def feed_fifo(fd, data, period, period_s, speed=1.0, stop=None, on_period=None):
    """Writes data one whole period per write(2), only once the FIFO has
    room for all of it, at speed times real time (0: as fast as read).
    on_period(n) is called after the n-th period (from 1) went in."""
    capacity = fcntl.fcntl(fd, 1032)  # F_GETPIPE_SZ
    if period <= 0 or period > capacity:
        raise ValueError("period of %d bytes does not fit a FIFO of %d" % (period, capacity))
    buf = bytearray(4)
    start = time.monotonic()
    for n, off in enumerate(range(0, len(data) - period + 1, period)):
        if stop is not None and stop.is_set():
            return
        if speed > 0:
            wait = start + n * period_s / speed - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        while True:
            fcntl.ioctl(fd, termios.FIONREAD, buf)
            if capacity - int.from_bytes(buf, sys.byteorder) >= period:
                break
            # A daemon that stopped reading must not hold the feed for ever.
            if stop is not None and stop.is_set():
                return
            time.sleep(0.001)
        if os.write(fd, data[off:off + period]) != period:
            raise OSError("short write to the capture FIFO")
        if on_period is not None:
            on_period(n + 1)


def split_serial(data):
    """Device-to-host bytes as (kind, bytes) frames: "report" (FF 00 V 01 00
    V+1), "reply" (90 ... FF), "consist" (FF, nine 0/1 bytes, their sum) and
    "junk" (anything else); plus the unfinished tail."""
    frames = []
    i, n = 0, len(data)
    while i < n:
        b = data[i]
        if b == 0x90:
            end = data.find(b"\xff", i)
            if end < 0:
                break
            frames.append(("reply", data[i:end + 1]))
            i = end + 1
            continue
        if b == 0xFF:
            if n - i < 6:
                break
            r = data[i:i + 6]
            is_report = r[1] == 0 and r[3] == 1 and r[4] == 0 and r[5] == (r[2] + 1) % 256
            c = data[i:i + 11]
            is_consist = len(c) == 11 and all(x in (0, 1) for x in c[1:10]) and c[10] == sum(c[1:10]) % 256
            # Reports are held back during a test, so a consistency report
            # wins when it is whole and no frame would start after a report.
            if is_consist and not (is_report and n - i > 6 and data[i + 6] in (0xFF, 0x90)):
                frames.append(("consist", c))
                i += 11
                continue
            if is_report:
                frames.append(("report", r))
                i += 6
                continue
            if n - i < 11 and all(x in (0, 1) for x in data[i + 1:i + 10]):
                break
        frames.append(("junk", data[i:i + 1]))
        i += 1
    return frames, data[i:]


def wait_for(pred, timeout, step=0.05):
    """pred's first true value within timeout seconds, else its last."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def ended(pid):
    """Gone, or a zombie nobody reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def cmake_option_on(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return any(line.strip() in ("%s:BOOL=ON" % name, "%s:BOOL=1" % name) for line in f)
    except FileNotFoundError:
        return False


class Runner:
    """Starts a command (the daemon) in a run directory, feeds its capture,
    plays the host on its serial line, and ends it by recorded pid.

    Refuses to start unless the board paths are safe: YSP_BOARD_ROOT inside
    the run directory and a build whose CMake cache has YSP_BOARD_ROOT_ENV
    on, or namespace mode (literal paths, private mounts)."""

    def __init__(self, rundir, cmd, build_dir=None, namespace=False, env=None, extra_env=None,
                 emulate=True):
        """cmd is one of our programs, run under YSP_EMULATOR in a cross
        build; emulate=False for a host tool."""
        self.rundir = rundir
        self.cmd = (os.environ.get("YSP_EMULATOR", "").split() if emulate else []) + list(cmd)
        self.namespace = namespace
        self.env = rundir.env(env)
        self.env.update(extra_env or {})
        if namespace:
            self.env.pop("YSP_BOARD_ROOT", None)
            self.cmd = ["unshare", "-m", "--propagation", "private", "bash",
                        os.path.join(HERE, "nsrun.sh"), rundir.path, "--"] + self.cmd
        else:
            root = os.path.realpath(self.env.get("YSP_BOARD_ROOT", "/"))
            if not root.startswith(os.path.realpath(rundir.path) + os.sep):
                raise RuntimeError("YSP_BOARD_ROOT is not inside the run directory")
            if not build_dir or not cmake_option_on(build_dir, "YSP_BOARD_ROOT_ENV"):
                raise RuntimeError("the build does not put board paths under YSP_BOARD_ROOT")
        self.proc = None
        self._stop = threading.Event()
        self._threads = []
        self._lock = threading.Lock()
        self._serial = bytearray()
        self.master = self.slave = -1
        self.feed_error = None

    def serial_line(self):
        """A pseudo-terminal; the slave's path goes in the serial configuration."""
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        t = threading.Thread(target=self._read_serial, daemon=True)
        t.start()
        self._threads.append(t)
        return os.ttyname(self.slave)

    def _read_serial(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    continue
                with self._lock:
                    self._serial += chunk

    def send(self, data):
        os.write(self.master, bytes(data))

    def serial(self):
        with self._lock:
            return bytes(self._serial)

    def feed(self, card, device, data, period, period_s, speed=1.0, on_period=None):
        """Capture from data through a FIFO held open from now on."""
        fd = self.rundir.capture_fifo(card, device)

        def run():
            try:
                feed_fifo(fd, data, period, period_s, speed, self._stop, on_period)
            except OSError as e:
                self.feed_error = e
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self._threads.append(t)
        return t

    def start(self, stdout=None):
        out = stdout if stdout is not None else open(os.path.join(self.rundir.path, "daemon.log"), "wb")
        self.proc = subprocess.Popen(self.cmd, env=self.env, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        return self.proc.pid

    def _ours(self, pid):
        """True when pid runs in this run directory's environment."""
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                return ("YSP_FAKE_STATE=" + self.rundir.state).encode() in f.read().split(b"\0")
        except OSError:
            return False

    def supervisor_pid(self):
        """The pid the daemon wrote to its pid file, or None."""
        try:
            with open(self.rundir.root + board_paths()["PID_FILE"]) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop(self, timeout=5.0):
        """Ends the started process group, and the daemon's own when its pid
        file names a process of this run; returns the exit status."""
        self._stop.set()
        pids = []
        if self.proc is not None:
            pids.append(self.proc.pid)
        sup = None if self.namespace else self.supervisor_pid()
        if sup and sup not in pids and self._ours(sup):
            pids.append(sup)
        for pid in pids:
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        rc = None
        if self.proc is not None:
            try:
                rc = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                rc = self.proc.wait()
        end = time.monotonic() + timeout
        for t in self._threads:
            # A feeder may be blocked in a write nobody will read now.
            while t.is_alive() and time.monotonic() < end:
                self.rundir.drain()
                t.join(0.05)
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1
        self.rundir.close()
        return rc

    def leftovers(self):
        """Processes still running in this run directory's environment."""
        pids = [int(d) for d in os.listdir("/proc") if d.isdigit()]
        return [p for p in pids if p != os.getpid() and self._ours(p) and not ended(p)]

    def end_leftovers(self, timeout=2.0):
        """Kills what stop() could not reach (say a process between the
        daemon's forks, before its pid file named it); returns their pids."""
        left = self.leftovers()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: all(ended(p) for p in left), timeout)
        return left

    def wait(self, timeout=None):
        return self.proc.wait(timeout)


def main(argv):
    import argparse
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("rundir")
    p.add_argument("--alsa-conf-tool", required=True, help="the build's alsa_conf_tool")
    p.add_argument("--print-env", action="store_true", help="print the run's environment as JSON")
    a = p.parse_args(argv)
    rd = RunDir(a.rundir, a.alsa_conf_tool)
    if a.print_env:
        e = rd.env({})
        print(json.dumps({k: e[k] for k in sorted(e)}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
