#!/usr/bin/env bash
# Installs what is missing, builds the installer (release build) and starts it.
#
# With a graphical session (DISPLAY or WAYLAND_DISPLAY set) the window opens
# there and the script ends with the program.
#
# Without one (a server, a container, an ssh login) the script also installs
# Xvfb, starts a virtual X server of its own, prints one line naming its
# display and how to end it, and runs the window there. It keeps running until
# the program ends or Ctrl+C; the virtual X server is ended with it. The
# window is not seen, but xdotool, import or a VNC server can reach it through
# the display named.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/release/installer/Kelvane

build() {
  cmake --preset release >/dev/null
  cmake --build --preset release
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  bash scripts/install-deps.sh run
  build
  exec "$program"
fi

bash scripts/install-deps.sh run-virtual
build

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
# Ctrl+C reaches the program as well (same process group); the traps make the
# script end with it instead of carrying on. The server, started in the
# background, ignores Ctrl+C and is ended by end_server.
trap 'exit 130' INT
trap 'exit 143' TERM

# The server chooses a free display itself and writes its number into the
# pipe once it accepts clients, so no number is guessed and nothing races.
mkfifo "$dir/displayfd"
exec 4<>"$dir/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/displayfd" 4<&- 2>"$dir/xvfb.log" &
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
DISPLAY=":$number" "$program" || status=$?
exit "$status"
