#!/usr/bin/env bash
# The pinned update key follows KAVEX_PUBKEY_PRIMARY at configure time: builds a probe
# in a fresh build tree through scripts/build, with no key, a key, a changed key, the
# variable unset again (the cached key stays) and a malformed key (refused, cache kept).
# Usage: pinned_key_build_test.sh <source dir>
set -euo pipefail
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export KAVEX_BUILD_ROOT="$tmp"
probe="$tmp/release/tests/pinned_key_probe"
zeros=0000000000000000000000000000000000000000000000000000000000000000
key_a=D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A
key_b=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c

fail() { echo "FAIL: $*" >&2; exit 1; }
build() { "$src/scripts/build" release pinned_key_probe >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; return 1; }; }
expect_key() { [ "$("$probe")" = "$1" ] || fail "pinned key is $("$probe"), expected $1"; }

unset KAVEX_PUBKEY_PRIMARY
build || fail "build without a key"
expect_key "$zeros"

KAVEX_PUBKEY_PRIMARY=" $key_a " build || fail "build with key a"
expect_key "$(echo "$key_a" | tr 'A-F' 'a-f')"

KAVEX_PUBKEY_PRIMARY="$key_b" build || fail "build with key b"
expect_key "$key_b"

build || fail "build with the variable unset"
expect_key "$key_b"

if KAVEX_PUBKEY_PRIMARY="${key_b:1}" build 2>"$tmp/err"; then fail "a 63-digit key was accepted"; fi
grep -q "KAVEX_PUBKEY_PRIMARY must be 64 hexadecimal digits" "$tmp/err" || fail "no message for a bad key"
build || fail "build after a refused key"
expect_key "$key_b"
echo "pinned key follows the build-time variable"
