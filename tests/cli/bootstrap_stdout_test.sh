#!/usr/bin/env bash
# scripts/bootstrap printed its "bootstrap: installing ..." line, and apt-get its own, on
# standard output, so the first line of `scripts/run scan --json .` was not JSON. Runs the
# script with stand-ins for dpkg-query (every package missing), sudo and apt-get (which talk
# on standard output) and checks that standard output stays empty.
# usage: bootstrap_stdout_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\nexit 1\n' > "$fake/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$fake/sudo"
printf '#!/bin/sh\necho "apt-get says $*"\n' > "$fake/apt-get"
chmod +x "$fake/dpkg-query" "$fake/sudo" "$fake/apt-get"
PATH="$fake:$PATH" "$src/scripts/bootstrap" run > "$fake/out" 2> "$fake/err"
if [ -s "$fake/out" ]; then
  echo "standard output was not empty:"; cat "$fake/out"; exit 1
fi
grep -q '^bootstrap: installing ' "$fake/err" || { echo "no bootstrap line on standard error"; exit 1; }
# scripts/run sends whatever the set-up says to standard error as well.
grep -q '"$root/scripts/bootstrap" run >&2' "$src/scripts/run" || { echo "scripts/run"; exit 1; }
echo ok
