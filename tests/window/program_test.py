#!/usr/bin/env python3
"""The real installer program on a virtual display, driven with the pointer
and the window manager's close, in a private mount namespace whose
"/usr/local/share/paserver37" is a folder of this test's own.

Environment: KV_KELVANE (the program), KV_SHOTS (folder for screenshots),
optionally KV_SCREENSHOT (where to keep the user-mode picture, e.g. the
README's docs/screenshot.png)."""
import datetime
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import kvgui  # noqa: E402

KELVANE = os.environ["KV_KELVANE"]
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHOTS = os.environ.get("KV_SHOTS", tempfile.gettempdir())
SHARE = "/usr/local/share/paserver37"
MAIN_WINDOW = r"^Delphi 13\.0 Kelvane for "
CLOSE_BUTTON = (536 + 54, 487 + 13)  # centre of Close in the client area
BOM = b"\xef\xbb\xbf"
LOG_NAME = re.compile(r"^install(\d{6}-\d{6})\.log$")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class RealProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = kvgui.Stage()
        cls.program = cls.stage.add(KELVANE)
        cls.display = kvgui.Display()
        cls.display.start()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()
        cls.stage.remove()

    def setUp(self):
        self.share = tempfile.mkdtemp(prefix="kvshare-")
        os.chmod(self.share, 0o755)
        # Root's state folder stays the machine's own: a log saved there goes
        # to a folder of the test's.
        self.state = tempfile.mkdtemp(prefix="kvstate-")
        self.prog = None

    def tearDown(self):
        if self.prog:
            self.prog.stop()
            self.prog.cleanup()
        shutil.rmtree(self.share, ignore_errors=True)
        shutil.rmtree(self.state, ignore_errors=True)

    def start(self, user=None, env=None, wrapper=(), binds=None):
        """wrapper: a command that starts the program given behind it;
        binds: more folders over system paths (a user's home folder is then
        one of them, or else an empty one of its own)."""
        if user:
            subprocess.run(["chown", "%s:%s" % (user, user), self.share], check=True)
        self.prog = kvgui.Program(self.display, list(wrapper) + [self.program], user=user,
                                  binds=dict({SHARE: self.share}, **(binds or {})), stage=self.stage,
                                  env=dict({"XDG_STATE_HOME": self.state}, **(env or {})), tmphome=not binds)
        self.prog.start()
        self.started = datetime.datetime.now().replace(microsecond=0)
        return self.prog.find_window(MAIN_WINDOW)

    def ended_cleanly(self):
        self.assertEqual(self.prog.wait(), 0, self.prog.output())
        self.assertFalse(self.prog.sanitizer_report(), self.prog.output())

    def settled_screenshot(self, win, path):
        """A picture of the window once it has stopped changing."""
        previous = None
        for _ in range(100):
            self.display.screenshot(path, win)
            with open(path, "rb") as f:
                now = f.read()
            if now == previous:
                return path
            previous = now
            time.sleep(0.2)
        self.fail("the window kept changing")

    def log_file(self):
        """Path and bytes of the one log file, after checking its name."""
        files = os.listdir(os.path.join(self.share, "logs"))
        self.assertEqual(len(files), 1, files)
        m = LOG_NAME.match(files[0])
        self.assertIsNotNone(m, files[0])
        when = datetime.datetime.strptime(m.group(1), "%y%m%d-%H%M%S")
        self.assertTrue(self.started <= when <= datetime.datetime.now(), files[0])
        path = os.path.join(self.share, "logs", files[0])
        with open(path, "rb") as f:
            return path, f.read()

    def check_log(self, data, user, uid, root):
        self.assertTrue(data.startswith(BOM))
        self.assertTrue(data.endswith(b"\n"))
        self.assertNotIn(b"\r", data)
        lines = data[len(BOM):-1].decode("utf-8").split("\n")
        prefixes = ["Application started on ", "Lib version: Ombrix V1.0.1.13 for Delphi 13.0", "Distribution: ",
                    "User: %s (%d)" % (user, uid) if user else "User: ", "Language: ", "Kernel: ", "CPU: "]
        if root:
            prefixes.append("Attention: This installer must run without root rights in the user context!")
        self.assertEqual(len(lines), len(prefixes), lines)
        for line, prefix in zip(lines, prefixes):
            self.assertTrue(line.startswith(prefix), (line, prefix))
        # Only the header: no command ran.
        self.assertFalse(any(line.startswith((">", "<")) for line in lines), lines)

    def test_user_mode_window_saves_its_log_when_the_window_manager_closes_it(self):
        win = self.start(user="kvtest")
        self.assertTrue(self.display.title(win).startswith("Delphi 13.0 Kelvane for "))
        self.assertEqual(self.display.geometry(win)[2:], (652, 528))
        shot = self.settled_screenshot(win, os.path.join(SHOTS, "window-user-mode.png"))
        if os.environ.get("KV_SCREENSHOT"):
            shutil.copyfile(shot, os.environ["KV_SCREENSHOT"])

        self.display.close_window(win)
        self.display.wait_window_gone(win)
        self.ended_cleanly()
        path, data = self.log_file()
        kvtest = pwd.getpwnam("kvtest")
        self.assertEqual(os.stat(path).st_uid, kvtest.pw_uid)
        self.check_log(data, "kvtest", kvtest.pw_uid, root=False)

    def test_header_and_log_file_are_utf_8_in_an_8_bit_locale(self):
        # Under fr_FR.ISO-8859-1 the C library names December "d\xe9c." with
        # one Latin-1 byte; the window and the file hold UTF-8. The clock
        # stands still on a December day (libfaketime; the main loop's own
        # clock keeps running).
        env = {"LANG": "fr_FR.ISO-8859-1", "LD_PRELOAD": FAKETIME, "FAKETIME": "2025-12-05 14:03:07",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        # An ASan build's runtime need not come first with a library
        # preloaded (other builds ignore the variable).
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        win = self.start(user="kvtest", env=env)
        self.display.close_window(win)
        self.display.wait_window_gone(win)
        self.ended_cleanly()
        files = os.listdir(os.path.join(self.share, "logs"))
        self.assertEqual(files, ["install251205-140307.log"])
        with open(os.path.join(self.share, "logs", files[0]), "rb") as f:
            data = f.read()
        with open("/etc/os-release") as f:
            pretty = re.search(r'^PRETTY_NAME="?([^"\n]*)"?$', f.read(), re.M).group(1)
        first = data[len(BOM):].split(b"\n")[0]
        self.assertEqual(first, ("Application started on %s for kvtest in French (France) at 05-d\u00e9c.-25 14:03:07"
                                 % pretty).encode("utf-8"))
        self.assertTrue(data.startswith(BOM))
        data.decode("utf-8")  # the whole file is UTF-8
        self.assertNotIn("Pango", self.prog.output())

    def test_root_mode_close_button_closes_at_once(self):
        win = self.start()
        self.display.click(win, *CLOSE_BUTTON)
        self.display.wait_window_gone(win)
        self.ended_cleanly()
        path, data = self.log_file()
        self.assertEqual(os.stat(path).st_uid, 0)
        # The user named is the one who started root's session: the facts' business.
        self.check_log(data, None, None, root=True)

    def test_ctrl_c_ends_the_run_command_on_its_virtual_display_after_saving_the_log(self):
        # The run command's way without a graphical session, as root: the
        # script's own virtual X server, then Ctrl+C, which a terminal sends
        # to the whole foreground process group.
        script = os.path.join(REPO, "scripts", "on-virtual-display.sh")
        env = dict(os.environ, XDG_STATE_HOME=self.state, NO_AT_BRIDGE="1")
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([kvgui.NSRUN, "--bind", "%s=%s" % (self.share, SHARE), "--", "bash", script, self.program],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        self.started = datetime.datetime.now().replace(microsecond=0)
        line = proc.stdout.readline().decode()
        m = re.fullmatch(r"Kelvane runs on the virtual X server (:\d+) \(no graphical session\); end it with Ctrl\+C\.\n",
                         line)
        self.assertIsNotNone(m, line)
        display = m.group(1)

        def window_up():
            if proc.poll() is not None:
                self.fail("the run command ended (status %s): %s" % (proc.returncode, proc.stdout.read().decode()))
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", MAIN_WINDOW],
                                  env=dict(env, DISPLAY=display), capture_output=True).stdout.strip()
        kvgui.wait_for(window_up, "the window on " + display)
        os.killpg(proc.pid, signal.SIGINT)
        try:
            status = proc.wait(kvgui.WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("the run command did not end")
        out = proc.stdout.read().decode("utf-8", "replace")
        self.assertEqual(status, 130, out)
        self.assertIsNone(kvgui.SANITIZER_REPORT.search(out), out)
        self.assertFalse(os.path.exists("/tmp/.X%s-lock" % display[1:]), "the virtual X server is gone")
        _, data = self.log_file()
        self.check_log(data, None, None, root=True)

    def dismiss(self, dialog):
        """Dismissed like a person would: pointer on the dialog, Return."""
        x, y, w, h = self.display.geometry(dialog)
        self.display.xdotool("mousemove", x + w // 2, y + h // 2)
        self.display.key("Return")
        self.display.wait_window_gone(dialog)

    def block_log_folder(self):
        """A file where the log folder belongs: not even root can save there."""
        blocker = os.path.join(self.share, "logs")
        with open(blocker, "w") as f:
            f.write("in the way\n")
        return blocker

    def test_a_log_that_cannot_be_saved_in_its_folder_goes_to_the_state_folder(self):
        self.block_log_folder()
        win = self.start()
        self.display.click(win, *CLOSE_BUTTON)
        dialog = self.prog.find_window(r"^Error$")
        self.settled_screenshot(dialog, os.path.join(SHOTS, "window-save-failed.png"))
        kvgui.wait_for(lambda: "instead." in self.prog.output(), "the message on standard error")
        saved = os.listdir(os.path.join(self.state, "kelvane"))
        self.assertEqual(len(saved), 1, saved)
        self.assertIn('Kelvane: Cannot create file "/usr/local/share/paserver37/logs/%s". Not a directory\n'
                      "The log was saved to %s/kelvane/%s instead.\n" % (saved[0], self.state, saved[0]),
                      self.prog.output())
        # The log is saved before the dialog shows; the window closes once
        # the dialog is dismissed.
        self.assertTrue(self.display.is_visible(win))
        self.dismiss(dialog)
        self.display.wait_window_gone(win)
        self.ended_cleanly()
        with open(os.path.join(self.state, "kelvane", saved[0]), "rb") as f:
            self.check_log(f.read(), None, None, root=True)

    def test_a_log_that_cannot_be_saved_anywhere_keeps_the_window(self):
        blocker = self.block_log_folder()
        # The state folder lies below a plain file too.
        win = self.start(env={"XDG_STATE_HOME": os.path.join(blocker, "state")})
        self.display.click(win, *CLOSE_BUTTON)
        dialog = self.prog.find_window(r"^Error$")
        kvgui.wait_for(lambda: "failed too" in self.prog.output(), "the message on standard error")
        self.assertRegex(self.prog.output(),
                         r'Kelvane: Cannot create file "/usr/local/share/paserver37/logs/install\d{6}-\d{6}\.log"\. '
                         r'Not a directory\nSaving the log to .*/logs/state/kelvane/install\d{6}-\d{6}\.log failed too: ')
        self.dismiss(dialog)
        self.assertTrue(self.display.is_visible(win))
        self.assertTrue(self.prog.running())

        # Once the way is free, the next close saves the log.
        os.remove(blocker)
        self.display.click(win, *CLOSE_BUTTON)
        self.display.wait_window_gone(win)
        self.ended_cleanly()
        _, data = self.log_file()
        self.assertTrue(data.startswith(BOM + b"Application started on "))

    def test_closed_standard_descriptors_are_taken_by_dev_null(self):
        # Started with all three closed, the program would get its X
        # connection as 2 and say a failure's text into it.
        win = self.start(wrapper=["/bin/sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"])
        pids = kvgui.wait_for(lambda: subprocess.run(["pgrep", "-f", "^%s( |$)" % re.escape(self.program)],
                                                     capture_output=True, text=True).stdout.split(), "the program")
        self.assertEqual(len(pids), 1, pids)
        # The device, not the path: in a chroot the kernel names the
        # namespace's /dev/null by a path that this side cannot see.
        null = os.stat("/dev/null")
        for fd in (0, 1, 2):
            held = os.stat("/proc/%s/fd/%d" % (pids[0], fd))
            self.assertTrue(stat.S_ISCHR(held.st_mode) and held.st_rdev == null.st_rdev,
                            (fd, os.readlink("/proc/%s/fd/%d" % (pids[0], fd))))
        self.display.close_window(win)
        self.display.wait_window_gone(win)
        self.assertEqual(self.prog.wait(), 0)
        self.log_file()

    def test_a_relative_state_folder_or_home_gives_way_to_the_password_database(self):
        # logs/ is root's, so the log goes to the user's state folder. The
        # XDG rules ignore a relative path; the home folder then comes from
        # the password database, not from the folder the program started in.
        kvtest = pwd.getpwnam("kvtest")
        cases = [("relative XDG_STATE_HOME", {"XDG_STATE_HOME": "state"}, "state"),
                 ("relative HOME", {"XDG_STATE_HOME": "", "HOME": "home"}, "home")]
        for name, env, relative in cases:
            with self.subTest(case=name):
                home = tempfile.mkdtemp(prefix="kvhome-")
                self.addCleanup(shutil.rmtree, home, ignore_errors=True)
                os.chown(home, kvtest.pw_uid, kvtest.pw_gid)
                os.makedirs(os.path.join(self.share, "logs"), exist_ok=True)
                win = self.start(user="kvtest", env=env, binds={kvtest.pw_dir: home})
                self.display.close_window(win)
                dialog = self.prog.find_window(r"^Error$")
                saved = os.listdir(os.path.join(home, ".local", "state", "kelvane"))
                self.assertEqual(len(saved), 1, saved)
                self.assertIn("The log was saved to %s/.local/state/kelvane/%s instead." % (kvtest.pw_dir, saved[0]),
                              self.prog.output())
                self.dismiss(dialog)
                self.display.wait_window_gone(win)
                self.ended_cleanly()
                self.assertFalse(os.path.exists(os.path.join(home, relative)), "a folder under the starting folder")
                with open(os.path.join(home, ".local", "state", "kelvane", saved[0]), "rb") as f:
                    self.check_log(f.read(), "kvtest", kvtest.pw_uid, root=False)
                self.prog.stop()
                self.prog.cleanup()
                self.prog = None
                shutil.rmtree(os.path.join(self.share, "logs"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
