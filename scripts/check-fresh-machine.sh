#!/usr/bin/env bash
# Developer check, not run by CI: do the README's two commands work the first
# time on a new Debian 12 machine without a graphical session?
#
#   scripts/check-fresh-machine.sh [--worktree] [--only run|test] [--keep] [--out DIR]
#
# Each command gets a brand-new root of its own, made by mmdebstrap's apt
# variant (essential packages and apt, plus ca-certificates and git), into
# which the project is cloned (the committed state); --worktree copies the
# working tree instead, without build/, so that uncommitted work is checked.
# The command then runs there as root through chroot, in a private mount
# namespace with its own /proc, /sys, /dev, /tmp and /run. The processes and
# the network are this machine's: the end-to-end tests of the test command
# listen on loopback port 18437, which must be free.
#
#   run   `bash scripts/run-installer.sh` without DISPLAY. Once it names its
#         virtual X server, xdotool and imagemagick are installed in the root,
#         the window titled "Delphi 13.0 Kelvane for ..." must exist, a
#         screenshot is taken, and the command is ended with Ctrl+C (SIGINT to
#         its process group). A second start is ended by SIGTERM to the
#         program. Both times the window must close as the window manager's
#         close does (a new log file in /usr/local/share/paserver37/logs, as
#         the window runs in root mode), and the command must end with 130
#         and 143, its virtual X server with it.
#   test  `bash scripts/test.sh`: every preset must pass.
#
# Logs, timings and the screenshot go to the output folder (by default a new
# /var/tmp/kelvane-fresh.XXXXXX); the roots are removed afterwards unless
# --keep. Needs root and about 6 GiB in /var/tmp; installs mmdebstrap on this
# machine when it is missing.
set -euo pipefail

# ---- inside the private mount namespace: mount and enter the root ----------
if [ "${1:-}" = "--enter" ]; then
  root="$2"
  shift 2
  # The root a mount point of its own, as / is on any machine: without it
  # `unshare --propagation` (tests/harness/nsrun) fails inside.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  # /dev is a tmpfs with the host's few character devices bound in, not a
  # bind of the host's /dev: what the root writes there (a ptmx link, say)
  # must not land in this machine's /dev.
  mount -t tmpfs -o mode=0755,size=1m tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    : > "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  # The environment of a root login on a new machine: no display, no
  # language set, and Ctrl+C as a terminal sends it, also when this check
  # itself was started in the background (which leaves SIGINT ignored, and
  # an ignored signal stays ignored in every shell and program below).
  exec chroot "$root" /usr/bin/env -i --default-signal=INT HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
fi

usage() { sed -n '4p' "$0" | sed 's/^# *//' >&2; exit 2; }
source_kind=clone only="" keep=0 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --worktree) source_kind=worktree; shift ;;
    --only) only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) usage ;;
  esac
done
case "$only" in ""|run|test) ;; *) usage ;; esac
[ "$(id -u)" = 0 ] || { echo "check-fresh-machine.sh must run as root" >&2; exit 1; }

project=$(cd "$(dirname "$0")/.." && pwd)
self="$project/scripts/check-fresh-machine.sh"
out="${out:-$(mktemp -d /var/tmp/kelvane-fresh.XXXXXX)}"
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in "$project"/*) echo "the output folder must lie outside the project" >&2; exit 1 ;; esac
summary="$out/summary.txt"
: > "$summary"
note() { echo "$*" | tee -a "$summary"; }

if ! command -v mmdebstrap >/dev/null; then
  echo "Installing mmdebstrap on this machine"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null
fi

if [ "$source_kind" = clone ]; then
  state="clone of commit $(git -C "$project" rev-parse --short HEAD)"
else
  state="working tree on commit $(git -C "$project" rev-parse --short HEAD)"
  [ -n "$(git -C "$project" status --porcelain)" ] && state="$state, with uncommitted changes"
fi
note "Kelvane on a fresh Debian 12 root: $state; output in $out"

# Every process whose root is ROOT was started by this check: end them by id.
end_processes_in() {  # end_processes_in ROOT
  local pids=() p
  for signal in TERM KILL; do
    pids=()
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -s "$signal" "${pids[@]}" 2>/dev/null || true
    sleep 2
  done
}

# new_root NAME: a fresh root with the project in /root/kelvane; prints its path.
new_root() {
  local root="$out/root-$1"
  local t0=$SECONDS
  mmdebstrap --variant=apt --include=ca-certificates,git bookworm "$root" > "$out/mmdebstrap-$1.log" 2>&1 \
    || { echo "mmdebstrap failed; see $out/mmdebstrap-$1.log" >&2; exit 1; }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if [ "$source_kind" = clone ]; then
    git -c safe.directory='*' clone --quiet "$project" "$root/root/kelvane"
  else
    mkdir "$root/root/kelvane"
    tar -C "$project" --exclude=./build -cf - . | tar -C "$root/root/kelvane" -xf -
  fi
  note "$1: new root made in $((SECONDS - t0)) s" >&2
  echo "$root"
}

in_root() {  # in_root ROOT COMMAND...: runs COMMAND in ROOT as root
  unshare --mount --propagation private -- "$self" --enter "$@"
}

drop_root() {  # drop_root ROOT
  end_processes_in "$1"
  [ "$keep" = 1 ] || rm -rf --one-file-system "$1"
}

failed=0

# ---- the run command ----------------------------------------------------------
check_run() {
  local root
  root=$(new_root run)
  cat > "$root/root/check-run.sh" <<'CHECK'
#!/bin/bash
# Runs inside the root. Job control puts the command in a process group of its
# own with Ctrl+C left as it is, as a terminal would.
set -u -m
cd /root/kelvane
fail() { echo "FAILED: $*"; exit 1; }

start() {  # start LOG: starts the run command; sets pid and display
  bash scripts/run-installer.sh > "$1" 2>&1 &
  pid=$!
  display=""
  local t0=$SECONDS
  while [ $((SECONDS - t0)) -lt 1800 ]; do
    display=$(sed -n 's/^Kelvane runs on the virtual X server \(:[0-9]*\) (no graphical session); end it with Ctrl+C\.$/\1/p' "$1")
    [ -n "$display" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      echo "the run command ended (exit $?) without naming a virtual X server:"
      tail -n 30 "$1"
      fail "run command"
    fi
    sleep 1
  done
  [ -n "$display" ] || fail "no virtual X server named within 30 minutes"
  echo "  up after $((SECONDS - t0)) s on $display: $(grep -c . "$1") lines of output"
}

window() {  # the program's window on $display, waited for
  local w t0=$SECONDS
  while [ $((SECONDS - t0)) -lt 60 ]; do
    w=$(DISPLAY=$display xdotool search --name '^Delphi 13\.0 Kelvane for ' 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.5
  done
  return 1
}

logs() { ls /usr/local/share/paserver37/logs/install*.log 2>/dev/null | wc -l; }

ended() {  # ended EXPECTED-STATUS WHAT: the command ended, its server with it,
           # and the window saved its log on the way
  local t0=$SECONDS status
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - t0)) -lt 30 ]; do sleep 0.2; done
  kill -0 "$pid" 2>/dev/null && fail "the run command still runs 30 s after $2"
  wait "$pid"; status=$?
  [ "$status" = "$1" ] || fail "the run command ended with $status after $2, not $1"
  local n=${display#:}
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && fail "the virtual X server $display is left after $2"
  DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && fail "$display still answers after $2"
  [ "$(logs)" = $((logs_before + 1)) ] || fail "no new log file after $2"
  echo "  ended by $2: exit $status; the log is saved; the virtual X server $display is gone"
}

echo "first start (installs and builds):"
start /root/run-first.log
grep -q "cannot open the display" /root/run-first.log && fail "the program found no display"
echo "  installing xdotool and imagemagick for the check"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xdotool imagemagick >/dev/null 2>&1 \
  || fail "installing xdotool and imagemagick"
w=$(window) || fail "no window titled 'Delphi 13.0 Kelvane for ...' on $display"
echo "  window $w: \"$(DISPLAY=$display xdotool getwindowname "$w")\""
sleep 2  # let the facts arrive in the log list before the picture
DISPLAY=$display import -window root /root/run-screenshot.png || fail "screenshot"
logs_before=$(logs)
kill -INT -- "-$pid"
ended 130 "Ctrl+C"

echo "second start (ended by the program's end):"
start /root/run-second.log
w=$(window) || fail "no window on the second start"
program=$(DISPLAY=$display xdotool getwindowpid "$w") || fail "the window names no process"
logs_before=$(logs)
kill -TERM "$program"
ended 143 "SIGTERM to the program"
echo "PASSED"
CHECK
  local t0=$SECONDS status=0
  in_root "$root" bash /root/check-run.sh > "$out/run-check.log" 2>&1 || status=$?
  cp "$root"/root/run-*.log "$out/" 2>/dev/null || true
  cp "$root/root/run-screenshot.png" "$out/" 2>/dev/null || true
  drop_root "$root"
  if [ "$status" = 0 ]; then
    note "run command: PASSED in $((SECONDS - t0)) s"
  else
    note "run command: FAILED (see $out/run-check.log and run-first.log)"
    failed=1
  fi
  sed 's/^/    /' "$out/run-check.log" | tee -a "$summary"
  [ -f "$out/run-screenshot.png" ] && note "    screenshot: $out/run-screenshot.png"
  return 0
}

# ---- the test command ---------------------------------------------------------
check_test() {
  local root
  root=$(new_root test)
  local t0=$SECONDS status=0
  in_root "$root" bash -c 'cd /root/kelvane && bash scripts/test.sh' > "$out/test.log" 2>&1 || status=$?
  drop_root "$root"
  if [ "$status" = 0 ]; then
    note "test command: PASSED in $((SECONDS - t0)) s"
  else
    note "test command: FAILED (exit $status; see $out/test.log)"
    failed=1
  fi
  grep -E '^==== .*[0-9]+ s$|tests passed|^\s+[0-9]+ - .*\((Failed|Timeout|Not Run|SEGFAULT|Subprocess)' "$out/test.log" \
    | sed 's/^/    /' | tee -a "$summary"
  return 0
}

[ "$only" = test ] || check_run
[ "$only" = run ] || check_test
note "summary: $summary"
exit $failed
