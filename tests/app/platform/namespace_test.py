"""Namespace mode: the literal board paths inside a private mount namespace,
nothing on the host. Exit 77 (skipped) where unshare -m is refused."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/boardsim"))
import boardsim  # noqa: E402

SKIP = 77


def main():
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: unshare -m refused (namespace mode needs root)")
        return SKIP
    pid_file = boardsim.PID_FILE
    host_before = os.path.exists(pid_file) and open(pid_file).read()
    with tempfile.TemporaryDirectory() as tmp:
        rd = boardsim.RunDir(os.path.join(tmp, "run"), os.path.join(os.environ["YSP_BUILD_DIR"], "app", "alsa_conf_tool"))
        rd.set_state("df_avail", 4242)
        script = ("echo $$ > %s && cat %s && echo 2 > %s && ls %s && df | grep /dev/by-name/UDISK | awk '{print $4}'"
                  " && %s -c %s" % (pid_file, pid_file, boardsim.DROP_CACHES, boardsim.UDC_DIR,
                                    boardsim.UPGRADE_TOOL, boardsim.UPGRADE_CFG))
        log = os.path.join(tmp, "out")
        with open(log, "wb") as out:
            runner = boardsim.Runner(rd, ["sh", "-c", script], namespace=True, emulate=False)
            runner.start(stdout=out)
            rc = runner.wait(60)
            runner.stop()
        with open(log) as f:
            lines = f.read().split("\n")
        if rc == SKIP:
            print("skipped:", *lines)
            return SKIP
        failures = []

        def expect(what, got, want):
            if got != want:
                failures.append("%s: got %r, want %r" % (what, got, want))
        expect("exit status", rc, 0)
        expect("pid written and read back", lines[0].isdigit(), True)
        expect("UDC list, free space", lines[1:3], ["musb-hdrc.1.auto", "4242"])
        expect("drop_caches", rd.state_text("drop_caches"), "2\n")
        expect("upgrade tool", rd.state_text("upgrade.log").split("\n")[0], "args: -c " + boardsim.UPGRADE_CFG)
        host_after = os.path.exists(pid_file) and open(pid_file).read()
        expect("host pid file untouched", host_after, host_before)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("namespace mode: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
