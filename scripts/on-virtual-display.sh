#!/usr/bin/env bash
# Runs a program on a virtual X server of its own, for a machine without a
# graphical session (a server, a container, an ssh login).
#   on-virtual-display.sh PROGRAM [ARG...]
# Prints one line naming the display and how to end the program, runs
# PROGRAM there and ends with its exit status; the virtual X server is ended
# with it. Ctrl+C reaches the program (same process group), which closes its
# window as the window manager would and ends. The server runs in a session
# of its own, out of Ctrl+C's reach: an X server ends on SIGINT, and the
# program would go down with its display before it had saved its log. It is
# ended afterwards. xdotool, import or a VNC server can reach the window
# through the display named.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: on-virtual-display.sh PROGRAM [ARG...]" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-display.XXXXXX")
xvfb_pid=""
end_server() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap end_server EXIT
# Bash runs these only once the program has ended: the program itself
# decides when that is (it saves its log first).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The server chooses a free display itself and writes its number into the
# pipe once it accepts clients, so no number is guessed and nothing races.
mkfifo "$dir/displayfd"
exec 4<>"$dir/displayfd"
# Not a process group leader here, setsid starts no process of its own: $!
# is the server.
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/displayfd" 4<&- 2>"$dir/xvfb.log" &
xvfb_pid=$!
number=""
for _ in $(seq 60); do
  read -r -t 1 -u 4 number && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
done
exec 4<&-
if [ -z "$number" ]; then
  echo "Kelvane: the virtual X server did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi

echo "Kelvane runs on the virtual X server :$number (no graphical session); end it with Ctrl+C."
status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
