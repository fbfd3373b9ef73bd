#!/usr/bin/env python3
"""One click installs: the real program, driven like a person, end to end.

Each case runs the staged test build under its own Xvfb as a desktop user
(kvtest, whom polkit grants everything, or kvdeny, whom it refuses) inside a
private mount namespace, within a D-Bus session of its own (real gio and
gvfs), with real pkexec. Folders of the case stand in for the fixed system
paths:

  /home/USER                  the user's home, with an empty Desktop
  /usr/local/bin/PAServer-37  where the copy puts the programs (root's)
  /usr/local/share/paserver37 the prepared entry, the close script, logs/
  /usr/bin/apt-get            a stand-in that records how it was called
  /usr/lib/os-release         the distribution (/etc/os-release links here)
  /var/lib/dpkg/info          a known installed-package list

and TMPDIR points at a folder of the case's own. The download host of the
test build is a loopback server of this test on the build's fixed port; it
serves an archive built here, or the fault of the case.

Environment: KV_KELVANE (the program), KV_DOWNLOAD_URL (the build's download
address), KV_MAX_ARCHIVE_MIB (the build's size limit of the archive and its
programs), KV_FAKE_APT (the recording package-manager stand-in), optionally
KV_SHOTS (a folder for a picture of each case's window at its end).

    install_e2e.py [unittest arguments, e.g. Install.test_whole_road]
"""
import contextlib
import glob
import gzip
import http.server
import io
import os
import pwd
import re
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import kvgui  # noqa: E402

KELVANE = os.environ["KV_KELVANE"]
URL = os.environ["KV_DOWNLOAD_URL"]
LIMIT_MIB = int(os.environ["KV_MAX_ARCHIVE_MIB"])
LIMIT = LIMIT_MIB << 20
FAKE_APT = os.environ["KV_FAKE_APT"]
SHOTS = os.environ.get("KV_SHOTS")

ARCHIVE_PATH = urllib.parse.urlsplit(URL).path
PORT = urllib.parse.urlsplit(URL).port
MAIN_WINDOW = r"^Delphi 13\.0 Kelvane for "
SHARE = "/usr/local/share/paserver37"
TARGET = "/usr/local/bin/PAServer-37"
ENTRY_SOURCE = SHARE + "/PAServer37.desktop.final"
BOM = b"\xef\xbb\xbf"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# Places in the window's client area.
INSTALL = (536, 487, 108, 27)            # Install, and Close in its place
BUTTON_RIM = (540, 488, 100, 3)          # the button's face above its caption
SWITCH_DESKTOP_ICON = (8, 417)
SWITCH_FMX_LINUX = (8, 452)
SWITCH_GTK_BROADWAY = (8, 487)
SWITCH_SIZE = (48, 26)                   # GTK's switch, a little inside its box
AWAY = (2, 2)                            # a screen point outside the window

DEBIAN = ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\n'
          'VERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian\n')
ARCH = 'NAME="Arch Linux"\nPRETTY_NAME="Arch Linux"\nID=arch\nBUILD_ID=rolling\n'
INSTALLED = ("libgtk-3-common:amd64", "xorg")    # names of /var/lib/dpkg/info/*.list
FMX_MISSING = ["libglu1-mesa", "libgstreamer1.0", "libgstreamer-plugins-base1.0"]
BROADWAY_MISSING = ["libosmesa-dev", "libgtk-3-bin"]

PASSED = "Passed: cp -a {p}/PAServer-37.0/. /usr/local/bin/PAServer-37/"
HEADER = ["Application started on {pretty} for {user} in ", "Lib version: ", "Distribution: {pretty}",
          "User: {user} ({uid})", "Language: ", "Kernel: ", "CPU: "]


def apt_line(packages):
    chain = "apt-get update && apt-get upgrade -y && apt-get dist-upgrade -y"
    chain += "".join(" && apt-get install -y " + p for p in packages)
    return '>PI pkexec /bin/sh -c "export DEBIAN_FRONTEND=noninteractive; %s" < /dev/null 2>&1' % chain


def apt_calls(packages):
    verbs = ["update", "upgrade -y", "dist-upgrade -y"] + ["install -y " + p for p in packages]
    return ["0|noninteractive|/dev/null|apt-get " + v for v in verbs]


PROGRAMS = {name: ("#!/bin/sh\necho %s\n" % name).encode() for name in ("paserver", "paconsole")}


def build_archive(link=None, programs=PROGRAMS):
    """A gzip'd tar with the two programs, mode 0644, so that a mode of 0775
    afterwards shows the installer's own doing; with link, paserver is a
    symbolic link to that path instead."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name in ("paserver", "paconsole"):
            info = tarfile.TarInfo("PAServer-37.0/" + name)
            if name == "paserver" and link:
                info.type, info.linkname = tarfile.SYMTYPE, link
                tar.addfile(info)
                continue
            body = programs[name]
            info.size, info.mode = len(body), 0o644
            tar.addfile(info, io.BytesIO(body))
    return data.getvalue()


ARCHIVE = build_archive()
# Where a planted link points in the cases that plant one: a file of root's.
SECRET = b"root's own, not to be read or written by the installer\n"


# ---- the download host -------------------------------------------------------------


class Host:
    """The loopback server at the build's download address. mode says how it
    answers the archive's path:

      archive    200 with the archive
      missing    404 with a short text
      redirects  one redirect after another, without end
      stall      announces the archive, sends 100 bytes, then goes silent
      cut        announces the archive, sends half of it, closes
      tls        redirects to an HTTPS server with a self-signed certificate
      damaged    200 with bytes that are no archive
      slow       announces 1 MB and sends one byte every half second
      linked     200 with an archive whose paserver is a link
      held       200 with the archive: one byte a second until release is
                 set, then the rest
      endless    200 without a length, whose body never ends
      announced  200 that announces a body of 1 GiB and sends it

    archive: what "archive" and "held" send.
    """

    def __init__(self, mode, workdir, archive=ARCHIVE):
        self.mode = mode
        self.workdir = workdir
        self.archive = archive
        self.requests = []
        self.release = threading.Event()
        self.servers = []
        self.link_target = None

    def __enter__(self):
        tls_url = None
        if self.mode == "tls":
            tls = self.serve(0, self.make_cert())
            tls_url = "https://127.0.0.1:%d%s" % (tls.server_address[1], ARCHIVE_PATH)
        self.serve(PORT, None, tls_url)
        return self

    def __exit__(self, *exc):
        self.release.set()
        for s in self.servers:
            s.shutdown()
            s.server_close()

    def make_cert(self):
        cert, key = os.path.join(self.workdir, "cert.pem"), os.path.join(self.workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        return cert, key

    def serve(self, port, cert, tls_url=None):
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def head(self, code, length, headers=()):
                self.send_response(code)
                self.send_header("Content-Length", str(length))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()

            def answer(self, code, body, headers=()):
                self.head(code, len(body), headers)
                self.wfile.write(body)

            def do_GET(self):
                host.requests.append(self.path)
                if cert is not None:
                    self.answer(200, ARCHIVE)
                    return
                mode = host.mode
                if self.path != ARCHIVE_PATH and not self.path.startswith("/hop/"):
                    self.answer(404, b"unknown path")
                elif mode == "archive":
                    self.answer(200, host.archive, [("Content-Type", "application/gzip")])
                elif mode == "missing":
                    self.answer(404, b"No such release", [("Content-Type", "text/plain")])
                elif mode == "redirects":
                    n = int(self.path[5:]) + 1 if self.path.startswith("/hop/") else 1
                    self.answer(302, b"moved", [("Location", "/hop/%d" % n)])
                elif mode == "tls":
                    self.answer(302, b"moved", [("Location", tls_url)])
                elif mode == "linked":
                    self.answer(200, build_archive(link=host.link_target))
                elif mode == "damaged":
                    self.answer(200, b"this is not a tar archive\n" * 40)
                elif mode in ("stall", "cut"):
                    self.head(200, len(ARCHIVE))
                    self.wfile.write(ARCHIVE[:100] if mode == "stall" else ARCHIVE[:len(ARCHIVE) // 2])
                    self.wfile.flush()
                    if mode == "stall":
                        host.release.wait(120)
                    self.close_connection = True
                elif mode == "held":
                    # Within the program's stall time-out: the download
                    # neither ends nor fails while it is held.
                    self.head(200, len(host.archive))
                    sent = 0
                    try:
                        while not host.release.wait(1) and sent < len(host.archive) - 1:
                            self.wfile.write(host.archive[sent:sent + 1])
                            self.wfile.flush()
                            sent += 1
                        self.wfile.write(host.archive[sent:])
                    except OSError:
                        pass  # the program has gone
                    self.close_connection = True
                elif mode in ("endless", "announced"):
                    self.send_response(200)
                    if mode == "announced":
                        self.send_header("Content-Length", str(1 << 30))
                    self.end_headers()
                    try:
                        while not host.release.is_set():
                            self.wfile.write(b"\0" * (1 << 16))
                    except OSError:
                        pass  # the program has had enough
                    self.close_connection = True
                elif mode == "slow":
                    self.head(200, 1 << 20)
                    try:
                        while not host.release.wait(0.5):
                            self.wfile.write(b"x")
                            self.wfile.flush()
                    except OSError:
                        pass  # the program has gone
                    self.close_connection = True

        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        server.daemon_threads = True
        if cert is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*cert)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server


# ---- the machine of one case -------------------------------------------------------------


class Machine:
    """The case's own folders over the fixed system paths (see the module's
    text). Everything lives under one folder that is removed at the end."""

    # Every machine made, in order: a case removes those it made whatever
    # ends it, a host that cannot take its port before the program starts
    # too (see Install.setUp).
    made = []

    def __init__(self, user, os_release=DEBIAN, entry=True, plan=(), tmpdir=None, target_owner=None,
                 hold_copy=False, root_logs=False, script=None, umask=None, sh_first_on_path=False,
                 own_group=False, target_size=None, logs_size=None, frozen_clock=None, state_folder=None,
                 ignored=()):
        """tmpdir: TMPDIR as the program gets it (default: a folder of the
        case's own); a relative one is made in the home folder, where the
        program starts. target_owner: who owns the target folder before the
        case (root, unless an earlier install left it to the user).
        hold_copy: pkexec is a stand-in that holds the copy's elevation
        until release_copy (see hold_copy_until_released), then hands over
        to the real pkexec. root_logs: the log folder is root's, so the log
        goes to the user's state folder. script: the body of the close
        script. umask: the program starts with this umask. sh_first_on_path:
        a sh that notes who runs it stands first on the user's PATH.
        own_group: the program leads a process group of its own, as a
        terminal's job does. target_size: the target folder is a tmpfs of
        this size (mount's size option), so that root's copy meets a full
        disk. logs_size: the log folder is a tmpfs of the user's of this
        size, so that the log meets a full disk. frozen_clock: the local time
        that the program's clock shows for good (libfaketime; the monotonic
        clock of timeouts runs on). state_folder: where the user's state
        folder lies when not in its usual place: "unwritable", in a
        .local/state that is root's, 0755, so that it cannot be made; "on the
        log disk", on logs/'s tmpfs (XDG_STATE_HOME points there), so that it
        fills with logs/. ignored: the names of signals that the program is
        started with ignored (env --ignore-signal), as a parent may hand
        them on."""
        self.user = user
        self.pretty = re.search(r'^PRETTY_NAME="(.*)"$', os_release, re.M).group(1)
        pw = pwd.getpwnam(user)
        self.uid, self.home_path = pw.pw_uid, pw.pw_dir
        self.root = tempfile.mkdtemp(prefix="kve2e-")
        Machine.made.append(self)
        os.chmod(self.root, 0o755)
        self.home = self.folder("home", 0o700, user)
        self.desktop = self.folder("home/Desktop", 0o755, user)
        self.tmp = self.folder("tmp", 0o700, user)
        self.tmpdir = tmpdir or self.tmp
        self.tmpdir_seen = self.tmpdir  # as the log names it
        if not self.tmpdir.startswith("/"):
            self.tmp = self.folder("home/" + self.tmpdir, 0o700, user)
            self.tmpdir_seen = os.path.join(self.home_path, self.tmpdir)
        self.target = self.folder("target", 0o755, target_owner)
        self.share = self.folder("share", 0o755, user)
        self.work = self.folder("work", 0o755)
        self.dpkg = self.folder("work/dpkg-info", 0o755)
        for name in INSTALLED:
            self.write("work/dpkg-info/%s.list" % name, "/.\n")
        if entry:
            self.write("share/PAServer37.desktop.final",
                       "[Desktop Entry]\nType=Application\nName=PAServer 37\nExec=/usr/local/bin/PAServer-37/paserver\n")
        self.write("share/update-desktop.sh", script or "#!/bin/sh\necho Desktop database updated\n", 0o755)
        self.write("work/os-release", os_release)
        self.write("work/plan", "".join("%s\t%s\t%s\n" % step for step in plan))
        self.write("work/calls", "")
        with open(FAKE_APT) as f:
            self.write("work/apt-get", f.read().replace("@WORK@", self.work), 0o755)
        self.report = os.path.join(self.home, "marks")
        self.hold = None
        if hold_copy:
            self.hold = self.folder("work/hold", 0o755, user)
            self.write("work/pkexec-real", "")
            self.write("work/pkexec", (
                "#!/bin/sh\n"
                "# pkexec's stand-in: holds the elevated copy until the test lets it go.\n"
                'case "$*" in *kelvane-copy*)\n'
                "  : > {h}/held\n"
                "  while [ ! -e {h}/release ]; do sleep 0.05; done;;\n"
                "esac\n"
                'exec {w}/pkexec-real "$@"\n').format(h=self.hold, w=self.work), 0o755)
        if root_logs:
            self.folder("share/logs", 0o755)
        self.state = os.path.join(self.home, ".local/state/kelvane")  # the user's state folder
        # The folder that holds it, as the program sees it.
        self.state_home = os.path.join(self.home_path, ".local/state")
        if state_folder == "unwritable":
            self.folder("home/.local", 0o755, user)
            self.folder("home/.local/state", 0o755)
        elif state_folder == "on the log disk":
            assert logs_size, "the state folder goes on logs/'s own disk"
            self.state_home = SHARE + "/logs/state"
        elif state_folder is not None:
            raise ValueError(state_folder)
        self.env = {"TMPDIR": self.tmpdir}
        if state_folder == "on the log disk":
            self.env["XDG_STATE_HOME"] = self.state_home
        self.wrapper = ["env"] + ["--ignore-signal=" + name for name in ignored] if ignored else []
        if umask is not None:
            self.wrapper += ["/bin/sh", "-c", 'umask %03o; exec "$@"' % umask, "sh"]
        if own_group:
            self.wrapper += ["python3", "-c", "import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])"]
        self.own_group = own_group
        self.sh_runs = None
        if sh_first_on_path:
            self.folder("work/bin", 0o755)
            self.sh_runs = self.write("work/sh-runs", "", 0o666)
            self.write("work/bin/sh", "#!/bin/sh\nid -u >> %s\nexec /bin/sh \"$@\"\n" % self.sh_runs, 0o755)
            self.env["PATH"] = os.path.join(self.work, "bin") + ":/usr/local/bin:/usr/bin:/bin"
        if frozen_clock:
            self.env.update({"LD_PRELOAD": FAKETIME, "FAKETIME": frozen_clock, "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                             # An ASan build's runtime need not come first
                             # with a library preloaded.
                             "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                    "verify_asan_link_order=0"]))})
        self.target_size = target_size
        self.logs_size = logs_size
        if logs_size:
            self.folder("share/logs", 0o755, user)

    def folder(self, name, mode, owner=None):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owner:
            os.chown(path, self.uid, pwd.getpwnam(owner).pw_gid)
        return path

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def binds(self):
        binds = {self.home_path: self.home, SHARE: self.share,
                 "/usr/bin/apt-get": os.path.join(self.work, "apt-get"),
                 "/usr/lib/os-release": os.path.join(self.work, "os-release"), "/var/lib/dpkg/info": self.dpkg}
        if not self.target_size:
            binds[TARGET] = self.target
        if self.hold:
            # In this order: the real pkexec is put aside before the stand-in
            # covers its place.
            binds[os.path.join(self.work, "pkexec-real")] = "/usr/bin/pkexec"
            binds["/usr/bin/pkexec"] = os.path.join(self.work, "pkexec")
        return binds

    def tmpfs(self):
        mounts = [TARGET + "=" + self.target_size] if self.target_size else []
        if self.logs_size:
            # Passed on as mount options after the size.
            mounts.append("%s/logs=%s,uid=%d,gid=%d" % (SHARE, self.logs_size, self.uid, pwd.getpwnam(self.user).pw_gid))
        return mounts

    def copy_held(self):
        return os.path.exists(os.path.join(self.hold, "held"))

    def release_copy(self):
        with open(os.path.join(self.hold, "release"), "w"):
            pass

    def extracted(self):
        """The extracted folder in the program's private folder."""
        found = glob.glob(os.path.join(self.tmp, "kelvane-*", "PAServer-37.0"))
        assert len(found) == 1, found
        return found[0]

    def as_user(self, *argv):
        """Runs argv as the case's user; its exit status."""
        return subprocess.run(["setpriv", "--reuid", self.user, "--regid", self.user, "--init-groups", "--"] +
                              list(argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def apt_calls(self):
        with open(os.path.join(self.work, "calls")) as f:
            return f.read().splitlines()

    def apt_ended(self):
        """The calls of the stand-in that got to their end."""
        try:
            with open(os.path.join(self.work, "ended")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def users_of_sh(self):
        """The user ids that ran the sh first on PATH, one per run."""
        with open(self.sh_runs) as f:
            return f.read().split()

    def marks(self):
        """{path: trusted} as gio saw it in the session after the program."""
        with open(self.report) as f:
            return dict((line.split(" ")[0], line.split(" ")[1] == "true") for line in f.read().splitlines())

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def pgrep(*args):
    """The ids of the processes that pgrep finds with these arguments."""
    return [int(pid) for pid in subprocess.run(["pgrep", *args], capture_output=True, text=True).stdout.split()]


def running(user, name):
    """The ids of the processes named name of user that have not ended: a
    process whose parent has gone may stay a zombie here for a while."""
    out = subprocess.run(["ps", "-u", user, "-o", "pid=,stat=,comm="], capture_output=True, text=True).stdout
    return [int(f[0]) for f in (line.split() for line in out.splitlines()) if f[2] == name and not f[1].startswith("Z")]


def tars_in(machine):
    """The ids of the user's tar processes that have not ended and extract
    into the case's temporary folder: other builds' cases may run tar as the
    same user meanwhile."""
    out = subprocess.run(["ps", "-u", machine.user, "-o", "pid=,stat=,args="], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        pid, state, args = (line.split(None, 2) + ["", ""])[:3]
        if args.startswith("tar ") and machine.tmp in args and not state.startswith("Z"):
            found.append(int(pid))
    return found


class Zeros(io.RawIOBase):
    """count zero bytes to read, without holding them."""

    def __init__(self, count):
        self.left = count

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


def expanding_archive(filler=0):
    """A small archive that expands far: paserver a read-only folder holding
    a file of the size limit, paconsole sixteen times the limit in zeros.
    filler: that many bytes of zeros in a member before them, which tar has
    to read through first; made of gzip members each of 64 MiB, one after
    the other, as gzip reads them, so that building it takes no time."""
    def member(name, size=0, kind=tarfile.REGTYPE, mode=0o644):
        info = tarfile.TarInfo(name)
        info.type, info.size, info.mode = kind, size, mode
        return info, Zeros(size) if size else None

    programs = [member("PAServer-37.0/paserver", kind=tarfile.DIRTYPE, mode=0o555),
                member("PAServer-37.0/paserver/inner", LIMIT),
                member("PAServer-37.0/paconsole", 16 * LIMIT)]
    body = io.BytesIO()
    with tarfile.open(fileobj=body, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for info, data in programs:
            tar.addfile(info, data)
    tail = body.getvalue()
    if not filler:
        return gzip.compress(tail, 6)
    chunk = 64 << 20
    filler = filler // chunk * chunk
    head = tarfile.TarInfo("filler")
    head.size = filler
    zeros = gzip.compress(bytes(chunk), 6)
    # The filler's header, its zeros, then the programs and the archive's end.
    return (gzip.compress(head.tobuf(format=tarfile.GNU_FORMAT)) + zeros * (filler // chunk) +
            gzip.compress(tail, 6))


# Where a sparse paconsole keeps its few KiB of data: at its start, the rest
# a hole that tar makes by a truncate to the listed size, or at its very end,
# which tar reaches by a seek and a write there.
SPARSE_DATA = b"#!/bin/sh\necho paconsole\n" + b"#" * 4070 + b"\n"


def sparse_archive(options, data_at_end=False):
    """A gzip'd tar that GNU tar makes with --sparse and options (its format
    and sparse version): paserver an ordinary small program, paconsole a
    sparse file listed at 64 times the limit, with its data at its start
    (data_at_end: at its very end)."""
    size = 64 * LIMIT
    with tempfile.TemporaryDirectory(prefix="kve2e-sparse-") as src:
        folder = os.path.join(src, "PAServer-37.0")
        os.mkdir(folder)
        with open(os.path.join(folder, "paserver"), "wb") as f:
            f.write(PROGRAMS["paserver"])
        console = os.path.join(folder, "paconsole")
        with open(console, "wb") as f:
            if data_at_end:
                f.truncate(size - len(SPARSE_DATA))
                f.seek(0, os.SEEK_END)
            f.write(SPARSE_DATA)
            f.truncate(size)
        out = os.path.join(src, "archive.tar.gz")
        subprocess.run(["tar", "-C", src, "--sparse", *options, "-czf", out, "PAServer-37.0/paserver",
                        "PAServer-37.0/paconsole"], check=True)
        with open(out, "rb") as f:
            archive = f.read()
    # What the case rests on: tar stored paconsole as a sparse member of the
    # listed size, not as its bytes.
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        member = tar.getmember("PAServer-37.0/paconsole")
        assert member.sparse and member.size == size, (options, member.sparse, member.size)
    return archive


class Watch:
    """Looks at something every few milliseconds (look(), every step
    seconds) while the with-block runs, in a thread of its own."""

    step = 0.005

    def __init__(self):
        self.done = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def watch(self):
        while True:
            self.look()
            if self.done.wait(self.step):
                return


class DiskPeak(Watch):
    """The most disk that the files under a folder took at once."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        self.bytes = 0

    def look(self):
        used = 0
        for top, _, files in os.walk(self.folder):
            for name in files:
                with contextlib.suppress(OSError):
                    used += os.lstat(os.path.join(top, name)).st_blocks * 512
        self.bytes = max(self.bytes, used)


class SizeWatch(Watch):
    """The sizes that a file had: each new size in the order seen, -1 while
    the file could not be found."""

    step = 0.002

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.sizes = []

    def look(self):
        try:
            size = os.stat(self.path).st_size
        except OSError:
            size = -1
        if not self.sizes or self.sizes[-1] != size:
            self.sizes.append(size)


class FileCalls:
    """The calls that the program's UI thread, which writes the log file,
    makes on one file while the with-block runs, seen by strace attached to
    that thread alone: the commands that the thread starts (pkexec among
    them) must run untraced to keep their set-user-ID. path: the file as the
    program names it; strace names it as the kernel shows it to strace, which
    for a file in another mount namespace under a chroot (a new machine's
    check) may carry more in front, so the file is known by the end of its
    path. writes: (bytes asked for, the call's result) of each write; cuts:
    the length of each truncation."""

    CALL = re.compile(r"^(?P<call>\w+)\(\d+<(?P<path>[^>]*)>, (?P<args>.*)\) += (?P<result>-?\d+)")

    def __init__(self, pid, path):
        self.pid = pid
        self.path = path
        self.writes = []
        self.cuts = []

    def __enter__(self):
        fd, self.out = tempfile.mkstemp(prefix="kve2e-strace-")
        os.close(fd)
        self.proc = subprocess.Popen(["strace", "-qq", "-y", "-s", "0", "-e", "signal=none",
                                      "-e", "trace=write,pwrite64,ftruncate,truncate",
                                      "-o", self.out, "-p", str(self.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kvgui.wait_for(lambda: self.tracer() == self.proc.pid, "strace to attach to the program")
        return self

    def tracer(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"^TracerPid:\s+(\d+)", f.read(), re.M).group(1))

    def __exit__(self, *exc):
        # It ends with the program; otherwise SIGINT makes it let go.
        if self.proc.poll() is None:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(2)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(10)
        self.others = set()  # the other files it wrote to, for a failure's message
        with open(self.out) as f:
            for line in f:
                m = self.CALL.match(line)
                if not m:
                    continue
                if not m.group("path").endswith("/" + os.path.basename(self.path)):
                    self.others.add(m.group("path"))
                    continue
                args = m.group("args").split(", ")
                if m.group("call") in ("ftruncate", "truncate"):
                    self.cuts.append(int(args[-1]))
                else:
                    count = args[-1] if m.group("call") == "write" else args[-2]
                    self.writes.append((int(count), int(m.group("result"))))
        os.remove(self.out)


def log_items(data):
    """The log list's lines from the log file: each line is followed by a line
    feed, so a line that ends with one of its own (command output) leaves an
    empty line behind it; no line of the list is empty."""
    items = []
    for part in data[len(BOM):-1].decode("utf-8").split("\n"):
        if part == "" and items and not items[-1].endswith("\n"):
            items[-1] += "\n"
        else:
            items.append(part)
    return items


# ---- the cases -------------------------------------------------------------------------


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = kvgui.Stage(prefix="kve2e-stage-")
        cls.program = cls.stage.add(KELVANE)
        cls.session = cls.stage.add(os.path.join(HERE, "session.sh"))

    @classmethod
    def tearDownClass(cls):
        cls.stage.remove()

    def setUp(self):
        self.display = kvgui.Display()
        self.display.start()
        self.addCleanup(self.display.stop)
        self.addCleanup(self.remove_machines, len(Machine.made))
        self.prog = None

    @staticmethod
    def remove_machines(first):
        """Removes the machines made since the first'th."""
        for machine in Machine.made[first:]:
            machine.remove()
        del Machine.made[first:]

    def tearDown(self):
        if self.prog:
            if SHOTS and self.prog.running():
                try:
                    self.display.screenshot(os.path.join(SHOTS, "e2e-%s.png" % self._testMethodName))
                except Exception:  # noqa: BLE001 - a picture is a nicety
                    pass
            self.prog.stop()
            self.prog.cleanup()

    # ---- driving the window ----

    def start(self, machine, dismiss_startup_error=False):
        self.machine = machine
        self.prog = kvgui.Program(self.display, [self.session, machine.report] + machine.wrapper + [self.program],
                                  user=machine.user, binds=machine.binds(), tmpfs=machine.tmpfs(), env=machine.env,
                                  tmphome=False, stage=self.stage)
        self.prog.start()
        if machine.own_group:
            # Out of reach of the harness's own end of the program.
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in pgrep("-f", self.program_pattern())])
        if dismiss_startup_error:
            self.dismiss_error()
        win = self.prog.find_window(MAIN_WINDOW)
        self.display.xdotool("mousemove", *AWAY)
        self.install_look = self.settled(win, INSTALL)
        self.install_rim = self.crop(win, BUTTON_RIM)
        return win

    def crop(self, win, area):
        x, y, w, h = area
        return subprocess.run(["import", "-window", str(win), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                               "ppm:-"], env=self.display.env(), check=True, capture_output=True,
                              timeout=kvgui.WAIT_S).stdout

    def settled(self, win, area):
        """The picture of an area once two looks in a row agree."""
        previous = [None]

        def same():
            now = self.crop(win, area)
            agree, previous[0] = now == previous[0], now
            return now if agree else None
        return kvgui.wait_for(same, "the window to settle")

    def switch_look(self, win, place):
        return self.settled(win, place + SWITCH_SIZE)

    def click(self, win, x, y):
        self.display.click(win, x, y)
        self.display.xdotool("mousemove", *AWAY)

    def click_install(self, win):
        self.click(win, INSTALL[0] + INSTALL[2] // 2, INSTALL[1] + INSTALL[3] // 2)

    def wait_for_close(self, win, never=None):
        """Waits until Close stands where Install stood: the button's face
        above its caption looks as Install's did at rest, the caption does
        not, twice in a row. A pressed or changing Install fails the test,
        and so does never's condition, once true, with never's message."""
        seen = [None]

        def swapped():
            if not self.prog.running():
                raise kvgui.GuiError("the program ended:\n" + self.prog.output())
            if never and never[0]():
                self.fail(never[1])
            look = self.crop(win, INSTALL)
            if self.crop(win, BUTTON_RIM) != self.install_rim or look == self.install_look:
                look = None
            agree, seen[0] = look is not None and look == seen[0], look
            return agree
        kvgui.wait_for(swapped, "Close in place of Install")

    @staticmethod
    def package_run_ended():
        kvgui.wait_for(lambda: not pgrep("-f", "DEBIAN_FRONTEND=noninteractive; apt-get"), "the package run to end")

    def wait_for_package_run(self, machine, calls):
        """Close may come while the package run still goes on, and the run's
        end is only logged if it comes before Close: waits until the
        stand-in apt-get has answered the calls expected (None: whatever
        came) and the run's shell has ended, then gives the window a moment
        to take the run's end."""
        def done():
            try:
                return machine.apt_calls() == calls
            except FileNotFoundError:
                return calls == []
        if calls is not None:
            kvgui.wait_for(done, "the package run")
        self.package_run_ended()
        time.sleep(0.5)

    def install_to_the_end(self, machine, calls, never=None):
        """Start, Install, and wait until Close has come (never as for
        wait_for_close) and the package run (calls as for
        wait_for_package_run) has ended. Answers the window."""
        win = self.start(machine)
        self.click_install(win)
        self.wait_for_close(win, never)
        self.wait_for_package_run(machine, calls)
        return win

    def install_and_close(self, machine, calls, never=None):
        """A person's whole session: install_to_the_end, then Close."""
        self.close_with_button(self.install_to_the_end(machine, calls, never))

    def close_with_button(self, win):
        self.click_install(win)  # the same place
        self.display.wait_window_gone(win)

    def finish(self, status=0, logs=None):
        """The program's end: the status given, no sanitizer report, nothing
        of the download left in the temporary folder; the lines of the one
        log file in logs (default: the log folder)."""
        self.assertEqual(self.prog.wait(), status, self.prog.output())
        self.assertFalse(self.prog.sanitizer_report(), self.prog.output())
        self.assertEqual(os.listdir(self.machine.tmp), [], "the private folder is left behind")
        logs = logs or os.path.join(self.machine.share, "logs")
        files = os.listdir(logs)
        self.assertEqual(len(files), 1, files)
        with open(os.path.join(logs, files[0]), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(BOM) and data.endswith(b"\n"), data[:40])
        return log_items(data)

    def program_pattern(self):
        return "^%s( |$)" % re.escape(self.program)

    def program_pid(self):
        """The program's own process: the one whose command line begins with
        the staged program (its session script and nsrun only name it)."""
        pattern = self.program_pattern()
        pids = kvgui.wait_for(lambda: pgrep("-f", pattern), "the program's process")
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def dismiss_error(self):
        """Waits for the error dialog and dismisses it as a person would."""
        dialog = self.prog.find_window(r"^Error$")
        x, y, w, h = self.display.geometry(dialog)
        self.display.xdotool("mousemove", x + w // 2, y + h // 2)
        self.display.key("Return")
        self.display.wait_window_gone(dialog)
        self.display.xdotool("mousemove", *AWAY)

    # ---- checking the log ----

    def check_header(self, items):
        m = self.machine
        expected = [h.format(pretty=m.pretty, user=m.user, uid=m.uid) for h in HEADER]
        for line, prefix in zip(items, expected):
            self.assertTrue(line.startswith(prefix), (line, prefix))

    def check_log(self, items, first, groups, last=()):
        """items: the header, then exactly the lines of first, then the
        lines of the groups interleaved (each group in its own order, every
        line accounted for), then exactly the lines of last. A group's entry
        is a text or a compiled pattern."""
        self.check_header(items)
        body = items[len(HEADER):]
        self.assertEqual(body[:len(first)], list(first), "\n".join(body))
        middle = body[len(first):len(body) - len(last)]
        self.assertEqual(body[len(body) - len(last):], list(last), "\n".join(body))
        used = set()
        for group in groups:
            at = -1
            for entry in group:
                found = next((i for i in range(at + 1, len(middle)) if i not in used and
                              (entry.fullmatch(middle[i]) if hasattr(entry, "fullmatch") else middle[i] == entry)),
                             None)
                self.assertIsNotNone(found, "%r not in order in:\n%s" % (entry, "\n".join(middle)))
                used.add(found)
                at = found
        self.assertEqual(sorted(used), list(range(len(middle))), "unexpected lines:\n" +
                         "\n".join(m for i, m in enumerate(middle) if i not in used))

    def archive_path(self, items):
        pattern = re.compile(r"Download PAServer to (%s/kelvane-\w{6})/LinuxPAServer37\.0\.tar\.gz"
                             % re.escape(self.machine.tmpdir_seen))
        for line in items:
            m = pattern.fullmatch(line)
            if m:
                return m.group(1), m.group(0)[len("Download PAServer to "):]
        self.fail("no status line of a download:\n" + "\n".join(items))

    def first_block(self, packages, entry=True):
        home = self.machine.home_path
        dest = home + "/Desktop/PAServer37.desktop"
        block = ["Download PAServer from " + URL, "Upgrade Package Installer", apt_line(packages),
                 "Create desktop file: " + dest]
        if entry:
            block += ['Copy file "%s" to "%s"' % (ENTRY_SOURCE, dest), "Desktop file configured"]
        return block

    @staticmethod
    def extraction(folder, archive):
        """No file that tar writes grows more than a block of the shell's
        (512 bytes) past the limit, the limit's signal ends tar whatever the
        program was started with and leaves no core, and a folder under a
        program's name comes without its contents."""
        return ["<TE ulimit -c 0; ulimit -f {b}; env --default-signal=XFSZ tar -xzvf \"{a}\" -C \"{p}/\" --no-recursion "
                '"PAServer-37.0/paserver" 2>&1 && env --default-signal=XFSZ tar -xzvf "{a}" -C "{p}/" --no-recursion '
                '"PAServer-37.0/paconsole" 2>&1'
                .format(a=archive, p=folder, b=LIMIT // 512 + 1)]

    @staticmethod
    def copy(folder, archive, sizes=None):
        """The user's shell reads the checked bytes of both programs through
        the program's own descriptors and hands them to root's script on
        standard input, with their sizes."""
        server, console = sizes or (len(("#!/bin/sh\necho %s\n" % name).encode()) for name in ("paserver", "paconsole"))
        return [re.compile(r"<CP \{ head -c %d < /proc/\d+/fd/\d+ && head -c %d < /proc/\d+/fd/\d+; \} \| pkexec /bin/sh -c "
                           % (server, console) + "'[^']*'" +
                           re.escape(' kelvane-copy {s} {c} 2>&1 && rm -r "{p}/PAServer-37.0" 2>&1 && rm -r "{a}" 2>&1 && '
                                     'rmdir "{p}" 2>&1'.format(a=archive, p=folder, s=server, c=console)))]

    def road(self, items, copy_end, sizes=None):
        """The server road of a download that arrives whole: extraction,
        copy, and the copy's end (its {p} is the private folder; a pattern
        stands as it is); and the download's status line, which comes when
        the download thread ends: after the extraction has started, before
        its end. sizes: those of the programs, when not the usual ones."""
        folder, archive = self.archive_path(items)
        road = (self.extraction(folder, archive) + [">TE PAServer-37.0/paserver\n", ">TE PAServer-37.0/paconsole\n",
                                                    "Extracted, start copy to target."] +
                self.copy(folder, archive, sizes) +
                [line if hasattr(line, "fullmatch") else line.format(p=folder) for line in copy_end])
        status = "Download PAServer to " + archive
        self.assertLess(items.index(road[0]), items.index(status))
        self.assertLess(items.index(status), items.index("Extracted, start copy to target."))
        return road, [status]

    def close_step(self, said=("Desktop database updated\n",)):
        return ['>BF pkexec "%s/update-desktop.sh" 2>&1' % SHARE] + ["<BF " + line for line in said]

    def check_installed(self, programs=PROGRAMS, others=()):
        """Both programs are root's plain files, 0775 and trusted, in a folder
        that is root's, 0755 without set-ID bits; none of the three has an
        ACL entry beyond its mode, and the user can write none of them.
        others: the names of entries of the user's own that stay."""
        marks = self.machine.marks()
        target = self.machine.target
        st = os.lstat(target)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o755))
        for name in ("paserver", "paconsole"):
            st = os.lstat(os.path.join(target, name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o775), name)
            with open(os.path.join(target, name), "rb") as f:
                self.assertTrue(f.read() == programs[name], name)
            self.assertTrue(marks.get(TARGET + "/" + name), marks)
        paths = [target] + [os.path.join(target, name) for name in ("paserver", "paconsole")]
        acl = subprocess.run(["getfacl", "--skip-base", "--absolute-names"] + paths, capture_output=True, text=True)
        self.assertEqual((acl.returncode, acl.stdout), (0, ""), "extended ACL entries are left")
        for path in paths:
            self.assertNotEqual(self.machine.as_user("test", "-w", path), 0, path + " is writable by the user")
        self.assertEqual(sorted(set(os.listdir(target)) - {"paserver", "paconsole"}), sorted(others),
                         "no temporary file of the copy is left, and nothing of the user's is taken")

    def check_desktop_entry(self):
        entry = os.path.join(self.machine.desktop, "PAServer37.desktop")
        self.assertEqual(stat.S_IMODE(os.stat(entry).st_mode), 0o775)
        with open(entry) as f, open(os.path.join(self.machine.share, "PAServer37.desktop.final")) as g:
            self.assertEqual(f.read(), g.read())
        self.assertTrue(self.machine.marks().get(self.machine.home_path + "/Desktop/PAServer37.desktop"))

    def fault_case(self, mode, status=None, failure=None):
        """A download that fails (mode None: nothing listens on the port),
        with the status line given or an exception whose message matches the
        pattern failure; then Close and the Close step. Nothing is extracted
        or copied. The temporary folder's peak goes to self.tmp_peak."""
        machine = Machine("kvtest")
        with Host(mode, machine.root) if mode else contextlib.nullcontext() as host, DiskPeak(machine.tmp) as peak:
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        self.tmp_peak = peak.bytes
        items = self.finish()
        if failure is not None:
            status = re.compile(r"Exception at Download PAServer to %s/kelvane-\w{6}/LinuxPAServer37\.0\.tar\.gz: %s"
                                % (re.escape(machine.tmpdir), failure))
        self.check_log(items, self.first_block(FMX_MISSING),
                       [[status], ["Package Installer updated and all packages installed"]], self.close_step())
        self.assertEqual(os.listdir(machine.target), [])
        return host

    # ---- the whole road ----

    def test_whole_road(self):
        plan = [("apt-get update", "out", "Reading package lists... Done"),
                ("apt-get install -y libgtk-3-bin", "out", "Setting up libgtk-3-bin ...")]
        machine = Machine("kvtest", plan=plan)
        with Host("archive", machine.root) as host:
            win = self.start(machine)
            # Both preparations: the FMX Linux switch is on, GTK Broadway is
            # switched on like a person would.
            broadway_off = self.switch_look(win, SWITCH_GTK_BROADWAY)
            self.click(win, SWITCH_GTK_BROADWAY[0] + 20, SWITCH_GTK_BROADWAY[1] + 12)
            desktop_before = self.switch_look(win, SWITCH_DESKTOP_ICON)
            self.assertNotEqual(self.switch_look(win, SWITCH_GTK_BROADWAY), broadway_off)
            self.click_install(win)
            self.wait_for_close(win)
            # The switches are disabled now, and stay so.
            self.assertNotEqual(self.switch_look(win, SWITCH_DESKTOP_ICON), desktop_before)
            self.wait_for_package_run(machine, apt_calls(FMX_MISSING + BROADWAY_MISSING))
            self.close_with_button(win)
        items = self.finish()

        packages = FMX_MISSING + BROADWAY_MISSING
        road, status = self.road(items, [PASSED])
        pi = ["<PI Reading package lists... Done\n", "<PI Setting up libgtk-3-bin ...\n",
              "Package Installer updated and all packages installed"]
        self.check_log(items, self.first_block(packages), [road, status, pi], self.close_step())
        self.assertEqual(host.requests, [ARCHIVE_PATH])
        self.check_installed()
        self.check_desktop_entry()
        self.assertEqual(machine.apt_calls(), apt_calls(packages))
        # The private folder, the archive and the extracted programs are gone.
        self.assertEqual(os.listdir(machine.tmp), [])

    # ---- a download that fails ----

    def test_status_404(self):
        self.fault_case("missing", status="Download failed: No such release")

    def test_six_redirects(self):
        host = self.fault_case("redirects", failure=r"Maximum \(5\) redirects followed")
        self.assertEqual(host.requests, [ARCHIVE_PATH] + ["/hop/%d" % n for n in range(1, 6)])

    def test_connection_refused(self):
        self.fault_case(None, failure=r"Failed to connect to 127\.0\.0\.1 port %d .*" % PORT)

    def test_stalled_server(self):
        self.fault_case("stall", failure=r"Transfer stalled: no data received for 3 s")

    def test_transfer_cut_short(self):
        self.fault_case("cut", failure=r"transfer closed with \d+ bytes remaining to read")

    def test_https_with_a_certificate_that_does_not_verify(self):
        host = self.fault_case("tls", failure=r"SSL certificate problem: self.signed certificate")
        self.assertEqual(host.requests, [ARCHIVE_PATH])  # the TLS server never got a request

    # ---- later steps that fail ----

    def test_damaged_archive(self):
        machine = Machine("kvtest")
        with Host("damaged", machine.root):
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        folder, archive = self.archive_path(items)
        # tar's complaints are in the log, then the end.
        road = self.extraction(folder, archive) + ["Extracting failed: Command ended with exit code 2"]
        complaints = [line for line in items if line.startswith(">TE ")]
        self.assertTrue(any("gzip" in line or "tar:" in line for line in complaints), complaints)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, ["Download PAServer to " + archive], complaints,
                        ["Package Installer updated and all packages installed"]], self.close_step())
        self.assertEqual(os.listdir(machine.target), [])
        # The archive went with the private folder.
        self.assertFalse(os.path.exists(folder))

    def test_polkit_refusing_the_copy(self):
        machine = Machine("kvdeny")
        with Host("archive", machine.root):
            win = self.install_to_the_end(machine, None)
            # Close's script needs root rights too, and is refused: the
            # window stays; the window manager closes it.
            self.click_install(win)
            self.display.close_window(win)
            self.display.wait_window_gone(win)
        items = self.finish()
        refused = "Command ended with exit code 127: not authorised, or pkexec failed"
        # pkexec says why in the log, then the copy's end.
        pkexec_cp = [line for line in items if line.startswith(">CP ")]
        self.assertTrue(any("Not authorized" in line for line in pkexec_cp), pkexec_cp)
        road, status = self.road(items, pkexec_cp + ["Copy failed: Command ended with exit code 127"])
        pkexec_says = [line for line in items if line.startswith("<PI ")]
        pi = pkexec_says + ["Package Installer package manager update and packages installed: %s failed: %s"
                            % (",".join(FMX_MISSING), refused)]
        close = [line for line in items if line.startswith("<BF ")]
        self.check_log(items, self.first_block(FMX_MISSING), [road, status, pi],
                       ['>BF pkexec "%s/update-desktop.sh" 2>&1' % SHARE] + close +
                       ["Termination step failed: " + refused])
        self.assertNotIn("<BF Desktop database updated\n", close)  # the script never ran
        self.assertEqual(os.listdir(machine.target), [])
        self.assertEqual(machine.apt_calls(), [])
        self.check_desktop_entry()  # needs no elevation

    def test_error_line_from_apt_get(self):
        plan = [("apt-get install -y libglu1-mesa", "err", "E: Unable to locate package libglu1-mesa"),
                ("apt-get install -y libglu1-mesa", "exit", "100")]
        machine = Machine("kvtest", plan=plan)
        with Host("archive", machine.root):
            self.install_and_close(machine, apt_calls(FMX_MISSING[:1]))
        items = self.finish()
        road, status = self.road(items, [PASSED])
        pi = ["<PI E: Unable to locate package libglu1-mesa\n",
              "Package Installer package manager update and packages installed: %s failed: "
              "Unable to locate package libglu1-mesa\n" % ",".join(FMX_MISSING)]
        self.check_log(items, self.first_block(FMX_MISSING), [road, status, pi], self.close_step())
        self.assertEqual(machine.apt_calls(), apt_calls(FMX_MISSING[:1]))
        self.check_installed()

    def test_prepared_desktop_entry_missing(self):
        machine = Machine("kvtest", entry=False)
        with Host("archive", machine.root):
            win = self.start(machine)
            desktop_before = self.switch_look(win, SWITCH_DESKTOP_ICON)
            fmx_before = self.switch_look(win, SWITCH_FMX_LINUX)
            self.click_install(win)
            self.wait_for_close(win)
            # The entry's switch is usable again: a click turns it off. The
            # FMX Linux switch stays disabled: a click changes nothing.
            self.assertEqual(self.switch_look(win, SWITCH_DESKTOP_ICON), desktop_before)
            fmx_disabled = self.switch_look(win, SWITCH_FMX_LINUX)
            self.assertNotEqual(fmx_disabled, fmx_before)
            self.click(win, SWITCH_DESKTOP_ICON[0] + 20, SWITCH_DESKTOP_ICON[1] + 12)
            self.click(win, SWITCH_FMX_LINUX[0] + 20, SWITCH_FMX_LINUX[1] + 12)
            self.assertNotEqual(self.switch_look(win, SWITCH_DESKTOP_ICON), desktop_before)
            self.assertEqual(self.switch_look(win, SWITCH_FMX_LINUX), fmx_disabled)
            self.wait_for_package_run(machine, apt_calls(FMX_MISSING))
            self.close_with_button(win)
        items = self.finish()
        road, status = self.road(items, [PASSED])
        first = self.first_block(FMX_MISSING, entry=False) + ["Create desktop file failed: Desktop file missing " +
                                                              ENTRY_SOURCE]
        self.check_log(items, first, [road, status, ["Package Installer updated and all packages installed"]],
                       self.close_step())
        self.assertEqual(os.listdir(machine.desktop), [])
        self.check_installed()

    def test_no_installed_package_list(self):
        # A distribution of neither family: the installed packages cannot be
        # listed when the window is shown, which the error dialog says.
        machine = Machine("kvtest", os_release=ARCH)
        with Host("archive", machine.root) as host:
            win = self.start(machine, dismiss_startup_error=True)
            self.click_install(win)
            self.dismiss_error()
            # The download started before goes on to its end: the copy's end
            # makes the programs executable, one after the other.
            paconsole = os.path.join(machine.target, "paconsole")
            kvgui.wait_for(lambda: os.path.exists(paconsole) and stat.S_IMODE(os.stat(paconsole).st_mode) == 0o775,
                           "the programs in place")
            # Close never comes: the wait was not entered. The window
            # manager closes the window.
            self.display.close_window(win)
            self.display.wait_window_gone(win)
        items = self.finish()
        self.assertIn("Kelvane: Missing installed packages list (KelvaneFmx, line 332)", self.prog.output())
        # The server road alone: no "Upgrade Package Installer", no package
        # manager, no desktop entry.
        road, status = self.road(items, [PASSED])
        self.check_log(items, ["Download PAServer from " + URL], [road, status])
        self.assertEqual(host.requests, [ARCHIVE_PATH])
        self.assertEqual(machine.apt_calls(), [])
        self.assertEqual(os.listdir(machine.desktop), [])
        self.check_installed()

    def test_private_folder_cannot_be_made(self):
        machine = Machine("kvtest", tmpdir="/nonexistent-kelvane-tmp")
        with Host("archive", machine.root) as host:
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        first = ["Download PAServer not started: cannot create a private folder in /nonexistent-kelvane-tmp: "
                 "No such file or directory"] + self.first_block(FMX_MISSING)[1:]
        self.check_log(items, first, [["Package Installer updated and all packages installed"]], self.close_step())
        self.assertEqual(host.requests, [])

    # ---- what root may write, and where ----

    def secret(self, machine):
        """A file of root's that a planted link points at."""
        path = machine.write("work/secret", "")
        with open(path, "wb") as f:
            f.write(SECRET)
        os.chmod(path, 0o600)
        return path

    def check_secret(self, path):
        st = os.lstat(path)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), SECRET)

    def whole_road_with(self, machine, others=()):
        with Host("archive", machine.root):
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step())
        self.check_installed(others=others)
        self.assertEqual(os.listdir(machine.tmp), [])

    def test_target_folder_left_to_the_user_by_an_earlier_install(self):
        # The copy of old kept the user's ownership: the folder and both
        # programs are the user's.
        machine = Machine("kvtest", target_owner="kvtest")
        for name in ("paserver", "paconsole"):
            path = machine.write("target/" + name, "old %s\n" % name, 0o775)
            os.chown(path, machine.uid, pwd.getpwnam("kvtest").pw_gid)
        self.whole_road_with(machine)

    def test_rights_left_to_the_user_on_the_target_folder_are_taken_away(self):
        # An earlier install left the folder to the user, who gave it access
        # and default ACL entries for themself and set-group-ID, and put a
        # folder of their own and one named like the copy's temporary files
        # into it.
        machine = Machine("kvtest", target_owner="kvtest")
        target = machine.target
        os.chmod(target, 0o2775)
        for acl in ("u:kvtest:rwx", "d:u:kvtest:rwx", "d:g::rwx", "d:o::rwx"):
            subprocess.run(["setfacl", "-m", acl, target], check=True)
        mine = machine.folder("target/mine", 0o755, "kvtest")
        machine.write("target/mine/notes", "the user's own\n")
        machine.folder("target/.kelvane.AbC123", 0o755, "kvtest")
        self.whole_road_with(machine, others=("mine", ".kelvane.AbC123"))
        with open(os.path.join(mine, "notes")) as f:
            self.assertEqual(f.read(), "the user's own\n")

    def test_links_and_folders_planted_in_the_target_folder(self):
        # Whatever the user put into the folder while it was theirs: a link
        # under one program's name, a folder under the other's.
        machine = Machine("kvtest", target_owner="kvtest")
        secret = self.secret(machine)
        os.symlink(secret, os.path.join(machine.target, "paserver"))
        planted = machine.folder("target/paconsole", 0o755, "kvtest")
        os.symlink(secret, os.path.join(planted, "paconsole"))
        self.whole_road_with(machine)
        self.check_secret(secret)

    def test_an_archive_whose_program_is_a_link(self):
        machine = Machine("kvtest")
        secret = self.secret(machine)
        with Host("linked", machine.root) as host:
            host.link_target = secret
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        folder, archive = self.archive_path(items)
        # Refused before anything runs with root rights: no copy at all.
        road = self.extraction(folder, archive) + [
            ">TE PAServer-37.0/paserver\n", ">TE PAServer-37.0/paconsole\n",
            "Extracting failed: the archive's PAServer-37.0/paserver is not a regular file"]
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, ["Download PAServer to " + archive], ["Package Installer updated and all packages installed"]],
                       self.close_step())
        self.assertFalse(any(line.startswith("<CP ") for line in items), items)
        self.assertEqual(os.listdir(machine.target), [])
        self.check_secret(secret)

    # ---- closing while a command line runs with root rights ----

    @staticmethod
    def hold_package_run(machine):
        """The stand-in apt-get holds at upgrade until the file whose path
        this answers is made, then says "Upgrade done"."""
        release = os.path.join(machine.work, "release")
        machine.write("work/plan", "apt-get upgrade -y\twait\t%s\napt-get upgrade -y\tout\tUpgrade done\n" % release)
        return release

    @staticmethod
    def package_run_held(machine):
        return "0|noninteractive|/dev/null|apt-get upgrade -y" in machine.apt_calls()

    def install_with_the_package_run_held(self, machine, releases=None):
        """Starts the program and clicks Install; the package run holds at
        apt-get upgrade (see hold_package_run) until the case lets it go, or
        until the case ends: then the held run is let go and seen to its end
        before the machine is removed (cleanups run last first), also when
        the program has gone without waiting for it. releases: the files
        that let go a run whose plan the case wrote itself. Answers the
        window, the program's pid and the (first) file that lets the run go
        on."""
        releases = releases or [self.hold_package_run(machine)]
        win = self.start(machine)
        self.addCleanup(self.package_run_ended)
        for release in releases:
            self.addCleanup(lambda path=release: open(path, "w").close())
        self.click_install(win)
        self.wait_for_close(win)
        kvgui.wait_for(lambda: self.package_run_held(machine), "the package run to hold")
        return win, self.program_pid(), releases[0]

    def close_during_package_run(self, how, group=False):
        """The package run holds at apt-get upgrade until the test lets it
        go; the close (how: "button", "window manager" or a signal's number,
        sent to the program or, with group, to its whole process group as a
        terminal does) has come by then (the server road is quick). The
        close waits for the run, which gets to its end; then the window
        closes by itself: with Close's script when Close was clicked."""
        machine = Machine("kvtest", own_group=group)
        with Host("archive", machine.root):
            win, pid, release = self.install_with_the_package_run_held(machine)
            if how == "button":
                self.click_install(win)  # Close, in the same place
            elif how == "window manager":
                self.display.close_window(win)
            elif group:
                self.assertEqual(os.getpgid(pid), pid)
                os.killpg(pid, how)
            else:
                os.kill(pid, how)
            # The window stays while the run holds.
            time.sleep(1)
            self.assertTrue(self.display.is_visible(win))
            self.assertTrue(self.prog.running())
            self.assertNotIn("apt-get upgrade -y", machine.apt_ended())
            with open(release, "w"):
                pass
            self.display.wait_window_gone(win)
        # Ended by a signal, the program says so as the shell would.
        items = self.finish(status=128 + how if isinstance(how, int) else 0)
        packages = FMX_MISSING
        self.assertEqual(machine.apt_ended(), [call.split("|")[3] for call in apt_calls(packages)])
        road, status = self.road(items, [PASSED])
        # The end of the run comes after the close was asked for.
        pi = ["Closing waits for the command line with root rights to end", "<PI Upgrade done\n",
              "Package Installer updated and all packages installed"]
        self.check_log(items, self.first_block(packages), [road, status, pi],
                       self.close_step() if how == "button" else [])
        self.check_installed()

    def test_close_waits_for_the_package_run(self):
        self.close_during_package_run("button")

    def test_window_manager_close_waits_for_the_package_run(self):
        self.close_during_package_run("window manager")

    def test_sigterm_waits_for_the_package_run(self):
        self.close_during_package_run(signal.SIGTERM)

    def test_ctrl_c_to_the_process_group_leaves_the_package_run_alone(self):
        # The run with root rights is in a group of its own: only the
        # program hears the terminal, and every apt-get gets to its end.
        self.close_during_package_run(signal.SIGINT, group=True)

    def test_a_second_ctrl_c_closes_without_waiting(self):
        # The first Ctrl+C waits for the run with root rights like the
        # window manager's close; the second saves the log at once, saying
        # that the run goes on, and ends the program. logs/ is root's: where
        # the log went is said on standard error, not in a dialog that
        # nobody would answer.
        machine = Machine("kvtest", root_logs=True)
        with Host("archive", machine.root):
            win, pid, _ = self.install_with_the_package_run_held(machine)
            os.kill(pid, signal.SIGINT)
            time.sleep(1)
            self.assertTrue(self.display.is_visible(win))
            os.kill(pid, signal.SIGINT)
            self.display.wait_window_gone(win)
            self.ends_by_itself()
            items = self.finish(status=130, logs=machine.state)
        self.said_where_the_log_went(machine)
        self.assertNotIn("apt-get upgrade -y", machine.apt_ended())
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Closing waits for the command line with root rights to end"]],
                       ["Closing without waiting: the command line with root rights still runs"])

    def ends_by_itself(self, after="the last signal"):
        """The program ends within a few seconds, with nobody to answer
        anything."""
        started = time.monotonic()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.prog.proc.wait(15)
        self.assertFalse(self.prog.running(), "the program waits for somebody:\n" + self.prog.output())
        print("\n[ exit ] ended %.1f s after %s, status %d"
              % (time.monotonic() - started, after, self.prog.proc.returncode), flush=True)

    def said_where_the_log_went(self, machine):
        """Standard error names the log's file in the user's state folder,
        once; no dialog was shown."""
        out = self.prog.output()
        self.assertEqual(out.count("The log was saved to %s/.local/state/kelvane/install" % machine.home_path), 1, out)
        self.assertEqual(self.display.windows(r"^Error$"), [])

    def signal_after_the_road(self, machine):
        """Install, then SIGTERM once the road and the package run have
        ended; the program ends by itself."""
        with Host("archive", machine.root):
            self.install_to_the_end(machine, apt_calls(FMX_MISSING))
            os.kill(self.program_pid(), signal.SIGTERM)
            self.ends_by_itself()

    def test_a_signal_after_the_road_ends_the_program_without_a_dialog(self):
        # logs/ is root's, so the log goes to the user's state folder. A
        # close that a signal began says so on standard error and ends:
        # nobody may be there to answer a dialog.
        machine = Machine("kvtest", root_logs=True)
        self.signal_after_the_road(machine)
        items = self.finish(status=143, logs=machine.state)
        self.said_where_the_log_went(machine)
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]])

    def test_a_signal_with_nowhere_to_save_the_log_puts_it_on_standard_error(self):
        # Neither logs/ nor the user's state folder can be written: nobody
        # is there to try again, so the whole log goes to standard error.
        machine = Machine("kvtest", root_logs=True)
        machine.folder("home/.local", 0o755, "kvtest")
        machine.folder("home/.local/state", 0o755)
        self.signal_after_the_road(machine)
        self.assertEqual(self.prog.wait(), 143, self.prog.output())
        self.assertEqual(os.listdir(os.path.join(machine.share, "logs")), [])
        out = self.prog.output()
        self.assertIn("failed too", out)
        told = out[out.index("Kelvane: the log follows.\n") + len("Kelvane: the log follows.\n"):]
        lines = told.split("\n")
        self.assertIn(PASSED.format(p=self.archive_path(lines)[0]), lines)
        self.assertIn("Package Installer updated and all packages installed", lines)

    # ---- the log is on disk from the first request to close ----

    HELD_SCRIPT = ("#!/bin/sh\n: > {share}/script-started\ni=0\n"
                   "while [ ! -e {share}/script-release ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done\n"
                   "echo Desktop database updated\n")

    def close_with_a_slow_script(self, then):
        """Install; once the road and the package run have ended, Close,
        whose script takes up to 20 s (as a password asked for would). Once
        the script runs, then(program's pid) does its part; the script is
        let go when the case ends. Answers the machine."""
        machine = Machine("kvtest", script=self.HELD_SCRIPT.format(share=SHARE))
        release = os.path.join(machine.share, "script-release")
        with Host("archive", machine.root):
            win = self.install_to_the_end(machine, apt_calls(FMX_MISSING))
            # Before the machine goes (cleanups run last first).
            self.addCleanup(lambda: open(release, "w").close())
            self.click_install(win)  # Close, in the same place
            kvgui.wait_for(lambda: os.path.exists(os.path.join(machine.share, "script-started")), "the script")
            then(self.program_pid(), release)
            self.display.wait_window_gone(win)
        return machine

    def test_a_signal_during_the_close_script_counts(self):
        # The signal is taken only once the script has ended and the window
        # closes: the program still ends as the signal says.
        def signal_then_release(pid, release):
            os.kill(pid, signal.SIGTERM)
            time.sleep(0.5)
            open(release, "w").close()
        self.close_with_a_slow_script(signal_then_release)
        items = self.finish(status=143)
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step())

    def test_sigkill_during_the_close_script_leaves_the_log(self):
        # The session ends while the script waits: the file written at the
        # click holds the whole road, and the script's echo that followed.
        def kill(pid, release):
            time.sleep(4)
            os.kill(pid, signal.SIGKILL)
        self.close_with_a_slow_script(kill)
        items = self.finish(status=128 + signal.SIGKILL)
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step(()))

    def test_sigkill_after_sigterm_during_the_package_run_leaves_the_log(self):
        # Logging out: SIGTERM, then SIGKILL once the grace time is over,
        # while the close waits for the package run.
        machine = Machine("kvtest")
        with Host("archive", machine.root):
            win, pid, _ = self.install_with_the_package_run_held(machine)
            os.kill(pid, signal.SIGTERM)
            time.sleep(3)
            os.kill(pid, signal.SIGKILL)
            self.display.wait_window_gone(win)
            items = self.finish(status=128 + signal.SIGKILL)
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Closing waits for the command line with root rights to end"]])

    # ---- once closing has begun, nothing starts ----

    def close_while_the_download_runs(self, after_package_run):
        """The log folder is root's, so the log goes to the user's state
        folder and a dialog says so; the host holds the download until that
        dialog is up. The window manager's close comes once the package run
        has ended, or (after_package_run false) while it holds, so that the
        close waits for it first. Then the download ends under the dialog:
        nothing may start after the log was saved, and no line may be
        shown that the file does not hold."""
        machine = Machine("kvtest", root_logs=True)
        release = self.hold_package_run(machine) if not after_package_run else None
        with Host("held", machine.root) as host:
            win = self.start(machine)
            self.click_install(win)
            if after_package_run:
                self.wait_for_package_run(machine, apt_calls(FMX_MISSING))
                # Twice in a row, as an impatient person would: the second
                # arrives while the first close's dialog runs its own loop.
                self.display.close_window(win)
                self.display.close_window(win)
            else:
                kvgui.wait_for(lambda: self.package_run_held(machine), "the package run to hold")
                self.display.close_window(win)
                time.sleep(0.5)
                self.assertTrue(self.display.is_visible(win))
                with open(release, "w"):
                    pass
            self.prog.find_window(r"^Error$")
            host.release.set()
            kvgui.wait_for(lambda: "after the log was saved: Download PAServer to" in self.prog.output(),
                           "the download to end")
            time.sleep(1)  # room for whatever would start now
            self.assertEqual(len(self.display.windows(r"^Error$")), 1)
            self.dismiss_error()
            self.display.wait_window_gone(win)
        items = self.finish(logs=machine.state)
        out = self.prog.output()
        self.assertEqual(out.count("The log was saved to %s/.local/state/kelvane/install" % machine.home_path), 1, out)
        folder, archive = self.archive_path([line.split("saved: ", 1)[1] for line in out.splitlines()
                                             if "after the log was saved: Download PAServer to" in line])
        self.assertIn("Kelvane: after the log was saved: Extraction not started: the window is closing\n", out)
        pi = ["Package Installer updated and all packages installed"]
        if not after_package_run:
            pi = ["Closing waits for the command line with root rights to end", "<PI Upgrade done\n"] + pi
        self.check_log(items, self.first_block(FMX_MISSING), [pi])
        # Nothing was extracted or copied, and the download went with the
        # private folder.
        self.assertFalse(os.path.exists(folder))
        self.assertNotIn("Extracted", out)
        self.assertEqual(os.listdir(machine.target), [])

    def test_nothing_starts_under_the_dialog_of_a_close(self):
        self.close_while_the_download_runs(after_package_run=True)

    def test_nothing_starts_under_the_dialog_of_a_close_that_waited(self):
        self.close_while_the_download_runs(after_package_run=False)

    # ---- root copies the checked bytes and no more ----

    BIG = {"paserver": PROGRAMS["paserver"] + b"#" * (1 << 20), "paconsole": PROGRAMS["paconsole"]}

    def copy_while_held(self, machine, change, programs=PROGRAMS):
        """Install, with the copy's elevation held once the programs are
        checked: change(extracted folder) does its harm then and may answer
        what to do once the copy goes on. Then Close, as a person would."""
        with Host("archive", machine.root, build_archive(programs=programs)):
            win = self.start(machine)
            self.click_install(win)
            kvgui.wait_for(machine.copy_held, "the copy to wait for pkexec")
            after = change(machine.extracted())
            machine.release_copy()
            if after:
                after()
            self.wait_for_close(win)
            self.wait_for_package_run(machine, apt_calls(FMX_MISSING))
            self.close_with_button(win)
        return self.finish()

    def replaced_after_the_check(self, replace):
        # A paserver larger than a pipe holds: the copy reads paconsole only
        # once root reads, long after the check.
        machine = Machine("kvtest", hold_copy=True)
        programs = self.BIG

        def change(extracted):
            console = os.path.join(extracted, "paconsole")
            os.unlink(console)
            replace(console)
            os.lchown(console, machine.uid, -1)
        items = self.copy_while_held(machine, change, programs)
        sizes = tuple(len(programs[n]) for n in ("paserver", "paconsole"))
        road, status = self.road(items, [PASSED], sizes)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step())
        # Root wrote the checked bytes, exactly.
        self.check_installed(programs)
        print("\n[ disk ] target after the copy: %d bytes (checked: %d)"
              % (sum(os.lstat(os.path.join(machine.target, n)).st_size for n in os.listdir(machine.target)),
                 sum(sizes)), flush=True)

    def test_paconsole_replaced_by_a_link_to_dev_zero_after_the_check(self):
        self.replaced_after_the_check(lambda path: os.symlink("/dev/zero", path))

    def test_paconsole_replaced_by_a_fifo_after_the_check(self):
        self.replaced_after_the_check(os.mkfifo)

    def copy_that_fails(self, change, programs, copy_end):
        machine = Machine("kvtest", hold_copy=True)
        items = self.copy_while_held(machine, lambda extracted: change(machine, extracted), programs)
        sizes = tuple(len(programs[n]) for n in ("paserver", "paconsole"))
        road, status = self.road(items, copy_end + ["Copy failed: Command ended with exit code 1"], sizes)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step())
        # Root made the folder its own, and left nothing in it.
        st = os.lstat(machine.target)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))
        self.assertEqual(os.listdir(machine.target), [])

    def test_a_program_that_ends_early_fails_the_copy(self):
        # Cut short after the check, before the copy reads it (paserver is
        # larger than a pipe holds).
        s, c = (len(self.BIG[n]) for n in ("paserver", "paconsole"))
        self.copy_that_fails(lambda machine, extracted: os.truncate(os.path.join(extracted, "paconsole"), 5), self.BIG,
                             [">CP paserver and paconsole ended early: %d of %d and 5 of %d bytes arrived\n" % (s, s, c)])

    def test_a_copy_whose_input_stalls_ends(self):
        # The user stops the shell's reader of the programs; root gives up
        # after its time-out. Once root has gone, the reader goes on, finds
        # nobody to read, and the run ends.
        def stop_reader(machine, extracted):
            readers = kvgui.wait_for(lambda: pgrep("-u", machine.user, "-x", "head"), "the reader of the programs")
            for pid in readers:
                os.kill(pid, signal.SIGSTOP)

            def go_on():
                kvgui.wait_for(lambda: pgrep("-u", "0", "-f", "kelvane-copy"), "root's part of the copy to start")
                kvgui.wait_for(lambda: not pgrep("-u", "0", "-f", "kelvane-copy"), "root to give up")
                for pid in readers:
                    os.kill(pid, signal.SIGCONT)
            return go_on
        self.copy_that_fails(stop_reader, self.BIG, [re.compile(r">CP paserver did not arrive within \d+ s\n")])

    # ---- sizes: the archive, its programs, root's disk ----

    def test_an_endless_archive_ends_at_the_size_limit(self):
        self.oversized_download("endless")

    def test_an_archive_announced_over_the_size_limit_is_not_fetched(self):
        self.oversized_download("announced")

    def oversized_download(self, mode):
        self.fault_case(mode, status="Download failed: the archive is larger than %d MiB" % LIMIT_MIB)
        print("\n[ disk ] %s: TMPDIR peak %d bytes (limit %d)" % (mode, self.tmp_peak, LIMIT), flush=True)
        # A little over the limit at most: the file system's own blocks.
        self.assertLessEqual(self.tmp_peak, LIMIT + (1 << 20))

    def test_a_program_over_the_size_limit_is_refused_before_root_is_asked(self):
        # A program of the limit and a byte: nothing runs with root rights.
        programs = {"paserver": PROGRAMS["paserver"] + b"\0" * (LIMIT + 1 - len(PROGRAMS["paserver"])),
                    "paconsole": PROGRAMS["paconsole"]}
        self.refused_before_root(build_archive(programs=programs), [
            ">TE PAServer-37.0/paserver\n", ">TE PAServer-37.0/paconsole\n",
            "Extracting failed: the archive's PAServer-37.0/paserver is larger than %d MiB" % LIMIT_MIB])

    def refused_before_root(self, archive, said, ignored=()):
        """Install, then Close, with an archive whose programs are refused
        once extracted: said are the extraction's lines after its echo, the
        refusal last. Nothing runs with root rights but the package run and
        Close's script. ignored as Machine takes it. Answers the temporary
        folder's peak."""
        machine = Machine("kvtest", hold_copy=True, ignored=ignored)
        with Host("archive", machine.root, archive), DiskPeak(machine.tmp) as peak:
            # A held copy would keep Close from coming: named at once.
            self.install_and_close(machine, apt_calls(FMX_MISSING),
                                   never=(machine.copy_held, "pkexec was asked for the copy"))
        items = self.finish()
        folder, path = self.archive_path(items)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [self.extraction(folder, path) + said, ["Download PAServer to " + path],
                        ["Package Installer updated and all packages installed"]], self.close_step())
        self.assertFalse(machine.copy_held(), "pkexec was asked for the copy")
        self.assertEqual(os.listdir(machine.target), [])
        return peak.bytes

    def test_a_full_disk_on_roots_side_is_named(self):
        # The target folder has room for less than paserver: root's head
        # says why it cannot write, and the copy says what it could not do.
        machine = Machine("kvtest", target_size="256k")
        with Host("archive", machine.root, build_archive(programs=self.BIG)):
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        sizes = tuple(len(self.BIG[n]) for n in ("paserver", "paconsole"))
        road, status = self.road(items, [re.compile(r">CP head: error writing 'standard output': No space left on device\n"),
                                         ">CP paserver could not be written to /usr/local/bin/PAServer-37\n",
                                         "Copy failed: Command ended with exit code 1"], sizes)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]], self.close_step())

    # ---- the extraction: bounded, ended with the program, nothing left ----

    @staticmethod
    def cut_short(name):
        """The lines after tar's own when the limit's signal ends it on the
        program name: the shell names the signal, the program the refusal."""
        return [">TE File size limit exceeded\n",
                "Extracting failed: the archive's PAServer-37.0/%s is larger than %d MiB" % (name, LIMIT_MIB)]

    def test_an_archive_that_expands_past_the_limit_is_cut_short_and_refused(self):
        # tar ends at paconsole's first write past the limit, and paconsole
        # is refused before root is asked; paserver's folder comes without
        # the file in it; the read-only folder goes with the private folder.
        archive = expanding_archive()
        peak = self.refused_before_root(archive, [">TE PAServer-37.0/paserver/\n", ">TE PAServer-37.0/paconsole\n"] +
                                        self.cut_short("paconsole"))
        print("\n[ disk ] archive of %d bytes expanding to %d: TMPDIR peak %d bytes (limit %d)"
              % (len(archive), 17 * LIMIT, peak, LIMIT), flush=True)
        self.assertLessEqual(peak, LIMIT + len(archive) + (1 << 20))
        self.assertEqual(running("kvtest", "tar"), [])

    # A sparse paconsole costs the archive a few KiB whatever size it is
    # listed at: one that ends in a hole in each sparse format that GNU tar
    # reads, and one whose data lies at its end; and one for a program
    # started with the limit's signal ignored, which its runs would keep.
    # (tar's options, data at the end, the signals ignored at the start)
    SPARSE_CASES = {"gnu": (["--format=gnu"], False, ()),
                    "pax_0_0": (["--format=pax", "--sparse-version=0.0"], False, ()),
                    "pax_0_1": (["--format=pax", "--sparse-version=0.1"], False, ()),
                    "pax_1_0": (["--format=pax", "--sparse-version=1.0"], False, ()),
                    "data_at_the_end": (["--format=gnu"], True, ()),
                    "started_ignoring_the_limits_signal": (["--format=gnu"], False, ("XFSZ",))}

    def sparse_paconsole_refused(self, case):
        # tar ends at paconsole's truncate or write past the limit, before
        # root is asked, and what it wrote goes with the private folder.
        options, data_at_end, ignored = self.SPARSE_CASES[case]
        archive = sparse_archive(options, data_at_end)
        peak = self.refused_before_root(archive, [">TE PAServer-37.0/paserver\n", ">TE PAServer-37.0/paconsole\n"] +
                                        self.cut_short("paconsole"), ignored)
        print("\n[ disk ] sparse %s: archive of %d bytes listing %d: TMPDIR peak %d bytes (limit %d)"
              % (case, len(archive), 64 * LIMIT, peak, LIMIT), flush=True)
        self.assertLessEqual(peak, LIMIT + len(archive) + (1 << 20))
        self.assertEqual(running("kvtest", "tar"), [])

    def test_a_sparse_paconsole_over_the_limit_is_refused_gnu(self):
        self.sparse_paconsole_refused("gnu")

    def test_a_sparse_paconsole_over_the_limit_is_refused_pax_0_0(self):
        self.sparse_paconsole_refused("pax_0_0")

    def test_a_sparse_paconsole_over_the_limit_is_refused_pax_0_1(self):
        self.sparse_paconsole_refused("pax_0_1")

    def test_a_sparse_paconsole_over_the_limit_is_refused_pax_1_0(self):
        self.sparse_paconsole_refused("pax_1_0")

    def test_a_sparse_paconsole_whose_data_lies_at_its_end_is_refused(self):
        self.sparse_paconsole_refused("data_at_the_end")

    def test_a_sparse_paconsole_is_refused_when_the_program_started_ignoring_the_limits_signal(self):
        self.sparse_paconsole_refused("started_ignoring_the_limits_signal")

    def test_closing_during_the_extraction_ends_it(self):
        # tar reads through a gigabyte before it gets to the programs; the
        # window manager closes the window meanwhile. tar ends with the
        # program, before the private folder goes, and nothing is copied.
        machine = Machine("kvtest", hold_copy=True)
        with Host("archive", machine.root, expanding_archive(filler=2 << 30)):
            win = self.start(machine)
            self.click_install(win)
            self.wait_for_package_run(machine, apt_calls(FMX_MISSING))
            kvgui.wait_for(lambda: running(machine.user, "tar"), "tar to run")
            self.display.close_window(win)
            self.display.wait_window_gone(win)
            items = self.finish()
        self.assertEqual(running(machine.user, "tar"), [], "tar outlived the program")
        folder, path = self.archive_path(items)
        stopped = items.index("Extraction stopped: the window is closing")
        self.assertLess(items.index(self.extraction(folder, path)[0]), stopped)
        # The run's end may come in before the log is saved, or after.
        self.assertIn(items[stopped + 1:], [[], ["Extracting failed: Command ended by signal 9"]])
        self.assertFalse(machine.copy_held(), "pkexec was asked for the copy")
        self.assertEqual(os.listdir(machine.target), [])

    # ---- the log file: one per run, moved at once when its disk fills ----

    def test_two_runs_that_close_in_the_same_second_keep_a_log_each(self):
        # Logging out ends every program at once: one run that installed and
        # one that stood idle get SIGTERM in the same second (a clock that
        # stands still makes sure of that, however busy the machine is).
        machine = Machine("kvtest", frozen_clock="2026-12-05 14:03:07")
        with Host("archive", machine.root):
            win = self.install_to_the_end(machine, apt_calls(FMX_MISSING))
            installed = self.program_pid()
            idle = kvgui.Program(self.display, [self.session, machine.report + "-idle", self.program],
                                 user=machine.user, binds=machine.binds(), env=machine.env, tmphome=False,
                                 stage=self.stage)
            idle.start()
            self.addCleanup(idle.cleanup)
            self.addCleanup(idle.stop)
            kvgui.wait_for(lambda: len(self.display.windows(MAIN_WINDOW)) == 2, "the second window")
            other = [pid for pid in pgrep("-f", self.program_pattern()) if pid != installed]
            self.assertEqual(len(other), 1, other)
            os.kill(installed, signal.SIGTERM)
            os.kill(other[0], signal.SIGTERM)
            self.display.wait_window_gone(win)
            self.assertEqual(idle.wait(), 143, idle.output())
            self.assertFalse(idle.sanitizer_report(), idle.output())
        self.assertEqual(self.prog.wait(), 143, self.prog.output())
        self.assertFalse(self.prog.sanitizer_report(), self.prog.output())
        logs = os.path.join(machine.share, "logs")
        files = sorted(os.listdir(logs))
        print("\n[ logs ] %s" % ", ".join(files), flush=True)
        self.assertEqual(files, ["install261205-140307-2.log", "install261205-140307.log"])
        runs = []
        for name in files:
            with open(os.path.join(logs, name), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(BOM) and data.endswith(b"\n"), data[:40])
            runs.append(log_items(data))
        # Whichever took which name: each file holds its own run whole.
        road_run, idle_run = runs if any(line.startswith("Passed: ") for line in runs[0]) else runs[::-1]
        road, status = self.road(road_run, [PASSED])
        self.check_log(road_run, self.first_block(FMX_MISSING),
                       [road, status, ["Package Installer updated and all packages installed"]])
        self.check_log(idle_run, [], [])
        self.assertEqual(os.listdir(machine.tmp), [])

    def test_a_log_whose_disk_fills_moves_to_the_state_folder_at_once(self):
        # logs/ has room for a few kilobytes. After Close, while the close
        # waits for the package run, apt-get says more than fits: the whole
        # log moves to the user's state folder at that line, and the session
        # ends with SIGKILL before the close could go on.
        machine = Machine("kvtest", logs_size="8k")
        said, held = os.path.join(machine.work, "said"), os.path.join(machine.work, "never")
        long_line = "Unpacking " + "x" * 12000
        machine.write("work/plan", "".join("%s\t%s\t%s\n" % step for step in [
            ("apt-get upgrade -y", "wait", said), ("apt-get upgrade -y", "out", long_line),
            ("apt-get dist-upgrade -y", "out", "Calculating upgrade..."), ("apt-get dist-upgrade -y", "wait", held)]))
        with Host("archive", machine.root):
            win, pid, _ = self.install_with_the_package_run_held(machine, [said, held])
            self.click_install(win)  # Close, in the same place
            # The small file system is the program's alone: seen through its
            # root.
            logs = "/proc/%d/root%s/logs" % (pid, SHARE)
            kvgui.wait_for(lambda: os.listdir(logs), "the log file")
            open(said, "w").close()
            name = os.listdir(logs)[0]
            moved = os.path.join(machine.state, name)
            kvgui.wait_for(lambda: os.path.exists(moved) and b"Calculating upgrade" in open(moved, "rb").read(),
                           "the log in the state folder with the lines after the disk filled")
            with open(os.path.join(logs, name), "rb") as f:
                kept = f.read()
            os.kill(pid, signal.SIGKILL)
            self.display.wait_window_gone(win)
            self.assertEqual(self.prog.wait(), 128 + signal.SIGKILL, self.prog.output())
        with open(moved, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(BOM) and data.endswith(b"\n"), data[:40])
        items = log_items(data)
        road, status = self.road(items, [PASSED])
        pieces = [long_line[i:i + 1024] for i in range(0, len(long_line), 1024)]
        pi = (["Closing waits for the command line with root rights to end"] + ["<PI " + p for p in pieces[:-1]] +
              ["<PI " + pieces[-1] + "\n", "<PI Calculating upgrade...\n"])
        self.check_log(items, self.first_block(FMX_MISSING), [road, status, pi])
        # What stayed in logs/ took lines after Close and ends with a whole
        # one; the state folder's file holds all of it and more.
        self.assertIn(b"\nClosing waits for the command line with root rights to end\n", kept)
        self.assertTrue(kept.endswith(b"\n") and data.startswith(kept) and len(kept) < len(data), kept[-80:])
        print("\n[ logs ] logs/ kept %d bytes; %s holds %d" % (len(kept), moved, len(data)), flush=True)
        self.assertEqual(os.listdir(machine.tmp), [])

    def log_file_of_the_install(self, logs, before):
        """The name of the one log file in logs (a folder as this process
        reaches it), which the Install click made: it bears the click's
        local time, which lies between before (taken before the program
        started) and now."""
        now = time.time()
        names = [name for name in os.listdir(logs) if name.endswith(".log")]
        self.assertEqual(len(names), 1, "not one log file from the Install click on: %s" % names)
        m = re.fullmatch(r"install(\d{6}-\d{6})\.log", names[0])
        self.assertIsNotNone(m, names[0])
        stamps = [time.strftime("%y%m%d-%H%M%S", time.localtime(t)) for t in (before, now)]
        self.assertTrue(stamps[0] <= m.group(1) <= stamps[1], (names[0], stamps))
        return names[0]

    def full_log_disk_with_nowhere_to_move(self, state_folder, refusal):
        """logs/ has room for a few kilobytes, and the user's state folder
        (state_folder, as Machine takes it) cannot take the log. After Close,
        while the close waits for the package run, apt-get says more than
        fits: the file in logs/ keeps what it has, never shorter, never cut
        within a line, and nothing stays in the state folder. The run ends,
        the close goes on with Close's script and fails: a dialog, and
        standard error says why once (refusal: a pattern of why the state
        folder would not do either). The window stays open; the session ends
        with SIGKILL."""
        machine = Machine("kvtest", logs_size="8k", state_folder=state_folder,
                          script="#!/bin/sh\n: > %s/script-ran\necho Desktop database updated\n" % SHARE)
        said = os.path.join(machine.work, "said")
        long_line = "Unpacking " + "x" * 12000
        machine.write("work/plan", "".join("%s\t%s\t%s\n" % step for step in [
            ("apt-get upgrade -y", "wait", said), ("apt-get upgrade -y", "out", long_line),
            ("apt-get dist-upgrade -y", "out", "Calculating upgrade...")]))
        closing = "Closing waits for the command line with root rights to end"
        with Host("archive", machine.root):
            before = time.time()
            win, pid, _ = self.install_with_the_package_run_held(machine, [said])
            # The small file system is the program's alone: seen through its
            # root, while it runs.
            root = "/proc/%d/root" % pid
            name = self.log_file_of_the_install(root + SHARE + "/logs", before)
            path = root + SHARE + "/logs/" + name

            def content():
                with open(path, "rb") as f:
                    return f.read()
            # Its size, looked at now and then, and every call that could
            # change it: a piece of a line written and taken back at once is
            # seen by the calls alone.
            with FileCalls(pid, SHARE + "/logs/" + name) as calls:
                with SizeWatch(path) as watch:
                    self.click_install(win)  # Close, in the same place
                    # Every line goes in at once: the road's end and the
                    # close's wait are in before the disk fills.
                    kvgui.wait_for(lambda: b"\nPassed: cp -a " in content() and
                                   ("\n%s\n" % closing).encode() in content(),
                                   "the road's end and the close's wait in the log file")
                    at_close = content()
                    open(said, "w").close()
                    self.prog.find_window(r"^Error$")
                    self.dismiss_error()
                    time.sleep(1)
                    self.assertTrue(self.display.is_visible(win), "the window closed without its log")
                    self.assertTrue(self.prog.running())
                data = content()
                left = [os.path.join(top, n) for top, _, files in os.walk(root + machine.state_home) for n in files]
                os.kill(pid, signal.SIGKILL)
                self.display.wait_window_gone(win)
                self.assertEqual(self.prog.wait(), 128 + signal.SIGKILL, self.prog.output())
        cut_short = [(asked, wrote) for asked, wrote in calls.writes if 0 <= wrote < asked]
        print("\n[ logs ] %s: the file in logs/ took the sizes %s; it keeps %d bytes; after Close %d writes on it, "
              "%d of them cut short, %d failed; truncated to %s"
              % (state_folder, " ".join(map(str, watch.sizes)), len(data), len(calls.writes), len(cut_short),
                 sum(wrote < 0 for _, wrote in calls.writes), calls.cuts or "never"), flush=True)
        self.assertTrue(any(wrote == asked for asked, wrote in calls.writes), "strace saw no write on the file, only on %s" % sorted(calls.others))
        self.assertNotIn(-1, watch.sizes, "the file in logs/ went away for a while")
        self.assertEqual(watch.sizes, sorted(watch.sizes), "the file in logs/ got shorter")
        self.assertTrue(data.startswith(at_close), "what the file held at Close was rewritten")
        self.assertTrue(data.startswith(BOM) and data.endswith(b"\n"), data[-80:])
        self.assertEqual(left, [], "a file of the log is left in the state folder")
        self.assertTrue(os.path.exists(os.path.join(machine.share, "script-ran")), "Close's script did not run")
        # The file holds the log's first lines, as many as fit: the header,
        # the road, the close's wait and what the run said, up to a line
        # that did not fit; no line after that one.
        items = log_items(data)
        road, status = self.road(items, [PASSED])
        pieces = [long_line[i:i + 1024] for i in range(0, len(long_line), 1024)]
        later = ([closing] + ["<PI " + p for p in pieces[:-1]] +
                 ["<PI " + pieces[-1] + "\n", "<PI Calculating upgrade...\n",
                  "Package Installer updated and all packages installed"] + self.close_step())
        first = self.first_block(FMX_MISSING)
        kept = len(items) - len(HEADER) - len(first) - len(road) - len(status)
        self.assertTrue(0 < kept < len(later), "\n".join(items))
        self.check_log(items, first, [road, status, later[:kept]])
        # The close's failure, said once, as the dialog says it.
        out = self.prog.output()
        failure = re.compile(r"^Kelvane: [^\n]*No space left on device[^\n]*\n"
                             r"Saving the log to %s/kelvane/install%s(-\d+)?\.log failed too: [^\n]*%s[^\n]*\n"
                             r"%s holds the log up to where its disk filled\.$"
                             % (re.escape(machine.state_home), name[len("install"):-len(".log")], refusal,
                                re.escape(SHARE + "/logs/" + name)), re.M)
        self.assertEqual(len(list(failure.finditer(out))), 1, out)
        said_twice = [m for m in set(re.split(r"^Kelvane: ", out, flags=re.M)[1:])
                      if out.count("Kelvane: " + m) > 1]
        self.assertEqual(said_twice, [], "said more than once:\n" + out)
        self.assertEqual(os.listdir(machine.tmp), [])
        # Never cut, not even for a moment: a SIGKILL then would leave a
        # piece of a line at the end.
        self.assertEqual(cut_short, [], "a piece of a line went into the file in logs/ (bytes asked, written)")
        self.assertEqual(calls.cuts, [], "the file in logs/ was cut back")

    def test_a_full_log_disk_and_a_state_folder_that_cannot_be_made_fail_the_close(self):
        self.full_log_disk_with_nowhere_to_move("unwritable", "Cannot create folder [^\\n]*Permission denied")

    def test_a_full_log_disk_that_holds_the_state_folder_too_fails_the_close(self):
        self.full_log_disk_with_nowhere_to_move("on the log disk", "No space left on device")

    # ---- the display goes away ----

    def lose_display(self, machine, before, awaited):
        """Once the log file that the Install click made holds the pieces
        awaited (bytes), the X server ends: the program ends by itself with
        status 1, and that file holds the log, the display's loss included.
        before: a time from before the program started. Answers the log's
        lines."""
        logs = os.path.join(machine.share, "logs")

        def holds_all():
            files = os.listdir(logs) if os.path.isdir(logs) else []
            if len(files) != 1:
                return False
            with open(os.path.join(logs, files[0]), "rb") as f:
                data = f.read()
            return all(piece in data for piece in awaited)
        kvgui.wait_for(holds_all, "the log file with %s" % awaited)
        name = self.log_file_of_the_install(logs, before)
        self.display.stop()
        self.ends_by_itself("the display ended")
        items = self.finish(status=1)
        self.assertEqual(os.listdir(logs), [name])
        return items

    def test_losing_the_display_during_the_package_run_ends_the_program_and_leaves_the_run(self):
        machine = Machine("kvtest")
        release = os.path.join(machine.work, "release")
        machine.write("work/plan", "apt-get update\tout\tReading package lists... Done\n"
                                   "apt-get upgrade -y\twait\t%s\n" % release)
        with Host("archive", machine.root):
            before = time.time()
            self.install_with_the_package_run_held(machine, [release])
            items = self.lose_display(machine, before, [b"\nPassed: cp -a ", b"\n<PI Reading package lists... Done\n"])
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["<PI Reading package lists... Done\n"]],
                       ["Display lost: the program ends; the command line with root rights still runs"])
        # The run with root rights still holds, and goes to its end once let
        # go, with nobody left to read what it says.
        self.assertNotIn("apt-get upgrade -y", machine.apt_ended())
        open(release, "w").close()
        self.package_run_ended()
        self.assertEqual(machine.apt_ended(), [call.split("|")[3] for call in apt_calls(FMX_MISSING)])

    def test_losing_the_display_during_the_extraction_ends_it(self):
        # tar reads through a gigabyte before it gets to the programs. The
        # package run has ended before the display goes, so that no command
        # line with root rights runs then (the copy waits for the extraction).
        machine = Machine("kvtest", hold_copy=True)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in tars_in(machine)])
        with Host("archive", machine.root, expanding_archive(filler=2 << 30)):
            before = time.time()
            win = self.start(machine)
            self.click_install(win)
            self.wait_for_package_run(machine, apt_calls(FMX_MISSING))
            kvgui.wait_for(lambda: tars_in(machine), "tar to run")
            items = self.lose_display(machine, before, [b"\nDownload PAServer to ",
                                                        b"\nPackage Installer updated and all packages installed\n"])
        kvgui.wait_for(lambda: not tars_in(machine), "tar to end with the program", timeout=3)
        folder, path = self.archive_path(items)
        self.check_log(items, self.first_block(FMX_MISSING),
                       [self.extraction(folder, path), ["Download PAServer to " + path],
                        ["Package Installer updated and all packages installed"]],
                       ["Display lost: the program ends", "Extraction stopped: the window is closing"])
        self.assertFalse(machine.copy_held(), "pkexec was asked for the copy")
        self.assertEqual(os.listdir(machine.target), [])

    # ---- commands with root rights start in a known state ----

    def test_the_users_umask_does_not_reach_root(self):
        # umask 000: whatever root made would be everybody's to change.
        # The close script and the package run say what they got. apt-get
        # keeps SIGPIPE ignored, as it is in the program: it must not die of
        # a line written after the program has gone.
        machine = Machine("kvtest", umask=0, plan=[("apt-get update", "umask", ""), ("apt-get update", "sigpipe", "")],
                          script='#!/bin/sh\necho "umask $(umask)"\necho Desktop database updated\n')
        with Host("archive", machine.root):
            self.install_and_close(machine, apt_calls(FMX_MISSING))
        items = self.finish()
        road, status = self.road(items, [PASSED])
        self.check_log(items, self.first_block(FMX_MISSING),
                       [road, status, ["<PI umask 0022\n", "<PI SIGPIPE ignored\n",
                                       "Package Installer updated and all packages installed"]],
                       self.close_step(("umask 0022\n", "Desktop database updated\n")))
        self.check_installed()
        for top, folders, files in os.walk(machine.target):
            for name in [top] + [os.path.join(top, n) for n in folders + files]:
                self.assertEqual(os.lstat(name).st_uid, 0, name)

    def test_a_sh_first_on_the_users_path_never_runs_as_root(self):
        machine = Machine("kvtest", sh_first_on_path=True)
        self.whole_road_with(machine)
        self.assertNotIn("0", machine.users_of_sh())

    # ---- the temporary folder ----

    def test_a_relative_temporary_folder(self):
        # TMPDIR=kvtmp: the program starts in the home folder, and its
        # private folder lies in /home/kvtest/kvtmp wherever a command runs.
        self.whole_road_with(Machine("kvtest", tmpdir="kvtmp"))

    def test_window_closed_during_a_slow_download(self):
        machine = Machine("kvtest")
        with Host("slow", machine.root) as host:
            win = self.start(machine)
            self.click_install(win)
            kvgui.wait_for(lambda: host.requests, "the download to start")
            # Install is still there; a second click starts nothing.
            self.click_install(win)
            # Twice: the second close finds the first done (one log file).
            self.display.close_window(win)
            self.display.close_window(win)
            self.display.wait_window_gone(win)
            items = self.finish()  # the program ends without waiting for the download
        self.check_header(items)
        rest = items[len(HEADER):]
        first = self.first_block(FMX_MISSING)
        self.assertEqual(rest[:len(first)], first)
        # What the package manager managed to say is all there is: nothing of
        # the server road but its start, and nothing of a second start.
        self.assertTrue(all(line.startswith("<PI ") or line == "Package Installer updated and all packages installed"
                            for line in rest[len(first):]), rest)
        self.assertEqual(host.requests, [ARCHIVE_PATH])


if __name__ == "__main__":
    unittest.main(verbosity=2)
