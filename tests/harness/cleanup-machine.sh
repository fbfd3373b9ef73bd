#!/usr/bin/env bash
# Removes the mount-point folders that setup-machine.sh created, when empty.
set -u
STATE=/run/kelvane-harness
[ -f "$STATE/created" ] || exit 0
while read -r d; do
  [ -n "$d" ] && rmdir "$d" 2>/dev/null
done < "$STATE/created"
rm -f "$STATE/created"
exit 0
