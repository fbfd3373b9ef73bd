#!/usr/bin/env bash
# Prepares this machine for the tests that need another user, elevation or
# fixed system paths. Idempotent; run as root. It never changes what a user
# of the machine sees: it adds two test users, starts a system D-Bus and
# polkitd when the system bus has none, adds a polkit rule that only names
# the test users, and creates the two empty folders that serve as mount points
# (removed again by cleanup-machine.sh).
set -euo pipefail

[ "$(id -u)" = 0 ] || { echo "setup-machine.sh must run as root" >&2; exit 1; }

STATE=/run/kelvane-harness
mkdir -p "$STATE"

# kvtest: the ordinary desktop user whose elevation polkit grants.
# kvdeny: a user whose elevation polkit refuses.
for u in kvtest kvdeny; do
  id "$u" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$u"
done

# Written only when it differs: polkitd reloads its rules whenever the
# folder changes, and a run that finds everything in place changes nothing.
RULE=/etc/polkit-1/rules.d/49-kelvane-tests.rules
mkdir -p /etc/polkit-1/rules.d
cat > "$RULE.tmp" <<'RULES'
// Written by the Kelvane test harness; names only its own test users.
polkit.addRule(function(action, subject) {
    if (subject.user == "kvtest") { return polkit.Result.YES; }
    if (subject.user == "kvdeny") { return polkit.Result.NO; }
});
RULES
if cmp -s "$RULE.tmp" "$RULE"; then rm -f "$RULE.tmp"; else mv "$RULE.tmp" "$RULE"; fi

bus_up() {
  dbus-send --system --dest=org.freedesktop.DBus --type=method_call --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if ! bus_up; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  dbus-daemon --system --fork
  for _ in $(seq 50); do bus_up && break; sleep 0.1; done
fi

polkit_up() {
  dbus-send --system --dest=org.freedesktop.PolicyKit1 --type=method_call --print-reply \
    /org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.PolicyKit1.Authority string:BackendName >/dev/null 2>&1
}
# Whether polkitd serves this bus is asked of the bus itself: a process list
# can show a polkitd that serves another bus (the host's, seen from a chroot
# that shares its process ids but has a system bus of its own).
if ! polkit_up; then
  nohup /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
fi
for _ in $(seq 100); do polkit_up && break; sleep 0.1; done
polkit_up || { echo "polkitd did not come up" >&2; exit 1; }

# Mount points for the fixed folders the installer writes to. Each is
# recorded so that cleanup removes only what was made here.
for d in /usr/local/bin/PAServer-37 /usr/local/share/paserver37; do
  if [ ! -e "$d" ]; then
    mkdir -p "$d"
    grep -qxF "$d" "$STATE/created" 2>/dev/null || echo "$d" >> "$STATE/created"
  fi
done
exit 0
