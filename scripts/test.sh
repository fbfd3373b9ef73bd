#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal
# build, the ASan+UBSan build (whole suite) and the TSan build (the threaded
# parts). Run as root: the tests start a system D-Bus and polkitd, use test
# users and private mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/install-deps.sh test
echo "==== dependencies: $((SECONDS - start)) s"

# Everything the tests change on the machine (test users, polkit rule, system
# D-Bus and polkitd, mount points) is done here, once, before any test runs:
# a test running in parallel must never see the machine change under it. The
# ctest fixture kvharness does the same for a direct ctest run; here its setup
# and cleanup tests are left out, and the cleanup runs once at the end.
bash tests/harness/setup-machine.sh
trap 'bash tests/harness/cleanup-machine.sh' EXIT

jobs=$(nproc)
status=0
for preset in test asan tsan; do
  echo "==== $preset ===="
  t0=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  t1=$SECONDS
  ctest --preset "$preset" -j "$jobs" -E '^harness\.' -FA kvharness || status=1
  echo "==== $preset: built in $((t1 - t0)) s, tested in $((SECONDS - t1)) s"
done
echo "==== all: $((SECONDS - start)) s"
exit $status
