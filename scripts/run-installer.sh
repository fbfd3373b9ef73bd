#!/usr/bin/env bash
# Installs what is missing, builds the installer (release build) and starts it.
# Needs a graphical session (DISPLAY or WAYLAND_DISPLAY); without one it runs
# under a virtual X server, where the window exists but is not seen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build --preset release
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a build/release/installer/Kelvane
fi
exec build/release/installer/Kelvane
