#!/usr/bin/env python3
"""Lines per second from apt-get to the installer's log list (a timed run,
not a test).

The real program runs as the harness's desktop user exactly as in the
end-to-end tests (tests/e2e): Install is clicked, the download is kept going
by a loopback server that sends one byte every half second, so the Install
wait runs the whole time, and the package manager's "apt-get update" (a
stand-in, fake-apt-get.in) prints LINES lines and then filler lines. Each
line goes through the reader thread's blocking hand-over to the UI thread
before the next is read, so the stand-in writes only as fast as the window
takes the lines; once its filler, more than the pipe and the reader's
buffer hold, is written, every counted line is in the log. The rate is LINES
divided by the time from the first line to that moment: a slight
understatement, as up to 1000 filler lines may have been taken as well.
Then the download is cut, Close appears, Close is clicked, and the log file
must hold every counted line, in order, or the run counts as failed.

Run as root with the harness set up (tests/harness/setup-machine.sh), with
KV_KELVANE, KV_DOWNLOAD_URL and KV_FAKE_APT as the end-to-end tests get them
(the CMake target apt_lines_bench sets them):
    apt_lines_bench.py [--lines N] [--runs R]
Goal: at least 10,000 lines per second.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import install_e2e as e2e  # noqa: E402
import kvgui  # noqa: E402


def one_run(lines):
    case = e2e.Install("test_whole_road")
    e2e.Install.setUpClass()
    try:
        case.setUp()
        machine = e2e.Machine("kvtest")
        with open(os.path.join(HERE, "fake-apt-get.in")) as f:
            machine.write("work/apt-get", f.read().replace("@WORK@", machine.work).replace("@LINES@", str(lines)),
                          0o755)
        drained = os.path.join(machine.work, "drained")
        try:
            with e2e.Host("slow", machine.root) as host:
                win = case.start(machine)
                case.click_install(win)
                kvgui.wait_for(lambda: os.path.exists(drained), "the stand-in's last line", timeout=3600, step=0.2)
                host.release.set()  # the download breaks off: Close comes
                case.wait_for_close(win)
                case.close_with_button(win)
            items = case.finish()
            got = [item for item in items if item.startswith("<PI Get:")]
            expected = ["<PI Get:%d http://deb.debian.org/debian bookworm/main amd64 Packages [%d B]\n" % (i, i)
                        for i in range(1, lines + 1)]
            if got != expected:
                raise RuntimeError("the log holds %d of %d lines, or not in order" % (len(got), lines))
            with open(os.path.join(machine.work, "started")) as f:
                start = float(f.read())
            with open(drained) as f:
                end = float(f.read())
            return lines / (end - start), end - start
        finally:
            case.tearDown()
            case.doCleanups()
    finally:
        e2e.Install.tearDownClass()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    subprocess.run([os.path.join(ROOT, "tests", "harness", "setup-machine.sh")], check=True)
    rates = []
    for run in range(args.runs):
        rate, seconds = one_run(args.lines)
        rates.append(rate)
        print("run %d: %d lines in %.2f s = %.0f lines/s" % (run + 1, args.lines, seconds, rate), flush=True)
    median = statistics.median(rates)
    print("median: %.0f lines/s (goal: at least 10,000) -> %s" % (median, "met" if median >= 10000 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
