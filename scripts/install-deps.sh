#!/usr/bin/env bash
# Installs, from Debian's packages, what building, running and testing the
# installer needs, and generates the locales the tests switch to. Run as root;
# packages that are already there are left alone. Written for a new machine:
# a minimal Debian 12 (debootstrap's or mmdebstrap's apt variant, a container
# image) lacks even mount, procps and the locale sources, so every command the
# scripts and tests call is named here, not assumed.
#   install-deps.sh run           packages to build and run the installer
#   install-deps.sh run-virtual   those plus the virtual X server that the run
#                                 command uses without a graphical session
#   install-deps.sh test          those plus what the tests and benchmarks use
set -euo pipefail
what="${1:-test}"

build_pkgs=(cmake ninja-build g++ pkg-config libgtkmm-3.0-dev libcurl4-openssl-dev zlib1g-dev
            nlohmann-json3-dev libglib2.0-dev-bin)
# acl: setfacl, with which the elevated copy takes ACL entries that a user
# left on the target folder away.
run_pkgs=(pkexec polkitd dbus gvfs gvfs-daemons libglib2.0-bin xdg-utils tar iproute2 ca-certificates
          fonts-dejavu-core fonts-dejavu-extra acl)
virtual_display_pkgs=(xvfb)
# mount and util-linux: the namespaces of tests/harness/nsrun; passwd: useradd
# for the test users; procps: pgrep and ps; dbus-daemon: the system bus and
# dbus-run-session; libfaketime: a window test's clock that stands still;
# strace: every write and truncation of a log file that its disk fills.
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xfonts-base xdotool imagemagick python3 locales
           util-linux mount passwd procps openssl curl dbus-daemon git libfaketime strace)

case "$what" in
  run) pkgs=("${build_pkgs[@]}" "${run_pkgs[@]}") ;;
  run-virtual) pkgs=("${build_pkgs[@]}" "${run_pkgs[@]}" "${virtual_display_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: install-deps.sh run|run-virtual|test" >&2; exit 2 ;;
esac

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
  # an 8-bit code set. localedef warns (and exits 1) about details of the
  # sources that do not matter here, so what counts is whether the locale is
  # listed afterwards.
  listed() {  # listed NAME: is NAME among the machine's locales?
    local want
    want=$(echo "$1" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/;s/iso-8859-1/iso88591/')
    locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qxF "$want"
  }
  gen() {  # gen NAME INPUT CHARMAP
    listed "$1" && return 0
    localedef -i "$2" -f "$3" "$1" >/dev/null 2>&1 || true
    listed "$1" || { echo "install-deps.sh: could not generate the locale $1" >&2; exit 1; }
  }
  gen en_US.UTF-8 en_US UTF-8
  gen de_DE.UTF-8 de_DE UTF-8
  gen fr_FR.ISO-8859-1 fr_FR ISO-8859-1
fi
