#!/usr/bin/env bash
# The console tests of the Windows test binary, in a terminal of their own:
# Wine delivers console control events (Ctrl+C) only within a console it
# made for a terminal, not to a process group and not without a terminal.
#   console_stop_wine_test.sh WINE_RUN PREFIX TEST_BINARY
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
command="$(printf '%q ' "$1" "$2" "$3" '--gtest_filter=ConsoleStop.*') >$(printf '%q' "$out") 2>&1"
status=0
script -qec "$command" /dev/null </dev/null >/dev/null || status=$?
cat "$out"
[ "$status" = 0 ] && grep -q '^\[  PASSED  \] 1 test' "$out" && ! grep -q 'SKIPPED' "$out"
