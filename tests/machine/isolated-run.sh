#!/usr/bin/env bash
# Runs the Isolated* suites of a machine test program in a private mount
# namespace (tests/harness/nsrun) with stand-ins over fixed system paths, and
# fails when the program's error stream holds a sanitizer report.
#   isolated-run.sh HARNESS_DIR MODE PROGRAM GTEST_FILTER
# MODE:
#   fake-ip    as root; a scripted "ip" over /usr/bin/ip (/bin is a link to usr/bin)
#   root-home  as root; an empty tmpfs over /home
#   as-user    as kvtest with an empty home, in a D-Bus session of its own,
#              with a counting "gio" first in PATH, and files of root's in
#              $KV_WORK/root-owned: mode-0775, mode-0644, mode-04775 and
#              link-to-0775 (a symbolic link to mode-0775)
#   packages   as kvtest with an empty home; a recording package manager over
#              /usr/bin/apt-get and in root's /root/bin (yum), fixtures over
#              /var/lib/dpkg/info and /usr/lib/os-release (/etc/os-release
#              links to it)
set -euo pipefail
harness=$1 mode=$2 program=$3 filter=$4
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/kv-machine.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The build folder may be closed to the test user: run a copy.
"$harness/stage" "$work/bin" "$program"
prog="$work/bin/$(basename "$program")"

opts=(--setenv KV_MACHINE_ENV="$mode" --setenv KV_WORK="$work"
      --keepenv ASAN_OPTIONS --keepenv UBSAN_OPTIONS --keepenv LSAN_OPTIONS --keepenv TSAN_OPTIONS)
cmd=("$prog" --gtest_filter="$filter")
case "$mode" in
  fake-ip)
    install -m 0755 "$here/fake-ip" "$work/ip"
    opts+=(--bind "$work/ip=/usr/bin/ip") ;;
  root-home)
    opts+=(--tmpfs /home) ;;
  as-user)
    install -m 0755 "$here/gio-counter" "$work/bin/gio"
    mkdir -m 0755 "$work/root-owned"
    for mode in 0775 0644 04775; do
      install -o root -g root -m "$mode" /dev/null "$work/root-owned/mode-$mode"
    done
    ln -s mode-0775 "$work/root-owned/link-to-0775"
    opts+=(--user kvtest --tmphome --setenv PATH="$work/bin:/usr/local/bin:/usr/bin:/bin")
    cmd=(dbus-run-session -- "${cmd[@]}") ;;
  packages)
    # The stand-in writes its record where the test reads it; pkexec leaves
    # it no environment to learn the place from, so the place is written in.
    sed "s#@WORK@#$work#g" "$here/fake-package-manager.in" > "$work/apt-get"
    chmod 0755 "$work/apt-get"
    mkdir -m 0700 "$work/root" && mkdir -m 0755 "$work/root/bin" "$work/dpkg-info"
    cp "$work/apt-get" "$work/root/bin/yum"
    install -m 0755 "$here/fake-rpm" "$work/bin/rpm"
    : > "$work/os-release"; : > "$work/plan"; : > "$work/calls"; : > "$work/rpm-qa"
    chmod 0644 "$work/os-release" "$work/plan" "$work/calls" "$work/rpm-qa"
    chown kvtest: "$work/dpkg-info" "$work/os-release" "$work/plan" "$work/calls" "$work/rpm-qa"
    opts+=(--bind "$work/apt-get=/usr/bin/apt-get" --bind "$work/root=/root"
           --bind "$work/dpkg-info=/var/lib/dpkg/info" --bind "$work/os-release=/usr/lib/os-release"
           --user kvtest --tmphome) ;;
  *) echo "isolated-run.sh: unknown mode $mode" >&2; exit 2 ;;
esac

# Standard input is a device nothing expects, so that a run which does not
# close its own input shows in the stand-in's record.
set +e
"$harness/nsrun" "${opts[@]}" -- "${cmd[@]}" < /dev/zero 2> "$work/stderr"
rc=$?
set -e
cat "$work/stderr" >&2
if grep -qE 'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$work/stderr"; then
  echo "isolated-run.sh: sanitizer report in the program's error stream" >&2
  exit 1
fi
exit $rc
