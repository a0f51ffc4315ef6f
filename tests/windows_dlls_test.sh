#!/usr/bin/env bash
# The package's DLL staging (scripts/windows-dlls.sh): a library's own
# imports that Windows does not provide are copied from beside it, and one
# that is missing fails the build with its name; a library that imports
# only Windows' DLLs (the fake libtdjson) brings nothing along.
#   windows_dlls_test.sh SOURCE_DIR USER_DLL DEP_DLL FAKE_TDJSON
set -euo pipefail
src=$1 user=$2 dep=$3 fake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/full" "$work/partial" "$work/out-full" "$work/out-partial" "$work/out-fake"
cp "$user" "$dep" "$work/full/"
cp "$user" "$work/partial/"
dep_name=$(basename "$dep")

"$src/scripts/windows-dlls.sh" "$work/full/$(basename "$user")" "$work/out-full" >"$work/full.log"
[ "$(ls "$work/out-full")" = "$dep_name" ] || fail "staged: $(ls "$work/out-full")"
grep -q "imports .*$dep_name" "$work/full.log" || fail "imports not listed: $(cat "$work/full.log")"

if "$src/scripts/windows-dlls.sh" "$work/partial/$(basename "$user")" "$work/out-partial" 2>"$work/partial.err"; then
  fail "a missing $dep_name did not fail"
fi
grep -q "imports $dep_name, which Windows does not provide and which is not beside" "$work/partial.err" ||
  fail "message: $(cat "$work/partial.err")"

"$src/scripts/windows-dlls.sh" "$fake" "$work/out-fake" >/dev/null
[ -z "$(ls "$work/out-fake")" ] || fail "the fake library brought $(ls "$work/out-fake")"
echo "1 passed, 0 failed"
