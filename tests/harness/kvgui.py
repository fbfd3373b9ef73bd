#!/usr/bin/env python3
"""Drives a real window of ours under a virtual X server, as a person would.

Used by the window and the end-to-end tests:

    with kvgui.Display() as display:
        with kvgui.Program(display, [binary], user="kvtest", binds={...}) as prog:
            win = display.find_window(name="^Delphi 13.0 Kelvane for ")
            display.click(win, 590, 500)
            display.close_window(win)          # as the window manager would
            display.wait_window_gone(win)

Command line: see USAGE below (`with-display` and `run`).

Waiting is always for a condition, with a generous bound so that a broken
program fails the test instead of hanging it; nothing here measures speed.
"""
import ctypes
import ctypes.util
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HARNESS = os.path.dirname(os.path.abspath(__file__))
NSRUN = os.path.join(HARNESS, "nsrun")
STAGE = os.path.join(HARNESS, "stage")

SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:")

WAIT_S = 60  # bound of every wait; reached only when something is broken


class GuiError(AssertionError):
    pass


def wait_for(condition, what, timeout=WAIT_S, step=0.05):
    """Polls condition() until it returns something true; returns that."""
    end = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            raise GuiError("gave up waiting for " + what)
        time.sleep(step)


# ---- the display ---------------------------------------------------------------


class Display:
    """An Xvfb server on a free display number, ended on exit."""

    def __init__(self, width=1024, height=768):
        self.size = (width, height)
        self.name = None
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        # A display number picked at random from a wide range, not the lowest
        # free one: a number that another test's server has just given up
        # may still be in the middle of its cleanup (lock file and socket).
        # -displayfd tells when the server is ready; -noreset keeps it from
        # resetting whenever its last client leaves, which refuses the next
        # client that comes during the reset (a program starting right after
        # an xdotool call, or xdotool right after the program ended).
        rng = random.Random()
        for _ in range(20):
            number = rng.randrange(100, 30000)
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            read_fd, write_fd = os.pipe()
            self.proc = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-ac", "-noreset", "-nolisten", "tcp",
                 "-screen", "0", "%dx%dx24" % self.size],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            answer = b""
            with os.fdopen(read_fd, "rb") as pipe:
                while not answer.endswith(b"\n"):
                    piece = pipe.read(1)
                    if not piece:
                        break
                    answer += piece
            if answer.strip():
                self.name = ":" + answer.decode().strip()
                return self.name
            self.proc.wait()  # the number was taken after all: try another
        raise GuiError("Xvfb did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def describe(self):
        """The server's state, for a failure message."""
        alive = self.proc is not None and self.proc.poll() is None
        number = (self.name or ":?")[1:]
        sockets = sorted(os.listdir("/tmp/.X11-unix")) if os.path.isdir("/tmp/.X11-unix") else []
        probe = subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env(), capture_output=True, text=True)
        return ("display %s: Xvfb %s; lock file %s; sockets %s; xdotool from here: %s"
                % (self.name, "running" if alive else "gone", os.path.exists("/tmp/.X%s-lock" % number), sockets,
                   (probe.stdout + probe.stderr).strip()))

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        # No accessibility bus under test: it is not there to talk to.
        e["NO_AT_BRIDGE"] = "1"
        return e

    def xdotool(self, *args, check=True):
        proc = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env(),
                              capture_output=True, text=True, timeout=WAIT_S)
        if check and proc.returncode != 0:
            raise GuiError("xdotool %s: %s" % (" ".join(map(str, args)), proc.stderr.strip()))
        return proc

    # ---- windows ----

    def windows(self, name=None, pid=None):
        """Visible windows whose title matches the regular expression name."""
        args = ["search", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", pid]
        args += ["--name", name if name is not None else "."]
        out = self.xdotool(*args, check=False).stdout
        return [int(w) for w in out.split()]

    def find_window(self, name=None, pid=None, timeout=WAIT_S):
        return wait_for(lambda: (self.windows(name, pid) or [None])[0],
                        "a window named %r" % name, timeout)

    def is_visible(self, win):
        return win in self.windows()

    def wait_window_gone(self, win, timeout=WAIT_S):
        wait_for(lambda: not self.is_visible(win), "window %d to vanish" % win, timeout)

    def title(self, win):
        return self.xdotool("getwindowname", win).stdout.rstrip("\n")

    def geometry(self, win):
        """(x, y, width, height) of the window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", win).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    # ---- input ----

    def click(self, win, x, y, button=1):
        """Moves the pointer to (x, y) inside the window and clicks there."""
        self.xdotool("mousemove", "--window", win, x, y, "click", button)

    def key(self, *keys):
        self.xdotool("key", *keys)

    def close_window(self, win):
        """Asks the window to close, as a window manager's close button does:
        the WM_DELETE_WINDOW client message."""
        x11 = _x11()
        dpy = x11.XOpenDisplay(self.name.encode())
        if not dpy:
            raise GuiError("cannot open display " + self.name)
        try:
            protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", False)
            delete = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", False)
            event = _XClientMessageEvent()
            event.type = 33  # ClientMessage
            event.window = win
            event.message_type = protocols
            event.format = 32
            event.data[0] = delete
            event.data[1] = 0  # CurrentTime
            if not x11.XSendEvent(dpy, win, False, 0, ctypes.byref(event)):
                raise GuiError("XSendEvent failed")
            x11.XSync(dpy, False)
        finally:
            x11.XCloseDisplay(dpy)

    # ---- pictures ----

    def screenshot(self, path, win=None):
        """The whole screen, or one window's content, as PNG."""
        subprocess.run(["import", "-window", "root" if win is None else str(win), path], env=self.env(),
                       check=True, capture_output=True, timeout=WAIT_S)
        return path


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                ("pad", ctypes.c_long * 12)]  # the rest of the XEvent union


_X11 = None


def _x11():
    global _X11
    if _X11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        _X11 = lib
    return _X11


# ---- the program -------------------------------------------------------------------


class Stage:
    """A folder every user can read, holding copies of programs built under a
    folder the test users may not enter, and of the sanitizer suppression
    files that the sanitizer variables name."""

    def __init__(self, prefix="kvstage-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)

    def add(self, path):
        subprocess.run([STAGE, self.dir, path], check=True)
        return os.path.join(self.dir, os.path.basename(path))

    def sanitizer_env(self):
        """The sanitizer variables of this process (the suppression lists are
        built into the programs, so no file needs to be readable)."""
        return {var: os.environ[var] for var in SANITIZER_VARS if var in os.environ}

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def group_members(group):
    """The processes of the group that have not ended (zombies have: only
    their reaping is left, which init does in its own time)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def group_gone(group, timeout=10):
    """Waits until no process of the group is left, ending what still runs
    after timeout seconds by SIGKILL."""
    deadline = time.monotonic() + timeout
    killed = False
    while group_members(group):
        if time.monotonic() > deadline:
            if killed:
                raise GuiError("process group %d does not end" % group)
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                return
            killed = True
            deadline = time.monotonic() + timeout
        time.sleep(0.05)


class Program:
    """A program run on the display inside a private mount namespace (nsrun),
    as a test user or as root, under its own session bus.

    binds: {system path: our file or folder}; tmpfs: folders to hide behind
    an empty tmpfs; env: variables to set. Standard error is collected; the
    sanitizer variables of the test are passed through."""

    def __init__(self, display, argv, user=None, binds=None, tmpfs=(), env=None, tmphome=True,
                 session_bus=True, stage=None):
        self.display = display
        self.argv = list(argv)
        self.user = user
        self.binds = dict(binds or {})
        self.tmpfs = list(tmpfs)
        self.env = dict(env or {})
        self.tmphome = tmphome
        self.session_bus = session_bus
        self.stage = stage
        self.proc = None
        self.stderr_path = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def command(self):
        cmd = [NSRUN]
        for dst, src in self.binds.items():
            cmd += ["--bind", "%s=%s" % (src, dst)]
        for dst in self.tmpfs:
            cmd += ["--tmpfs", dst]
        env = {"DISPLAY": self.display.name, "NO_AT_BRIDGE": "1"}
        if self.stage is not None:
            env.update(self.stage.sanitizer_env())
        env.update(self.env)
        if self.user:
            cmd += ["--user", self.user]
            if self.tmphome:
                cmd += ["--tmphome"]
        for k, v in env.items():
            cmd += ["--setenv", "%s=%s" % (k, v)]
        cmd += ["--"]
        if self.session_bus:
            cmd += ["dbus-run-session", "--"]
        return cmd + self.argv

    def start(self):
        fd, self.stderr_path = tempfile.mkstemp(prefix="kvgui-stderr-")
        self.stderr_file = os.fdopen(fd, "w+b")
        # Its own process group, so that stop() ends the whole chain and
        # nothing else.
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.stderr_file,
                                     stderr=self.stderr_file, start_new_session=True)
        return self.proc

    def wait(self, timeout=WAIT_S):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise GuiError("the program did not end")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.running():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            # The head of the chain (dbus-run-session) may end before the
            # program it started: a next test must not find this one's
            # window still on the display.
            group_gone(self.proc.pid)
        if self.stderr_path:
            self.stderr_file.close()

    def find_window(self, name, timeout=WAIT_S):
        """A visible window of the display named like name; fails at once
        when the program has ended instead."""
        def found():
            if not self.running():
                raise GuiError("the program ended (status %s) before a window named %r came up:\n%s\n%s"
                               % (self.proc.returncode, name, self.output(), self.display.describe()))
            return (self.display.windows(name) or [None])[0]
        return wait_for(found, "a window named %r" % name, timeout)

    def output(self):
        """What the program wrote to standard output and error so far."""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def sanitizer_report(self):
        m = SANITIZER_REPORT.search(self.output())
        return m is not None

    def cleanup(self):
        if self.stderr_path and os.path.exists(self.stderr_path):
            os.remove(self.stderr_path)


# ---- command line ----------------------------------------------------------------

USAGE = """usage:
  kvgui.py with-display -- COMMAND [ARG...]
      runs COMMAND under a fresh Xvfb (DISPLAY set); its exit status is ours
  kvgui.py run [--user NAME] [--share PATH=OWNER]... [--bind SRC=DST]... -- PROGRAM [ARG...]
      stages PROGRAM, then runs it under a fresh Xvfb and a session bus in a
      private mount namespace, as NAME (default: root, whose XDG_STATE_HOME
      is then a fresh folder of ours); each --share puts an empty folder of
      our own, owned by OWNER, over PATH: "user", "root", or "user-rootlogs"
      (the user's, holding a folder "logs" that is root's, mode 0755); each
      --bind puts the file or folder SRC over DST.
      Fails when the program fails or its output holds a sanitizer report.
"""


def run_command(args):
    user = None
    shares = []
    extra_binds = {}
    while args and args[0] != "--":
        if args[0] == "--user" and len(args) > 1:
            user = args[1]
        elif args[0] == "--share" and len(args) > 1 and "=" in args[1]:
            shares.append(tuple(args[1].split("=", 1)))
        elif args[0] == "--bind" and len(args) > 1 and "=" in args[1]:
            src, dst = args[1].split("=", 1)
            extra_binds[dst] = src
        else:
            sys.stderr.write(USAGE)
            return 2
        args = args[2:]
    if len(args) < 2:
        sys.stderr.write(USAGE)
        return 2
    program, program_args = args[1], args[2:]
    stage = Stage()
    folders = []
    try:
        binds = {}
        for path, owner in shares:
            folder = tempfile.mkdtemp(prefix="kvshare-")
            os.chmod(folder, 0o755)
            if owner in ("user", "user-rootlogs") and user:
                subprocess.run(["chown", "%s:%s" % (user, user), folder], check=True)
            if owner == "user-rootlogs":
                os.mkdir(os.path.join(folder, "logs"), 0o755)
            folders.append(folder)
            binds[path] = folder
        binds.update(extra_binds)
        env = {}
        if not user:
            # Root's own state folder is the machine's: a log that cannot be
            # saved where it belongs goes to a folder of ours instead.
            state = tempfile.mkdtemp(prefix="kvstate-")
            folders.append(state)
            env["XDG_STATE_HOME"] = state
        staged = stage.add(program)
        with Display() as display:
            prog = Program(display, [staged] + program_args, user=user, binds=binds, stage=stage, env=env)
            with prog:
                status = prog.wait(timeout=600)
            out = prog.output()
            prog.cleanup()
        sys.stdout.write(out)
        if SANITIZER_REPORT.search(out):
            sys.stdout.write("kvgui: the program's output holds a sanitizer report\n")
            return 1
        return status
    finally:
        stage.remove()
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


def main(argv):
    if len(argv) >= 3 and argv[1] == "with-display" and argv[2] == "--":
        with Display() as display:
            return subprocess.run(argv[3:], env=display.env()).returncode
    if len(argv) >= 2 and argv[1] == "run":
        return run_command(argv[2:])
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
