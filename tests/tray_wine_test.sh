#!/usr/bin/env bash
# The Windows tray end to end under Wine. Without a display there is no
# notification area, and the tray runs without an icon for as long as its
# dashboard. Then on a virtual X display of its own: the tray starts its
# dashboard and adds its icon; the icon turns green when the monitor counts
# as healthy, grey when the dashboard is killed, green again once the
# supervisor has replaced it; a queued notification becomes a balloon;
# "Sair" from the icon's menu ends tray and dashboard and leaves no icon, and
# so does closing the tray's window; a port held by another program is told
# in one message box. The icon's look is read from the pixels
# of Wine's tray window; screenshots of each look are left in SCREENSHOTS.
#   tray_wine_test.sh EXE PREFIX SCREENSHOTS
# The demonstration mode stands in for the monitor: it counts as running
# with an account and monitoring on, and connected while the heartbeat
# written here is fresh.
set -euo pipefail
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
mkdir -p "$2" "$3"
prefix=$(cd "$2" && pwd)
shots=$(cd "$3" && pwd)
rm -f "$shots/failure.png"

work=$(mktemp -d)
xvfb_pid='' tray_pid=''
cleanup() {
  set +e
  for pid in $tray_pid $(our_processes); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "$shots/failure.png" 2>/dev/null
  echo "--- tray stderr" >&2
  cat "$work/tray.err" >&2 || true
  exit 1
}
# Runs "$2..." every half second until it succeeds, at most $1 seconds.
within() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
db=$work/monitor_bug.db

# The application's processes of this run: its executable, with this run's
# port in the environment. $1 narrows to a role.
our_processes() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q -- "zelor-fenwa.exe.*${1:-}" || continue
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "ZELOR_PORT=$port" && echo "$pid"
  done
  return 0
}
dashboard_pids() { our_processes --dashboard; }

status() { curl -s -m 3 "http://127.0.0.1:$port/status"; }
answers() { status >/dev/null; }
tray_ended() { ! kill -0 "$tray_pid" 2>/dev/null; }
# No browser: Wine's winebrowser is switched off, so the tray says on its
# standard output where the dashboard is instead of opening it.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
export ZELOR_PORT=$port ZELOR_DATA_DIR="Z:${work//\//\\}" ZELOR_DEMO_MODE=1 ZELOR_SKIP_STARTUP=1

# Without a display Wine has no notification area: the tray runs without an
# icon for as long as the dashboard it started.
(unset DISPLAY; exec wine "$exe" --tray >"$work/fallback.out" 2>"$work/tray.err") &
tray_pid=$!
within 60 answers || fail "no dashboard answered the tray without a display"
sleep 1
kill -0 "$tray_pid" || fail "the tray without an icon did not wait for its dashboard"
curl -s -m 3 -X POST "http://127.0.0.1:$port/sistema/sair" >/dev/null || fail "the dashboard did not quit"
within 20 tray_ended || fail "the tray outlived its dashboard"
grep -q "127.0.0.1:$port/" "$work/fallback.out" || fail "the tray without an icon did not offer the dashboard"
! grep -q $'\r' "$work/fallback.out" || fail "the tray's output has Windows line ends"
echo "without a display: no icon, the dashboard offered, the tray lived as long as its dashboard"
# Wine's desktop keeps the display it started with.
wineserver -k 2>/dev/null || true
wineserver -w

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
within 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")
sql() {
  python3 - "$db" "$@" <<'PY'
import sqlite3, sys, time, uuid
db = sqlite3.connect(sys.argv[1], timeout=10)
what = sys.argv[2]
def setting(key, value):
    db.execute("INSERT INTO settings(key, value) VALUES(?, ?) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))
if what == "healthy":
    setting("telegram_user_id", "42")
    setting("monitor_enabled", "1")
    setting("monitor_connection_heartbeat", repr(time.time()))
elif what == "notify":
    db.execute("INSERT INTO native_notifications(id, title, body, created_at) VALUES(?, ?, ?, ?)",
               (uuid.uuid4().hex, sys.argv[3], sys.argv[4], time.time()))
elif what == "setting":
    row = db.execute("SELECT value FROM settings WHERE key = ?", (sys.argv[3],)).fetchone()
    print(row[0] if row else "")
elif what == "events":
    for (message,) in db.execute("SELECT message FROM system_events WHERE event_type = 'sistema'"):
        print(message)
db.commit()
PY
}

tray_window() { xwininfo -root -tree 2>/dev/null | awk '/"Wine System Tray"/ { print $1; exit }'; }
has_tray_window() { [ -n "$(tray_window)" ]; }
# Pixels of the icon's colours in Wine's tray window: green while healthy,
# grey (with the red mark) otherwise.
colour_count() {
  import -window "$(tray_window)" "$work/tray.png" 2>/dev/null || { echo 0; return; }
  convert "$work/tray.png" -fuzz 12% -fill black +opaque "$1" -fill white -opaque "$1" \
    -format '%[fx:round(mean*w*h)]' info:
}
looks() {
  local green grey
  green=$(colour_count '#8ee73a')
  grey=$(colour_count '#9aa5b4')
  # The dark frame's smoothed edges on the white tray are greyish too.
  if [ "$1" = healthy ]; then [ "$green" -gt 20 ]; else [ "$grey" -gt 20 ] && [ "$green" -lt 5 ]; fi
}
shoot() {
  import -window root "$shots/$1-screen.png"
  import -window "$(tray_window)" "$work/tray.png"
  convert "$work/tray.png" -filter point -resize 400% "$shots/$1.png"
}

wine "$exe" --tray >"$work/tray.out" 2>"$work/tray.err" &
tray_pid=$!

within 60 answers || fail "no dashboard answered"
within 30 has_tray_window || fail "no icon in Wine's tray"
within 15 looks unhealthy || fail "the icon did not start grey"
echo "icon added, grey: $(status)"

sql healthy
within 15 looks healthy || fail "the icon did not turn green: $(status)"
shoot tray-healthy
echo "green while healthy: $(status)"

first=$(dashboard_pids)
[ -n "$first" ] || fail "no dashboard process"
# A replacement that answers before the indicator's next pass would keep
# the icon green, so every dashboard of this run is killed until it turns.
killed_and_grey() {
  local pid
  for pid in $(dashboard_pids); do kill -9 "$pid" 2>/dev/null || true; done
  looks unhealthy
}
within 15 killed_and_grey || fail "the icon stayed green with the dashboard killed"
shoot tray-unhealthy
echo "grey with the dashboard killed"
within 40 answers || fail "the dashboard was not replaced"
[ "$(dashboard_pids)" != "$first" ] || fail "the same dashboard answers"
sql events | grep -qx "O dashboard fechou e foi reaberto automaticamente." || fail "no restart event"
sql healthy
within 15 looks healthy || fail "the icon did not turn green again"
echo "green again with the new dashboard"

balloon_window() {
  xwininfo -root -tree 2>/dev/null | awk '/"explorer.exe"/ && $0 !~ /1x1\+0\+0/ && $0 !~ /Wine System Tray/ { found = 1 } END { exit !found }'
}
sql notify "BUG detectado" "Ana: o servidor de pagamentos caiu — ação urgente"
shown() { [ "$(sql setting native_notification_status)" = ready ]; }
within 10 shown || fail "the notification was not shown: $(sql setting native_notification_status)"
within 10 balloon_window || fail "no balloon on the display"
sleep 0.5
import -window root "$work/balloon.png"
convert "$work/balloon.png" -crop 420x160+0+0 +repage "$shots/balloon.png"
echo "balloon shown"

# The menu opens with a right click on the icon; "Sair" is its last item.
sql healthy
read -r x y < <(xwininfo -id "$(tray_window)" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x + 10, y + 10 }')
menu_open() { xwininfo -root -tree 2>/dev/null | awk '/"zelor-fenwa.exe"/ && $0 !~ /1x1\+0\+0/ { found = 1 } END { exit !found }'; }
xdotool mousemove "$x" "$y" click 3
within 10 menu_open || fail "the menu did not open"
sleep 0.5
import -window root "$work/menu.png"
convert "$work/menu.png" -crop 320x260+0+0 +repage "$shots/menu.png"
xdotool key Up
sleep 0.3
xdotool key Return
within 20 tray_ended || fail "the tray did not end"
none_left() { [ -z "$(our_processes)" ]; }
within 10 none_left || fail "processes left: $(our_processes)"
! answers || fail "a dashboard still answers"
within 10 bash -c "! xwininfo -root -tree | grep -q '\"Wine System Tray\"'" || fail "an icon was left in the tray"
echo "Sair ended tray and dashboard; no icon left"

# Closing the tray's window (what the installer does, here through
# taskkill without /f) after the supervisor's first 10 s period: the same
# as "Sair".
wine "$exe" --tray >"$work/tray.out" 2>"$work/tray.err" &
tray_pid=$!
within 60 answers || fail "no dashboard answered the second tray"
within 30 has_tray_window || fail "no icon for the second tray"
sleep 12
wine taskkill /im zelor-fenwa.exe >/dev/null 2>&1 || true
within 20 tray_ended || fail "the tray ignored its window's closing"
within 10 none_left || fail "processes left after the window was closed: $(our_processes)"
within 10 bash -c "! xwininfo -root -tree | grep -q '\"Wine System Tray\"'" || fail "an icon was left after the window was closed"
echo "closing the window ended tray and dashboard; no icon left"

# Another program holds the port: one message box says so, and the
# supervisor's restarts every 10 s add none.
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
while True: time.sleep(60)' "$port" &
holder_pid=$!
sleep 1
kill -0 "$holder_pid" 2>/dev/null || fail "the port could not be held"
message_boxes() {
  xwininfo -root -tree 2>/dev/null | awk '/"Zelor Fenwa"/ && $0 !~ /1x1\+0\+0/ && $0 !~ /0x0\+/ { n++ } END { print n + 0 }'
}
wine "$exe" --tray >"$work/tray.out" 2>"$work/tray.err" &
tray_pid=$!
told() { [ "$(message_boxes)" -ge 1 ]; }
within 60 told || { kill "$holder_pid"; fail "no message box for the busy port"; }
import -window root "$shots/port-busy.png"
sleep 22
boxes=$(message_boxes)
kill "$holder_pid"
[ "$boxes" = 1 ] || fail "$boxes message boxes for the busy port"
grep -q "O painel não conseguiu usar a porta $port." "$work/tray.err" || fail "the tray did not say why: $(cat "$work/tray.err")"
kill "$tray_pid" 2>/dev/null || true
for pid in $(our_processes); do kill -9 "$pid" 2>/dev/null || true; done
echo "a busy port: one message box"
echo "1 passed, 0 failed"
