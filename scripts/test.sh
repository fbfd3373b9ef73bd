#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal
# build, the ASan+UBSan build (whole suite) and the TSan build (the threaded
# parts). Run as root: the tests start a system D-Bus and polkitd, use test
# users and private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)
status=0
for preset in test asan tsan; do
  echo "==== $preset ===="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
