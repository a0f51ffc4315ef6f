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

# Without a display Wine has no notification area and the tray's tests
# skip: a virtual one (Xvfb) for the session then, ended with it. Tests that
# need no display say so by unsetting DISPLAY for their programs.
xvfb_pid=''
end_session() {
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -f "${display_file:-}"
}
trap end_session EXIT
trap 'exit 130' INT TERM
if [ -z "${DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 </dev/null &
  xvfb_pid=$!
  waited=0
  until [ -s "$display_file" ]; do
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "wine-session: Xvfb did not start" >&2; exit 1; }
    [ $waited -lt 200 ] || { echo "wine-session: Xvfb gave no display" >&2; exit 1; }
    sleep 0.1
    waited=$((waited + 1))
  done
  DISPLAY=:$(head -n 1 "$display_file")
  export DISPLAY
  unset WAYLAND_DISPLAY
fi

wineserver -k 2>/dev/null || true  # a server left by an interrupted run
wineserver -p
# Wine's own services start with the first program and live as long as the
# server; started here, they hold /dev/null instead of a test's output pipe,
# which CTest would otherwise wait on until the time-out.
"$here/wine-run.sh" "$WINEPREFIX" wineboot --init </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
exit $status
