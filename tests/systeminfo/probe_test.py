#!/usr/bin/env python3
"""The real start-up against the fixed paths "/etc/os-release",
"/etc/lsb-release", "/proc/cpuinfo" and the password database.

Each case runs the probe in a private mount namespace (tests/harness/nsrun)
with files of its own over those paths; nothing outside the namespace sees
them. A file that exists is covered by a bind mount of a fixture file:
"/etc/os-release" is a link into /usr/lib, and the bind lands on its target,
so the program still opens the path through the link as it does on a real
machine. A file that must be missing or must appear ("/etc/lsb-release"
does not exist on Debian) cannot be made with a bind mount, and creating or
deleting it in /etc would change the machine; for those cases /etc is
covered by an overlay whose upper layer holds just the changed entries (a
whiteout hides os-release, a link points nowhere, lsb-release is added),
so every other file in /etc stays as it is.

The user lists are checked here, against a fixture password database, and
not in the unit tests: the machine's own database is not the tests' to read,
as the harness adds its test users to it.

Run as root by ctest (fixture kvharness: the test user kvtest):
  KV_PROBE=path/to/systeminfo_probe KV_HARNESS=tests/harness probe_test.py
"""
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PROBE = os.environ.get("KV_PROBE", "")
HARNESS = os.environ.get("KV_HARNESS", "")
NSRUN = os.path.join(HARNESS, "nsrun")
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
SANITIZER_MARKS = ("Sanitizer", "runtime error:")

UBUNTU_OS_RELEASE = (
    'PRETTY_NAME="Ubuntu 22.04.3 LTS"\n'
    'NAME="Ubuntu"\n'
    'VERSION_ID="22.04"\n'
    'VERSION="22.04.3 LTS (Jammy Jellyfish)"\n'
    'VERSION_CODENAME=jammy\n'
    'ID=ubuntu\n'
    'ID_LIKE=debian\n')
DEBIAN_OS_RELEASE = (
    'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n'
    'NAME="Debian GNU/Linux"\n'
    'VERSION_ID="12"\n'
    'VERSION="12 (bookworm)"\n'
    'VERSION_CODENAME=bookworm\n'
    'ID=debian\n')
LSB_RELEASE = (
    'DISTRIB_ID=Ubuntu\n'
    'DISTRIB_RELEASE=20.04\n'
    'DISTRIB_CODENAME=focal\n'
    'DISTRIB_DESCRIPTION="Ubuntu 20.04.6 LTS"\n')
CPUINFO = "".join(
    f"processor\t: {i}\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    f"cpu MHz\t\t: {'0.000' if i == 0 else '1992.000'}\n"
    "cache size\t: 8192 KB\n"
    "fpu\t\t: yes\n"
    "flags\t\t: fpu vme de pse\n"
    "\n" for i in range(2))
CPU_DETAILS = ",".join(
    f"processor={i},vendor_id=GenuineIntel,\"model name=Intel(R) Xeon(R) CPU @ 2.20GHz\","
    f"\"cpu MHz={'0.000' if i == 0 else '1992.000'}\",\"cache size=8192 KB\",fpu=yes,"
    "\"flags=fpu vme de pse\"" for i in range(2))


def comma_text(lines):
    def one(line):
        if any(1 <= ord(c) <= 32 or c in '",' for c in line):
            return '"' + line.replace('"', '""') + '"'
        return line
    if lines == [""]:
        return '""'
    return ",".join(one(line) for line in lines)


class ProbeCase(unittest.TestCase):
    """Stages the probe where every user can run it and runs it in namespaces."""

    @classmethod
    def setUpClass(cls):
        if not PROBE or not HARNESS:
            raise unittest.SkipTest("KV_PROBE and KV_HARNESS are set by ctest")
        cls.tmp = tempfile.mkdtemp(prefix="kv-probe-")
        os.chmod(cls.tmp, 0o755)
        cls.bin = os.path.join(cls.tmp, "bin")
        subprocess.run([os.path.join(HARNESS, "stage"), cls.bin, PROBE], check=True)
        cls.probe = os.path.join(cls.bin, os.path.basename(PROBE))
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fixture(self, text, mode=0o644):
        """A file holding text (str: UTF-8, bytes as they are), world-readable
        unless mode says otherwise."""
        type(self).counter += 1
        path = os.path.join(self.tmp, f"fixture{self.counter}")
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(path, mode)
        return path

    def etc_overlay(self, os_release, lsb_release=None):
        """Upper layer for /etc: os_release is None (hidden), "->target" (a
        link to target) or the file's text; lsb_release None or its text."""
        type(self).counter += 1
        upper = os.path.join(self.tmp, f"etc{self.counter}")
        os.mkdir(upper)
        target = os.path.join(upper, "os-release")
        if os_release is None:
            os.mknod(target, stat.S_IFCHR | 0o600, os.makedev(0, 0))
        elif os_release.startswith("->"):
            os.symlink(os_release[2:], target)
        else:
            with open(target, "w") as f:
                f.write(os_release)
        if lsb_release is not None:
            with open(os.path.join(upper, "lsb-release"), "w") as f:
                f.write(lsb_release)
        return upper

    def run_probe(self, os_release=UBUNTU_OS_RELEASE, cpuinfo=CPUINFO, overlay=None, lang="C.UTF-8",
                  env=None, user=None, uid=None, args=(), passwd=None, expect_ok=True, os_release_mode=0o644):
        """Runs the probe and returns its JSON output (or the finished process
        when expect_ok is False). user: a test user's name; uid: a bare user
        id switched to with setpriv; neither: root with exactly env."""
        cmd = [NSRUN, "--chdir", "/"]
        if overlay is not None:
            cmd += ["--overlay", f"/etc={overlay}"]
        elif os_release is not None:
            cmd += ["--bind", f"{self.fixture(os_release, os_release_mode)}=/etc/os-release"]
        if cpuinfo is not None:
            cmd += ["--bind", f"{self.fixture(cpuinfo)}=/proc/cpuinfo"]
        if passwd is not None:
            cmd += ["--bind", f"{self.fixture(passwd)}=/etc/passwd"]
        variables = {"LANG": lang, "PATH": "/usr/bin:/bin"}
        variables.update(env or {})
        variables.update({k: os.environ[k] for k in SANITIZER_VARS if k in os.environ})
        if user is not None:
            cmd += ["--user", user]
            for k, v in variables.items():
                cmd += ["--setenv", f"{k}={v}"]
            cmd += ["--", self.probe]
        else:
            drop = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if uid is not None else []
            cmd += ["--"] + drop + ["env", "-i"] + [f"{k}={v}" for k, v in variables.items()] + [self.probe]
        cmd += list(args)
        proc = subprocess.run(cmd, capture_output=True, timeout=60)
        stderr = proc.stderr.decode(errors="replace")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, stderr, f"sanitizer report from the probe:\n{stderr}")
        if not expect_ok:
            return proc
        self.assertEqual(proc.returncode, 0, f"probe failed:\n{stderr}")
        return json.loads(proc.stdout.decode("utf-8"))


class ReleaseFiles(ProbeCase):
    def test_os_release_through_its_link(self):
        out = self.run_probe()["Report"]["Distribution"]
        self.assertEqual(out, {
            "Kind": "Ubuntu", "ID": "ubuntu", "BaseID": "debian", "CodeName": "jammy",
            "PrettyName": "Ubuntu 22.04.3 LTS", "Release": 22.04,
            "Details": comma_text(UBUNTU_OS_RELEASE.splitlines()), "SourceFile": "/etc/os-release"})
        self.assertEqual(list(out), ["Kind", "ID", "BaseID", "CodeName", "PrettyName", "Release",
                                     "Details", "SourceFile"])

    def test_debian_itself_is_debian(self):
        out = self.run_probe(os_release=DEBIAN_OS_RELEASE)["Report"]["Distribution"]
        self.assertEqual((out["Kind"], out["ID"], out["BaseID"], out["Release"], out["CodeName"]),
                         ("Debian", "debian", "", 12, "bookworm"))

    def test_release_number_under_a_comma_locale(self):
        out = self.run_probe(lang="de_DE.UTF-8")["Report"]["Distribution"]
        self.assertEqual(out["Release"], 22.04)

    def test_lsb_release_when_os_release_is_missing_or_dangling(self):
        for os_release in (None, "->/nonexistent/os-release", "->../usr/lib/os-release-gone"):
            with self.subTest(os_release=os_release):
                upper = self.etc_overlay(os_release, LSB_RELEASE)
                out = self.run_probe(overlay=upper)["Report"]["Distribution"]
                self.assertEqual(out, {
                    "Kind": "Ubuntu", "ID": "Ubuntu", "BaseID": "", "CodeName": "focal",
                    "PrettyName": "Ubuntu 20.04.6 LTS", "Release": 20.04,
                    "Details": comma_text(LSB_RELEASE.splitlines()), "SourceFile": "/etc/lsb-release"})

    def test_os_release_wins_over_lsb_release(self):
        upper = self.etc_overlay("NAME=NoId\n", LSB_RELEASE)
        out = self.run_probe(overlay=upper)["Report"]["Distribution"]
        self.assertEqual((out["SourceFile"], out["ID"], out["Kind"]), ("/etc/os-release", "", "Unknown"))

    def test_no_release_file(self):
        out = self.run_probe(overlay=self.etc_overlay(None))["Report"]["Distribution"]
        self.assertEqual(out, {"Kind": "Unknown", "ID": "", "BaseID": "", "CodeName": "", "PrettyName": "",
                               "Release": 0, "Details": "", "SourceFile": ""})

    def test_latin1_release_file_under_a_latin1_locale(self):
        text = UBUNTU_OS_RELEASE.replace("Ubuntu 22.04.3 LTS", "Caf\u00e9 22.04").encode("latin-1")
        out = self.run_probe(os_release=text, lang="fr_FR.ISO-8859-1")["Report"]
        self.assertEqual(out["Distribution"]["PrettyName"], "Caf\u00e9 22.04")
        self.assertEqual((out["Language"], out["Region"], out["Encoding"], out["LanguageAndRegion"]),
                         ("fr", "FR", "ISO-8859-1", "French (France)"))

    def test_release_file_the_user_cannot_read_stops_the_start_up(self):
        proc = self.run_probe(os_release_mode=0o600, user="kvtest", expect_ok=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn('Cannot open file "/etc/os-release"', proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.stdout, b"")


class CpuAndLocale(ProbeCase):
    def test_cpuinfo_and_kernel(self):
        out = self.run_probe()
        cpu = out["Report"]["CPU"]
        self.assertEqual(cpu, {
            "ModelName": "Intel(R) Xeon(R) CPU @ 2.20GHz", "VendorID": "GenuineIntel", "CPUMHz": 1992.0,
            "LogicalCores": 2, "FPU": True, "CacheSize": "8192 KB", "Details": CPU_DETAILS})
        self.assertEqual(list(cpu), ["ModelName", "VendorID", "CPUMHz", "LogicalCores", "FPU", "CacheSize",
                                     "Details"])
        self.assertEqual(out["CPUPrettyName"], "Intel(R) Xeon(R) CPU @ 2.20GHz (GenuineIntel) "
                                               "(2 Cores, 1992.00 MHz), CacheSize: 8192 KB, FPU: True")
        u = os.uname()
        self.assertEqual(out["Report"]["Kernel"], {"SystemName": u.sysname, "NodeName": u.nodename,
                                                   "Release": u.release, "Machine": u.machine})
        self.assertEqual(out["KernelPrettyName"], f"{u.sysname} {u.release} ({u.machine}), Net: {u.nodename}")

    def test_megahertz_under_comma_locales(self):
        for lang in ("de_DE.UTF-8", "fr_FR.ISO-8859-1"):
            with self.subTest(lang=lang):
                out = self.run_probe(lang=lang)
                self.assertEqual(out["Report"]["CPU"]["CPUMHz"], 1992.0)
                self.assertIn("(2 Cores, 1992,00 MHz)", out["CPUPrettyName"])

    def test_language_region_and_encoding_from_lang(self):
        rows = [
            ("de_CH.UTF-8", "de", "CH", "UTF-8", "German (Switzerland)"),
            ("en_US.utf8", "en", "US", "utf8", "English (United States)"),
            ("nb_NO.UTF-8", "nb", "NO", "UTF-8", "Norwegian Bokm\u00e5l"),
            ("de_DE", "de_DE", "", "", "de_DE"),
            ("", "", "", "", ""),
        ]
        for lang, language, region, encoding, text in rows:
            with self.subTest(lang=lang):
                out = self.run_probe(lang=lang)["Report"]
                self.assertEqual((out["Language"], out["Region"], out["Encoding"], out["LanguageAndRegion"]),
                                 (language, region, encoding, text))

    def test_report_keys_and_language_c(self):
        out = self.run_probe(lang="C")["Report"]
        self.assertEqual(list(out), ["UserID", "UserName", "Distribution", "Language", "Region",
                                     "LanguageAndRegion", "Encoding", "Kernel", "CPU"])
        self.assertEqual((out["Language"], out["LanguageAndRegion"]), ("C", "<default locale>"))


class Users(ProbeCase):
    def test_root_names_the_invoking_user_from_the_environment(self):
        kv = pwd.getpwnam("kvtest")
        rows = [
            ({"PKEXEC_UID": str(kv.pw_uid)}, kv.pw_uid, "kvtest"),
            ({"PKEXEC_UID": "0", "SUDO_USER": "user2", "SUDO_UID": "1001"}, 1001, "user2"),
            ({"PKEXEC_UID": "x", "LOGNAME": "root"}, 4294967295, "root"),
            ({"SUDO_USER": "user2"}, 0, "user2"),
            ({"LOGNAME": "l", "USER": "u"}, 0, "l"),
            ({"USER": "u"}, 0, "u"),
            ({}, 0, "?"),
        ]
        for env, uid, name in rows:
            with self.subTest(env=env):
                out = self.run_probe(env=env)
                self.assertTrue(out["RunWithRootRights"])
                self.assertEqual((out["Report"]["UserID"], out["Report"]["UserName"]), (uid, name))

    def test_test_user_is_itself_whatever_the_environment(self):
        kv = pwd.getpwnam("kvtest")
        out = self.run_probe(user="kvtest", env={"PKEXEC_UID": "0", "SUDO_USER": "root"})
        self.assertFalse(out["RunWithRootRights"])
        self.assertEqual((out["Report"]["UserID"], out["Report"]["UserName"]), (kv.pw_uid, "kvtest"))
        self.assertEqual(out["Report"]["Distribution"]["Kind"], "Ubuntu")
        self.assertEqual(out["Report"]["CPU"]["LogicalCores"], 2)

    def test_user_id_without_a_password_entry(self):
        uid = 3999999
        with self.assertRaises(KeyError):
            pwd.getpwuid(uid)
        out = self.run_probe(uid=uid, env={"USER": "ghost", "LOGNAME": "ghost"})
        self.assertFalse(out["RunWithRootRights"])
        self.assertEqual((out["Report"]["UserID"], out["Report"]["UserName"]), (uid, ""))


class UserDatabase(ProbeCase):
    PASSWD = (
        "root:x:0:0:root:/root:/bin/bash\n"
        "syslog:x:104:110::/home/syslog:/usr/sbin/nologin\n"
        "alice:x:2001:2001:Alice Doe,,,:/home/alice:/bin/bash\n"
        "bare:x:2002:2002::/home:/bin/sh\n"
        "upper:x:2003:2003::/HOME/upper:/bin/sh\n"
        "varhome:x:2004:2004::/var/home/varhome:/bin/sh\n"
        "nohome:x:2005:2005:::/bin/sh\n"
        "big:x:3000000000:4000000000:Big ids:/home/big:/bin/sh\n"
        "alice:x:2001:2001:Alice Doe,,,:/home/alice:/bin/bash\n")

    @staticmethod
    def record(line, current_uid):
        name, _, uid, gid, gecos, home, shell = line.split(":")
        return {"uid": int(uid), "GID": int(gid), "name": name, "realName": gecos,
                "isInteractiveUser": home.startswith("/home/"), "isCurrentUser": int(uid) == current_uid,
                "homeDir": home, "shell": shell}

    def test_lists_lookups_and_current_user(self):
        out = self.run_probe(passwd=self.PASSWD, env={"PKEXEC_UID": "2001"},
                             args=("users", "2001", "3000000000", "4294967294"))
        self.assertEqual((out["Report"]["UserID"], out["Report"]["UserName"]), (2001, "alice"))
        expected = [self.record(line, 2001) for line in self.PASSWD.splitlines()]
        # The database as this machine's C library yields it in the namespace;
        # the fixture's entries must be all of it, in order, twice-listed
        # accounts included.
        listed = subprocess.run([NSRUN, "--bind", f"{self.fixture(self.PASSWD)}=/etc/passwd", "--",
                                 "getent", "passwd"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(listed, self.PASSWD, "the C library adds entries of its own here")
        # Every list walks the whole database from its start, though the
        # probe leaves a walk half-way before each.
        self.assertEqual(out["AllUsers"], expected)
        self.assertEqual(out["AllUsersAgain"], expected)
        self.assertEqual([u["name"] for u in out["InteractiveUsers"]], ["syslog", "alice", "big", "alice"])
        self.assertEqual(out["InteractiveUsers"], [u for u in expected if u["isInteractiveUser"]])
        self.assertEqual(out["Lookups"]["2001"], {"Found": True, "User": expected[2]})
        self.assertEqual(out["Lookups"]["3000000000"], {"Found": True, "User": expected[7]})
        self.assertEqual(out["Lookups"]["4294967294"], {"Found": False, "User": {
            "uid": 4294967294, "GID": 0, "name": "", "realName": "", "isInteractiveUser": False,
            "isCurrentUser": False, "homeDir": "", "shell": ""}})


if __name__ == "__main__":
    unittest.main()
