#!/usr/bin/env bash
# scripts/bootstrap with a package missing and a Dovecot running: it installs, and stops,
# disables or kills nothing. The package tools are stand-ins that record their calls.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for tool in systemctl service pkill killall kill apt-get; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$tmp" > "$tmp/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"   # every package counts as missing
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
chmod +x "$tmp/bin"/*
cp "$(command -v sleep)" "$tmp/dovecot"
"$tmp/dovecot" 60 &
server=$!
PATH="$tmp/bin:$PATH" bash "$src/scripts/bootstrap" >/dev/null
grep -q '^apt-get install' "$tmp/calls" || { echo "bootstrap hat nichts installiert" >&2; exit 1; }
if grep -Ev '^apt-get (update|install)' "$tmp/calls"; then
  echo "bootstrap greift in laufende Dienste ein" >&2; exit 1
fi
kill -0 "$server" || { echo "der laufende Dovecot wurde beendet" >&2; exit 1; }
if grep -Eqw 'pkill|killall|systemctl|kill' "$src/scripts/bootstrap"; then
  echo "bootstrap nennt ein Werkzeug, das Dienste beendet" >&2; exit 1
fi
echo ok
