#!/usr/bin/env bash
# Runs the test binary's tests that need a notification area under Wine, on
# a virtual X display (Xvfb) and in a prefix of their own, so that the rest
# of the Windows suite keeps running without a shell tray:
#   wine_display_test.sh PREFIX TEST_EXE GTEST_FILTER
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
display_file=$(mktemp)
xvfb_pid=''
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -f "$display_file"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 </dev/null &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$display_file")
unset WAYLAND_DISPLAY
wineserver -k 2>/dev/null || true
wineserver -p
"$here/scripts/wine-run.sh" "$prefix" wineboot --init </dev/null >/dev/null 2>&1
# A skipped test here means the display did not give Wine a tray: a failure.
output=$("$here/scripts/wine-run.sh" "$prefix" "$2" "--gtest_filter=$3" </dev/null 2>&1) || { echo "$output"; exit 1; }
echo "$output"
if grep -q '^\[  SKIPPED \]' <<<"$output"; then echo "tests were skipped on the display" >&2; exit 1; fi
grep -q '^\[  PASSED  \] [1-9]' <<<"$output"
