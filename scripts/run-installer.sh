#!/usr/bin/env bash
# Installs what is missing, builds the installer (release build) and starts it.
#
# With a graphical session (DISPLAY or WAYLAND_DISPLAY set) the window opens
# there and the script ends with the program.
#
# Without one (a server, a container, an ssh login) the script also installs
# Xvfb and runs the window on a virtual X server of its own
# (on-virtual-display.sh): it prints one line naming the display and how to
# end it, and keeps running until the program ends or Ctrl+C; the virtual X
# server is ended with it. The window is not seen, but xdotool, import or a
# VNC server can reach it through the display named.
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/release/installer/Kelvane

# Without a graphical session the virtual X server is needed too.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then needs=run; else needs=run-virtual; fi
bash scripts/install-deps.sh "$needs"
cmake --preset release >/dev/null
cmake --build --preset release

[ "$needs" = run ] && exec "$program"
exec bash scripts/on-virtual-display.sh "$program"
