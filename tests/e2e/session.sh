#!/bin/sh
# Runs inside the test user's own D-Bus session: the installer given as the
# arguments, then, in the same session, what gio says about the trusted mark
# of every installed file, written to REPORT as "PATH true|false" lines.
#   session.sh REPORT PROGRAM [ARG...]
report=$1
shift
"$@"
status=$?
: > "$report"
for f in /usr/local/bin/PAServer-37/paserver /usr/local/bin/PAServer-37/paconsole \
         "$HOME/Desktop/PAServer37.desktop"; do
  [ -e "$f" ] || continue
  if gio info -a metadata::trusted "$f" 2>/dev/null | grep -q 'metadata::trusted: true'; then
    echo "$f true" >> "$report"
  else
    echo "$f false" >> "$report"
  fi
done
exit $status
