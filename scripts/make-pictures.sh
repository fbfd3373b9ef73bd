#!/usr/bin/env bash
# Renders the window's two pictures from their SVG sources. The PNGs are kept
# in the repository, so building needs no SVG renderer; run this after
# changing an SVG (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../installer/pictures"
render() {  # render NAME WIDTH HEIGHT
  rsvg-convert --width "$2" --height "$3" --format png --output "$1.png" "$1.svg"
}
render background 204 192
render logo 400 94
