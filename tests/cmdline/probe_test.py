#!/usr/bin/env python3
"""Runs that need the machine around the runner: the real pkexec as a user
whom polkit grants and as one whom it refuses, and a shell that cannot be
started. The probe program runs in a private mount namespace; as a test user
it runs from a staged copy that the user can read.

    probe_test.py ElevatedRun|NoShell
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ["KV_PROBE"]
NSRUN = os.environ["KV_NSRUN"]
STAGE = os.environ["KV_STAGE"]
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:")


class ProbeCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="kvprobe-")
        subprocess.run([STAGE, cls.stage, PROBE], check=True)
        cls.probe = os.path.join(cls.stage, os.path.basename(PROBE))
        # A test user's environment starts empty: pass the sanitizer options
        # on (the suppression lists are built into the programs).
        cls.env = []
        for var in SANITIZER_VARS:
            value = os.environ.get(var)
            if value is not None:
                cls.env += ["--setenv", var + "=" + value]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def run_probe(self, nsrun_options, mode, command, umask=-1):
        # Standard input is a pipe, as a terminal would be something of the
        # user's: a run with root rights must not read it.
        proc = subprocess.run([NSRUN] + nsrun_options + self.env + ["--", self.probe, mode, command],
                              input="", capture_output=True, text=True, timeout=120, umask=umask)
        self.assertIsNone(SANITIZER_REPORT.search(proc.stderr), proc.stderr)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return proc.stdout.splitlines(keepends=True)


class ElevatedRun(ProbeCase):
    def test_pkexec_outcomes(self):
        cases = [
            # user, output lines that must be there, last line
            ("kvtest", ["LINE 0\n"], "END 1 \n"),
            ("kvdeny", [], "END 0 Command ended with exit code 127: not authorised, or pkexec failed\n"),
        ]
        for user, lines, end in cases:
            with self.subTest(user=user):
                out = self.run_probe(["--user", user], "asynch", "id -u")
                self.assertEqual(out[0], "ECHO pkexec id -u 2>&1\n")
                self.assertEqual(out[-1], end)
                for line in lines:
                    self.assertIn(line, out)
                self.assertEqual(sum(1 for l in out if l.startswith("END ")), 1)


    def test_root_starts_with_umask_022_in_a_session_of_its_own(self):
        """pkexec hands the user's umask on to root, a terminal's Ctrl+C
        reaches the user's whole process group, and root would read the
        user's standard input. Root's shell prints its umask, then the pid
        of the runner's shell ($$ is expanded before pkexec sees it), its own
        process group and its session, what its standard input is, and the
        signals it ignores: SIGPIPE among them, as in the program, so that
        apt-get outlives a program that stopped reading it."""
        user_mask = subprocess.run([NSRUN, "--user", "kvtest", "--", "/bin/sh", "-c", "umask"],
                                   capture_output=True, text=True, timeout=60, umask=0)
        self.assertEqual(user_mask.stdout, "0000\n", "the user's umask is not 000: nothing to show")
        command = ("/bin/sh -c 'id -u; umask; echo $1 $(cut -d\" \" -f5,6 /proc/$$/stat); readlink /proc/$$/fd/0; "
                   "grep SigIgn /proc/$$/status' probe $$")
        for mode in ["synch", "synch-list", "asynch"]:
            with self.subTest(mode=mode):
                out = self.run_probe(["--user", "kvtest"], mode, command, umask=0)
                lines = [l for l in out if l.startswith("LINE ")]
                self.assertEqual(lines[:2], ["LINE 0\n", "LINE 0022\n"], out)
                shell, group, session = lines[2].split()[1:]
                self.assertEqual((group, session), (shell, shell), out)
                self.assertNotEqual(int(session), os.getsid(0))
                self.assertEqual(lines[3], "LINE /dev/null\n", out)
                ignored = int(lines[4].split()[-1], 16)
                self.assertTrue(ignored & (1 << (13 - 1)), "SIGPIPE is not ignored: " + lines[4])

    def test_synchronous_runs_raise_when_pkexec_refuses(self):
        """Without an "E: " line only pkexec's status tells that the command
        never ran; every synchronous form raises on it, after the lines."""
        dismissed = "Command ended with exit code 126: the authentication dialog was dismissed"
        refused = "Command ended with exit code 127: not authorised, or pkexec failed"
        # A dismissal needs an agent that cancels; a stand-in with the real
        # one's complaint and status takes the place of pkexec instead.
        fake = os.path.join(self.stage, "pkexec-dismissed")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n"
                    "echo 'Error executing command as another user: Request dismissed' >&2\n"
                    "exit 126\n")
        os.chmod(fake, 0o755)
        cases = [
            # name, nsrun options, what runs, elevated, last line, a line delivered before it
            ("refused", ["--user", "kvdeny"], "id -u", True, "RAISED " + refused, "Not authorized"),
            ("dismissed", ["--bind", fake + "=/usr/bin/pkexec", "--user", "kvtest"], "id -u", True,
             "RAISED " + dismissed, "Request dismissed"),
            ("granted", ["--user", "kvtest"], "id -u", True, "RESULT 1", "LINE 0\n"),
            ("127 as root, so not elevated", [], "echo ran; exit 127", False, "RESULT 1", "LINE ran\n"),
        ]
        for name, options, body, elevated, last, before in cases:
            script = os.path.join(self.stage, name.replace(" ", "-").replace(",", "") + ".sh")
            with open(script, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(script, 0o755)
            for mode, command in [("synch", body), ("synch-list", body),
                                  ("script", script), ("script-list", script)]:
                with self.subTest(case=name, mode=mode):
                    out = self.run_probe(options, mode, command)
                    self.assertEqual(out[-1], last + "\n", out)
                    callback = not mode.endswith("-list")
                    if callback:
                        final = ('"' + script + '"' if mode == "script" else body) + " 2>&1"
                        self.assertEqual(out[0], "ECHO " + ("pkexec " if elevated else "") + final + "\n")
                    if callback or last == "RESULT 1":
                        self.assertTrue(any(before in line for line in out[:-1]), out)
                    else:
                        self.assertEqual(len(out), 1, "a list form that raises returns no list")


class NoShell(ProbeCase):
    def test_shell_that_cannot_start(self):
        # A file that may not be executed stands in for the shell.
        with tempfile.TemporaryDirectory(prefix="kvnoshell-") as tmp:
            fake = os.path.join(tmp, "sh")
            with open(fake, "w") as f:
                f.write("#!/bin/false\n")
            os.chmod(fake, 0o644)
            # The reason is the one that exec gave.
            message = "Cannot start the shell for command true 2>&1: Permission denied\n"
            cases = [("synch", "RAISED " + message), ("asynch", "END 0 " + message)]
            for mode, last in cases:
                with self.subTest(mode=mode):
                    out = self.run_probe(["--bind", fake + "=/bin/sh"], mode, "true")
                    self.assertEqual(len(out), 2, out)
                    self.assertEqual(out[0], "ECHO true 2>&1\n")
                    self.assertRegex(out[1], "^" + last + "$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
