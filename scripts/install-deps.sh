#!/usr/bin/env bash
# Installs, from Debian's packages, what building, running and testing the
# installer needs, and generates the locales the tests switch to. Run as root;
# packages that are already there are left alone.
#   install-deps.sh run    packages to build and run the installer
#   install-deps.sh test   those plus what the tests and benchmarks use
set -euo pipefail
what="${1:-test}"

build_pkgs=(cmake ninja-build g++ pkg-config libgtkmm-3.0-dev libcurl4-openssl-dev zlib1g-dev
            nlohmann-json3-dev libglib2.0-dev-bin)
run_pkgs=(pkexec polkitd dbus gvfs gvfs-daemons libglib2.0-bin xdg-utils tar iproute2 ca-certificates
          fonts-dejavu-core fonts-dejavu-extra)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xfonts-base xdotool imagemagick python3 locales
           util-linux procps openssl curl dbus-daemon git)

pkgs=("${build_pkgs[@]}" "${run_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$what" = test ]; then
  # Locales the tests switch to: a point and a comma decimal separator, and
  # an 8-bit code set.
  have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
  gen() {  # gen NAME INPUT CHARMAP
    echo "$have" | grep -qx "$(echo "$1" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/;s/iso-8859-1/iso88591/')" \
      || localedef -i "$2" -f "$3" "$1" 2>/dev/null || true
  }
  gen en_US.UTF-8 en_US UTF-8
  gen de_DE.UTF-8 de_DE UTF-8
  gen fr_FR.ISO-8859-1 fr_FR ISO-8859-1
fi
