#!/usr/bin/env bash
# Removes the mount-point folders that setup-machine.sh created, when empty;
# one still in use (another test run holds it) stays recorded for later.
set -u
STATE=/run/kelvane-harness
[ -f "$STATE/created" ] || exit 0
left=()
while read -r d; do
  [ -n "$d" ] || continue
  rmdir "$d" 2>/dev/null || { [ -e "$d" ] && left+=("$d"); }
done < "$STATE/created"
if [ ${#left[@]} -gt 0 ]; then
  printf '%s\n' "${left[@]}" > "$STATE/created"
else
  rm -f "$STATE/created"
fi
exit 0
