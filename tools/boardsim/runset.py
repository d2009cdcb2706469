#!/usr/bin/python3
"""A whole run of the daemon on the simulated board: a run directory with a
configuration from a template directory (app/run/<name>/), a generated
scene fed to capture at real time, the host on the serial line, and a look
at what came out.

    /usr/bin/python3 runset.py --build build [--template app/run/mixer]
                               [--out build/run/mixer] [--seconds 10]

SPEED=2 feeds twice as fast as real time; HOLD=1 keeps the daemon running
after the feed and reads host commands from the terminal until Ctrl-C.
A daemon that will not run (its worker ended FAILED_STARTS times, or its
supervisor ended) stops the run: what it said, then exit 1. SIGINT,
SIGTERM or SIGHUP (but Ctrl-C once HOLD holds) ends the run early, exit
128 + the signal. Either way everything the run started is ended.

Templates are configuration files with ${RUN} (the run directory) and
${PTY} (the serial line's path) to fill in; consist.cfg becomes the
tester's pack cfg/consist.bin. Two optional files shape the run:
scene.json, the scene's keywords (scene.make_scene, and "seconds") for
this preset; models.txt, one constant gain model a line
("NAME FAMILY WIDTH WIDTH2 BANDS G"), written as the pack cfg/NAME.
"""
import argparse
import errno
import json
import os
import re
import shutil
import signal
import string
import subprocess
import sys
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boardsim  # noqa: E402
import scene  # noqa: E402
from signals import write_wav  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(HERE))
# The run's sound cards: the file plugin writes a capture device's data to
# its .out file as well, so the USB gadget gets a card of its own.
CARDS = (
    " 0 [audiocodec     ]: audiocodec - audiocodec\n"
    "                      audiocodec\n"
    " 1 [dmicarray      ]: dmic_array - dmic_array\n"
    "                      dmic_array\n"
    " 2 [lineout        ]: lineout_codec - lineout_codec\n"
    "                      lineout_codec\n"
    " 3 [UAC1Gadget     ]: UAC1_Gadget - UAC1_Gadget\n"
    "                      UAC1_Gadget 0\n"
)
USB_CARD = 3
SSL_THETA = re.compile(r"ssl===>theta =(-?\d+)")
RUN_PROC = re.compile(r"run proc\[pid=(\d+),count=(\d+)\]\.")
# The daemon's diagnostics are "function:line:" and the message.
DIAGNOSTIC = re.compile(r"^[^\s:]+:\d+:")
# The daemon's worker runs until stopped: one that ends is a failed start,
# which the supervisor retries about once a second. After this many the
# run gives up rather than watch it retry for ever.
FAILED_STARTS = 3
# Signals that end a run (and all it started) early.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# Host commands, as the device recognises them.
COMMANDS = {
    "service": bytes([0x81, 0x01, 0x04, 0xE1, 0x02, 0xFF]),
    "consist-start": bytes([0x81, 0x01, 0x0E, 0x00, 0x00, 0xFF]),
    "consist-stop": bytes([0x81, 0x01, 0x0E, 0x12, 0x01, 0xFF]),
    "fw": bytes([0x81, 0x09, 0x04, 0xE5, 0x00, 0x00, 0xFF]),
    "algo": bytes([0x81, 0x09, 0x04, 0xE6, 0x00, 0x00, 0xFF]),
}


def _invert(b):
    return bytes((~x) & 0xFF for x in b)


def _le32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def pack_bytes(version, items):
    """A resource pack (version >= 1) of (name, bytes) items: header,
    directory with inverted names, then the items; configuration items
    (./cfg and the text kinds) are stored inverted."""
    def inverted(name):
        return name in ("cfg", "./cfg") or name.endswith((".lex", ".lua", ".cfg", ".r", ".fst", ".nlg", ".srt", ".owl"))
    head = _le32(-version) + _le32(len(items))
    start = len(head) + sum(12 + len(n) for n, _ in items)
    body = b""
    for name, data in items:
        nb = name.encode()
        head += _le32(len(nb)) + _invert(nb) + _le32(start + len(body)) + _le32(len(data))
        body += _invert(data) if inverted(name) else data
    return head + body


def read_wav(path):
    """(rate, channels, int16 frames x channels) of a WAV file."""
    with wave.open(path, "rb") as w:
        rate, ch = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return rate, ch, data.reshape(-1, ch)


def fill_templates(src, dst, values):
    """Every file of src, its ${NAME}s filled, into dst; consist.cfg is
    also packed as consist.bin."""
    os.makedirs(dst, exist_ok=True)
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name)) as f:
            text = string.Template(f.read()).substitute(values)
        with open(os.path.join(dst, name), "w") as f:
            f.write(text)
        if name == "consist.cfg":
            with open(os.path.join(dst, "consist.bin"), "wb") as f:
                f.write(pack_bytes(2, [("./cfg", text.encode())]))


def scene_defaults(template):
    """The preset's scene keywords, or none."""
    path = os.path.join(template, "scene.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def write_models(cfg_dir, build):
    """The packs models.txt lists, by the build's model_pack_tool (under the
    build's emulator in a cross build)."""
    path = os.path.join(cfg_dir, "models.txt")
    if not os.path.exists(path):
        return
    tool = os.path.join(build, "app", "model_pack_tool")
    emulator = os.environ.get("YSP_EMULATOR", "").split()
    with open(path) as f:
        for line in f:
            words = line.split("#")[0].split()
            if words:
                subprocess.run(emulator + [tool, os.path.join(cfg_dir, words[0])] + words[1:], check=True)


def parse_cfg(path):
    """key=value; pairs of a flat configuration text, sections as text."""
    with open(path) as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    out = {}
    for m in re.finditer(r"(\w+)\s*=\s*(\{[^}]*\}|[^;]*);", text):
        out[m.group(1)] = m.group(2).strip().strip('"')
    return out


def section(text):
    return {k: v.strip().strip('"') for k, v in re.findall(r"(\w+)\s*=\s*([^;]*);", text)}


class RunSet:
    """One run: directory, configuration, scene, daemon."""

    def __init__(self, path, build, template=os.path.join(SOURCE, "app", "run", "mixer"), seconds=None,
                 scene_kw=None, args=("-d", "1"), df_avail=1048576, upgrade_sleep=0, edit=None, extra_env=None,
                 **root_kw):
        self.path = os.path.abspath(path)
        if os.path.exists(self.path):
            shutil.rmtree(self.path)
        self.build = os.path.abspath(build)
        root_kw.setdefault("cards", CARDS)
        self.rd = boardsim.RunDir(self.path, os.path.join(self.build, "app", "alsa_conf_tool"),
                                  df_avail=df_avail, upgrade_sleep=upgrade_sleep, **root_kw)
        self.cfg_dir = os.path.join(self.path, "cfg")
        self.cache = os.path.join(self.path, "cache")
        self.cfg_path = os.path.join(self.cfg_dir, "arrayfront.cfg")
        self.runner = boardsim.Runner(self.rd, [os.path.join(self.build, "app", "arrayfront"), "-c", self.cfg_path]
                                      + list(args), build_dir=self.build, extra_env=extra_env)
        self.pty = self.runner.serial_line()
        fill_templates(template, self.cfg_dir, {"RUN": self.path, "PTY": self.pty})
        write_models(self.cfg_dir, self.build)
        if edit:
            edit(self)
        self.cfg = parse_cfg(self.cfg_path)
        self.rcd = section(self.cfg["rcd"])
        kw = dict(seconds=10.0, azimuth=60.0, ref_active=[(4.0, 7.0)], rate=int(self.rcd["sample_rate"]))
        kw.update(scene_defaults(template))
        if seconds is not None:
            kw["seconds"] = seconds
        kw.update(scene_kw or {})
        self.pcm, self.truth = scene.write_scene(os.path.join(self.path, "scene"), **kw)
        cons = os.path.join(self.cfg_dir, "consist.cfg")
        if os.path.exists(cons):
            with open(cons) as f:
                playfn = section(f.read()).get("playfn")
            if playfn:
                write_wav(playfn, self.pcm[:, -2] if self.pcm.shape[1] > 8 else self.pcm[:, 0], kw["rate"])
        self.fed = 0
        self.out = None

    # -- the run --
    def period(self):
        return boardsim.period_bytes(self.rcd)

    def capture_card(self):
        m = re.match(r"hw:(\d+),(\d+)", self.rcd["snd_name"])
        return int(m.group(1)), int(m.group(2))

    def start(self, speed=1.0, data=None):
        """Starts feeding (the FIFO first) and the daemon."""
        card, dev = self.capture_card()
        data = self.pcm.tobytes() if data is None else data

        def counted(n):
            self.fed = n
        self.feeder = self.runner.feed(card, dev, data, self.period(), int(self.rcd["buf_time"]) / 1000.0, speed,
                                       counted)
        self.out = open(os.path.join(self.path, "daemon.log"), "wb")
        self.runner.start(stdout=self.out)

    def fed_seconds(self):
        return self.fed * int(self.rcd["buf_time"]) / 1000.0

    def send(self, name):
        self.runner.send(COMMANDS[name])

    def stop(self):
        """Ends the supervisor (by its pid file) and the process group;
        True when every worker ended too."""
        workers = [p for p, _ in self.runs()]
        self.runner.stop()
        if self.out:
            self.out.close()
            self.out = None
        end = time.monotonic() + 5
        while time.monotonic() < end and not all(ended(p) for p in workers):
            time.sleep(0.05)
        return all(ended(p) for p in workers)

    # -- what came out --
    def output(self):
        try:
            with open(os.path.join(self.path, "daemon.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def runs(self):
        return [(int(p), int(c)) for p, c in RUN_PROC.findall(self.output())]

    def failed_starts(self):
        """Workers of the run that ended (each restart means one did)."""
        runs = self.runs()
        return len(runs) - 1 + ended(runs[-1][0]) if runs else 0

    def supervisor_gone(self):
        sup = self.runner.supervisor_pid()
        return sup is not None and ended(sup)

    def refusal(self, most=12):
        """What the first worker that ended said: its diagnostics, else the
        end of its output."""
        lines = self.output().splitlines()
        starts = [i for i, line in enumerate(lines) if RUN_PROC.search(line)] + [len(lines)]
        for (pid, _), a, b in zip(self.runs(), starts, starts[1:]):
            if ended(pid):
                said = lines[a + 1:b]
                diag = [line for line in said if DIAGNOSTIC.match(line) and not line.endswith(":RUN END")]
                return (diag or said)[-most:]
        return lines[-most:]

    def played(self, card, dev=0):
        return self.rd.played(card, dev)

    def serial(self):
        frames, _ = boardsim.split_serial(self.runner.serial())
        return frames

    def recordings(self):
        try:
            names = sorted(os.listdir(self.cache))
        except FileNotFoundError:
            return []
        return [os.path.join(self.cache, n) for n in names if n.endswith(".wav")]


ended = boardsim.ended


def spans_without(spans, others):
    """Parts of the [a, b] second spans that overlap none of others."""
    out = []
    for a, b in spans:
        cuts = sorted((max(a, c), min(b, d)) for c, d in others if c < b and d > a)
        for c, d in cuts:
            if c > a:
                out.append([a, c])
            a = max(a, d)
        if b > a:
            out.append([a, b])
    return out


def output_lag(out, mic, rate, limit=0.5):
    """k such that out[i + k] follows mic[i] (negative when the output
    starts late in the scene), the peak of their cross-correlation within
    limit seconds; None when either is empty."""
    n = min(len(out), len(mic))
    if n == 0:
        return None
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(out[:n], size) * np.conj(np.fft.rfft(mic[:n], size)), size)
    # Beyond n samples either way there is no overlap; the circular
    # correlation holds each lag once only that far.
    m = min(int(limit * rate), n)
    lags = np.concatenate([np.arange(0, m), np.arange(-m, 0)])
    return int(lags[np.argmax(np.abs(np.concatenate([c[:m], c[-m:]])))])


def voice_figures(truth, pcm, out):
    """What a voice engine did to the scene, from its output (mono, the
    scene's rate) against the microphones' mean power: the echo reduction
    in dB while only the far end plays (from 1 s into each such stretch,
    the canceller having converged), the talker's level kept in dB while
    only the near end speaks (its syllables, from 0.5 s into each
    stretch), and the lag found. A figure is None when the scene has no
    such stretch or the output does not reach it; all are None when there
    is no output."""
    rate = truth["rate"]
    mics = [i for i, name in enumerate(truth["layout"]) if name[0] == "m"]
    mic_pow = np.mean(np.square(pcm[:, mics].astype(np.float64)), axis=1)
    out = out.astype(np.float64)
    lag = output_lag(out, pcm[:, mics[0]].astype(np.float64), rate)
    if lag is None:
        return {"echo_reduction_db": None, "talker_kept_db": None, "lag": None}
    out_pow = np.zeros(len(pcm))
    a, b = max(0, -lag), max(0, min(len(pcm), len(out) - lag))
    out_pow[a:b] = np.square(out[a + lag:b + lag])
    talk = [t[:2] for t in truth["talk_active"]] if truth.get("talk_active") else []
    if truth.get("talk_active") is None:
        talk = [[0.0, truth["frames"] / rate]]
    refs = truth["ref_intervals"]

    def ratio(spans, start, weight=None):
        keep = np.zeros(len(pcm), bool)
        for x, y in spans:
            keep[int((x + start) * rate):int(y * rate)] = True
        keep[:a] = False
        keep[b:] = False
        if weight is not None:
            keep &= weight
        if not keep.any():
            return None
        return 10 * np.log10((np.sum(out_pow[keep]) + 1e-9) / (np.sum(mic_pow[keep]) + 1e-9))

    syllables = np.zeros(len(pcm), bool)
    for x, y in truth["talk_intervals"]:
        syllables[x:y] = True
    erle = ratio(spans_without(refs, talk), 1.0)
    kept = ratio(spans_without(talk, refs), 0.5, syllables)
    return {"echo_reduction_db": None if erle is None else -erle, "talker_kept_db": kept, "lag": lag}


def direction_figures(truth, values):
    """The reported directions' error against the scene's nearest true
    direction: (true directions, median error in degrees or None)."""
    true = [t[2] for t in truth["talk_active"]] if truth.get("talk_active") else [truth["azimuth"]]
    errs = [min(abs((v - t + 180) % 360 - 180) for t in true) for v in values]
    return true, (float(np.median(errs)) if errs else None)


def direction_values(frames):
    """The direction reports of the serial frames: neither the
    loudspeaker's report (231) nor "no direction" (230), and none of the
    0s the hub sends before it accepts a first direction."""
    values = [b[2] for k, b in frames if k == "report" and b[2] not in (230, 231)]
    first = next((i for i, v in enumerate(values) if v != 0), len(values))
    return values[first:]


def wav_seconds(path):
    try:
        with wave.open(path, "rb") as w:
            return w.getnframes() / float(w.getframerate()), w.getnchannels(), w.getframerate()
    except (wave.Error, EOFError, FileNotFoundError) as e:
        return None, str(e), 0


class Stopped(Exception):
    """A signal ended the run; args[0] is its number."""


def hold_off_signals():
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)


def _stop_on_signal(signum, frame):
    # Once only: the clean-up that follows must not be cut short.
    hold_off_signals()
    raise Stopped(signum)


def end_run(rs):
    """Ends the daemon and everything else the run started, signals held
    off meanwhile: (serial frames, whether the workers ended with their
    supervisor)."""
    hold_off_signals()
    frames, all_ended = [], True
    if rs is not None:
        frames = rs.serial()
        all_ended = rs.stop()
        rs.runner.end_leftovers()
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    return frames, all_ended


def summary(rs, frames, lo_card, lo_rate_bytes, all_ended):
    """What came out of the run; 1 when the daemon produced nothing."""
    t = rs.truth
    print("\nsummary")
    for path in rs.recordings():
        secs, ch, rate = wav_seconds(path)
        if secs is None:
            print("  %-40s unreadable: %s" % (os.path.basename(path), ch))
        else:
            print("  %-40s %6.2f s, %d channel(s) at %d Hz" % (os.path.basename(path), secs, ch, rate))
    for card, what in ((lo_card, "line-out"), (USB_CARD, "USB")):
        print("  %-40s %d bytes" % ("%s (alsa/card%d-0.out)" % (what, card), len(rs.played(card))))
    values = {}
    for k, b in frames:
        if k == "report":
            values[b[2]] = values.get(b[2], 0) + 1
    print("  reports: " + (", ".join("%d x value %d (%s)" % (n, v, bytes([0xFF, 0, v, 1, 0, (v + 1) % 256]).hex(" "))
                                     for v, n in sorted(values.items())) or "none"))
    for k, b in frames:
        if k in ("reply", "consist"):
            print("  %s: %s" % (k, b.hex(" ")))
    if rs.cfg.get("audio_type") == "1":
        # 231 is the loudspeaker's report (a direction of 231 degrees would
        # be left out too).
        dirs = [b[2] for k, b in frames if k == "report" and b[2] != 231]
        print("  direction reports: " + (" ".join(str(v) for v in dirs) or "none"))
        if lo_rate_bytes == 2 * t["rate"]:
            out = np.frombuffer(rs.played(lo_card), dtype="<i2")
            fig = voice_figures(t, rs.pcm, out)
            if fig["echo_reduction_db"] is not None:
                print("  echo reduction while only the far end plays: %.1f dB" % fig["echo_reduction_db"])
            if fig["talker_kept_db"] is not None:
                print("  talker level kept while only the near end speaks: %+.1f dB" % fig["talker_kept_db"])
            if fig["echo_reduction_db"] is None and fig["talker_kept_db"] is None:
                print("  echo and talker figures: nothing to score (%.2f s of line-out)" % (len(out) / t["rate"]))
        found = direction_values(frames)
        true, median = direction_figures(t, found)
        print("  directions: %s; the talker at %s degrees%s"
              % (", ".join("%d x %d" % (found.count(v), v) for v in sorted(set(found))) or "none",
                 " and ".join("%g" % x for x in true), "" if median is None else ", median error %g degrees" % median))
    thetas = [int(t) for t in SSL_THETA.findall(rs.output())]
    if thetas:
        print("  directions: %d, theta %s" % (len(thetas), " ".join(str(t) for t in thetas)))
    print("  restarts: %d; supervisor and workers ended: %s" % (max(len(rs.runs()) - 1, 0), "yes" if all_ended else "NO"))
    if rs.cfg.get("audio_type") == "3":
        if not thetas:
            print("\nthe daemon printed no direction; the end of its output:")
            print("\n".join(rs.output().splitlines()[-30:]))
            return 1
    elif len(rs.played(lo_card)) == 0:
        print("\nthe daemon produced no line-out; the end of its output:")
        print("\n".join(rs.output().splitlines()[-30:]))
        return 1
    return 0 if all_ended else 1


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--template", default=os.path.join(SOURCE, "app", "run", "mixer"))
    p.add_argument("--out", default=None, help="run directory (default BUILD/run/<template name>)")
    p.add_argument("--seconds", type=float, default=None, help="default: the preset's scene, else 10")
    a = p.parse_args(argv)
    speed = float(os.environ.get("SPEED", "1") or 1)
    hold = os.environ.get("HOLD", "") not in ("", "0")
    out = a.out or os.path.join(a.build, "run", os.path.basename(os.path.normpath(a.template)))
    for s in STOP_SIGNALS:
        signal.signal(s, _stop_on_signal)
    rs = None
    signum = None
    # Why the daemon was given up on, if it was: what to say, and a
    # function giving the daemon's lines that tell.
    failure = None
    holding = False
    try:
        rs = RunSet(out, a.build, a.template, a.seconds)
        print("run directory: %s" % rs.path)
        print("daemon output: %s" % os.path.join(rs.path, "daemon.log"))
        print("configuration: %s (template %s)" % (rs.cfg_path, a.template))
        t = rs.truth
        talk = ("talker at %g degrees" % t["azimuth"] if t.get("talk_active") is None else
                "talker " + ", ".join("%g-%g s at %g degrees" % tuple(x) for x in t["talk_active"]))
        refs = ", ".join("%g-%g s" % tuple(x) for x in t["ref_intervals"]) or "never"
        print("scene: %.0f s, %s, references active %s, fed at %gx real time"
              % (t["frames"] / t["rate"], talk, refs, speed))
        sys.stdout.flush()
        lo_card = int(re.match(r"hw:(\d+)", section(rs.cfg["lineout"])["snd_name"]).group(1))
        usb = section(rs.cfg["usbaudio"])
        usb_rate_bytes = int(usb.get("sample_rate", 16000)) * int(usb.get("channel", 2)) * 2
        lo = section(rs.cfg["lineout"])
        lo_rate_bytes = int(lo.get("sample_rate", 16000)) * int(lo.get("channel", 1)) * 2
        rs.start(speed)

        def status():
            frames = rs.serial()
            return "fed %5.1f s | line-out %5.1f s | USB %5.1f s | reports %d | replies %d | restarts %d" % (
                rs.fed_seconds(), len(rs.played(lo_card)) / lo_rate_bytes, len(rs.played(USB_CARD)) / usb_rate_bytes,
                sum(k == "report" for k, _ in frames), sum(k == "reply" for k, _ in frames),
                max(len(rs.runs()) - 1, 0))

        total = len(rs.pcm) // (rs.period() // rs.pcm.shape[1] // 2)
        while rs.feeder.is_alive() and rs.fed < total:
            time.sleep(1.0 / max(speed, 1.0) if speed > 1 else 1.0)
            print(status())
            sys.stdout.flush()
            if rs.failed_starts() >= FAILED_STARTS:
                failure = ("the daemon will not run: its worker ended %d times. What the first one said:"
                           % rs.failed_starts(), rs.refusal)
            elif rs.supervisor_gone():
                failure = ("the daemon's supervisor ended. The end of its output:",
                           lambda: rs.output().splitlines()[-12:])
            if failure:
                break
        if not failure:
            time.sleep(1.0)
            rs.send("fw")
            time.sleep(0.3)
            rs.send("algo")
            time.sleep(0.7)
            print(status())
        if hold and not failure:
            print("\nThe daemon keeps running. Act as the host by typing a command and Enter:")
            print("  " + ", ".join(sorted(COMMANDS)) + "   (serial line %s; replies are shown)" % rs.pty)
            print("Ctrl-C ends the run.")
            holding = True
            seen = len(rs.runner.serial())
            while True:
                line = sys.stdin.readline()
                if not line:
                    signal.pause()
                cmd = line.strip()
                if cmd in COMMANDS:
                    rs.send(cmd)
                    time.sleep(0.5)
                elif cmd:
                    print("unknown command %r" % cmd)
                data = rs.runner.serial()
                print("device sent: %s" % data[seen:].hex(" "))
                seen = len(data)
                print(status())
        # Still within the try: a signal from here on finds them held off.
        hold_off_signals()
    except Stopped as e:
        # Ctrl-C is how a held run ends.
        if not (holding and e.args[0] == signal.SIGINT):
            signum = e.args[0]
    except BaseException:
        end_run(rs)
        raise
    frames, all_ended = end_run(rs)
    try:
        if signum is not None:
            print("\nstopped by %s" % signal.Signals(signum).name)
        if rs is None or rs.runner.proc is None:
            return 128 + signum
        if failure:
            print("\n" + failure[0])
            print("\n".join("  " + line for line in failure[1]()))
            print("(all its output: %s)" % os.path.join(rs.path, "daemon.log"))
            print("restarts: %d; supervisor and workers ended: %s"
                  % (max(len(rs.runs()) - 1, 0), "yes" if all_ended else "NO"))
            return 1
        rc = summary(rs, frames, lo_card, lo_rate_bytes, all_ended)
        sys.stdout.flush()
    except OSError as e:
        # The terminal went away (SIGHUP) or the reader of a pipe did.
        if e.errno not in (errno.EIO, errno.EPIPE):
            raise
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        rc = 1
    return rc if signum is None else 128 + signum


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
