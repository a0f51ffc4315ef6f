#!/bin/sh
# Runs COMMAND with one persistent wineserver for PREFIX, then ends it, also
# when COMMAND fails or is interrupted:
#   wine-session.sh PREFIX COMMAND [ARGUMENTS...]
# Each Wine process then starts in about half a second instead of paying a
# cold server. The prefix is created on first use (about 30 s) and reused.
set -e
prefix=$1
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
here=$(cd "$(dirname "$0")" && pwd)

# No display for the session: Wine's shell, started with the first program,
# would otherwise give every later program a notification area. The tray
# icon's tests run on a display of their own (tests/wine_display_test.sh).
unset DISPLAY WAYLAND_DISPLAY
end_session() { wineserver -k 2>/dev/null || true; }
trap end_session EXIT
trap 'exit 130' INT TERM

wineserver -k 2>/dev/null || true  # a server left by an interrupted run
wineserver -p
# Wine's own services start with the first program and live as long as the
# server; started here, they hold /dev/null instead of a test's output pipe,
# which CTest would otherwise wait on until the time-out.
"$here/wine-run.sh" "$WINEPREFIX" wineboot --init </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
exit $status
