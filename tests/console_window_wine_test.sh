#!/usr/bin/env bash
# The executable as a windowed program under Wine, on an X display of its
# own (Xvfb) and in a Wine prefix of its own:
# - started as Explorer starts the Run value (by a windowed process, here
#   rundll32's ShellExec_RunDLL), the tray and its dashboard run and the
#   display holds no console window; a console program started the same way
#   (the tests' stand-in monitor) does get one, so the check sees one;
# - started from a console (a terminal), --version and --help print there,
#   accents intact; with standard output redirected, the same bytes go to
#   the file in UTF-8 without "\r".
# Screenshots of the display land in SCREENSHOTS.
#   console_window_wine_test.sh EXE CONSOLE_PROGRAM PREFIX SCREENSHOTS VERSION
set -euo pipefail
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
console_program=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
mkdir -p "$3" "$4"
prefix=$(cd "$3" && pwd)
shots=$(cd "$4" && pwd)
version=$5

work=$(mktemp -d)
xvfb_pid=''
cleanup() {
  set +e
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "$shots/console-failure.png" 2>/dev/null
  exit 1
}
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
win_path() { echo "Z:${1//\//\\}"; }

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d" LANG=C.UTF-8
unset WAYLAND_DISPLAY
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ZELOR_PORT=$port ZELOR_DATA_DIR=$(win_path "$work") ZELOR_DEMO_MODE=1 ZELOR_SKIP_STARTUP=1
answers() { curl -s -m 3 "http://127.0.0.1:$port/status" >/dev/null; }

# --- from a console: the text is printed there (the prefix made first,
# so that its making says nothing into the console)
wineserver -k 2>/dev/null || true
wine cmd /c exit >/dev/null 2>&1 || true
# Started by cmd in a terminal's console, as from a Windows console.
run_in_terminal() { # ARGS...: what the terminal shows
  script -qec "$(printf '%q ' wine cmd /c "$(win_path "$exe")" "$@") 2>&1" /dev/null </dev/null |
    tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g'
}
shown=$(run_in_terminal --version)
echo "$shown" | grep -qx "Zelor Fenwa $version (stable)" || fail "--version in a console showed: $shown"
shown=$(run_in_terminal --help)
echo "$shown" | grep -q "^Sem opção: abre o painel que já está aberto" || fail "--help in a console showed: $shown"
echo "from a console: --version and --help printed there, accents intact"
wine "$exe" --version >"$work/version.out" 2>"$work/version.err" </dev/null
[ "$(cat "$work/version.out")" = "Zelor Fenwa $version (stable)" ] || fail "--version to a file: $(od -c "$work/version.out" | head)"
wine "$exe" --help >"$work/help.out" </dev/null
grep -q "^Sem opção: abre o painel que já está aberto, ou inicia o ícone da bandeja.$" "$work/help.out" ||
  fail "--help to a file: $(head -n 3 "$work/help.out")"
! grep -q $'\r' "$work/help.out" || fail "Windows line ends in the redirected output"
echo "redirected: UTF-8 bytes without \\r"

# --- on a display, started by a windowed process as at login
wineserver -k 2>/dev/null || true
wineserver -w
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
within 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")
wineserver -p
# Wine draws a console window as a top-level window of class conhost.exe.
console_windows() { xwininfo -root -tree 2>/dev/null | grep '("conhost.exe"' | grep -v '1x1+0+0' || true; }
has_console_window() { [ -n "$(console_windows)" ]; }
tray_shown() { xwininfo -root -tree 2>/dev/null | grep -q '"Wine System Tray"'; }
start_as_at_login() { # PROGRAM ARGS...
  local program=$1
  shift
  (wine rundll32.exe shell32.dll,ShellExec_RunDLL "$(win_path "$program")" "$@" </dev/null >/dev/null 2>&1 &)
}

start_as_at_login "$console_program" "$(win_path "$work")"
within 30 test -f "$work/.monitor_bug.pid" || fail "the console program did not start"
within 15 has_console_window || fail "the check sees no console window of a console program"
import -window root "$shots/console-program-window.png"
wine taskkill /f /im "$(basename "$console_program")" >/dev/null 2>&1 || true
within 15 bash -c "! xwininfo -root -tree | grep '(\"conhost.exe\"' | grep -qv '1x1+0+0'" ||
  fail "the console window outlived its program"
echo "a console program started as at login gets a console window, and the check sees it"

start_as_at_login "$exe" --tray
within 60 answers || fail "the tray started as at login did not start its dashboard"
within 30 tray_shown || fail "no tray icon"
sleep 2
! has_console_window || fail "a console window is shown: $(console_windows)"
import -window root "$shots/windowed-start-no-console.png"
echo "started as at login: tray icon, dashboard, no console window"
echo "1 passed, 0 failed"
