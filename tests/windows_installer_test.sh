#!/usr/bin/env bash
# The Windows installer end to end under Wine, in a Wine prefix of its own:
#   windows_installer_test.sh SOURCE_DIR WORK_DIR EXE TDJSON_DLL RELEASE_WRITER ICON SCREENSHOTS
# Two installers are built from the just-built executable and the fake
# libtdjson DLL (versions 3.1.0 and 3.1.1 on the test channel, both shipping
# the test's CA as their only update trust anchor). The first installs
# silently and its first start registers start at login; an update from the
# local feed then downloads the second, checks its digest, starts it
# detached, and the second is what runs afterwards, with the history kept;
# the uninstaller leaves no program and no Run value behind, but the data
# and a mark, after which the next install registers start at login again;
# the dashboard's complete removal then runs the installation's uninstaller.
# No console window shows after the installation, at login or after the
# update (screenshots of the display in SCREENSHOTS).
#
# Wine gets an X display of its own (Xvfb), so the tray runs with its icon
# and supervises its dashboard: the installer has to close the tray itself.
# The feed is reached through https_proxy, so the real feed address and TLS
# check run (tests/windows_update_feed.py).
set -euo pipefail
src=$1 work=$2 exe=$3 tdjson=$4 writer=$5 icon=$6 shots=$7
helper=$src/tests/windows_update_feed.py
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "[$(date +%T)] $*"; }
# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Wine's server is ours to end: it ends every process of the prefix.
feed_pid='' xvfb_pid=''
cleanup() {
  [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
rm -rf "$work"
mkdir -p "$work/files" "$shots"
shots=$(cd "$shots" && pwd)
prefix=$(cd "$work" && pwd)/prefix
trap cleanup EXIT
unset WAYLAND_DISPLAY
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
wineserver -p

# --- the feed's certificates: the CA is the shipped bundle of both builds
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Zelor Installer Test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=updates-test.zelorfenwa.com.br" \
  -keyout feed.key -out feed.csr 2>/dev/null
printf '%s\n' "subjectAltName=DNS:updates-test.zelorfenwa.com.br,DNS:updates.zelorfenwa.com.br" \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "authorityKeyIdentifier=keyid" "subjectKeyIdentifier=hash" >feed.ext
openssl x509 -req -in feed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile feed.ext -out feed.pem 2>/dev/null

# --- the installers (the first Wine start creates the prefix)
start=$SECONDS
# The first is "signed" by a command that notes what it is given: the
# program and its library before they are packed, then the uninstaller and
# the installer as makensis writes them.
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$work/signed.log" >sign.sh
chmod +x sign.sh
for version in 3.1.0 3.1.1; do
  sign=
  [ $version = 3.1.0 ] && sign=$work/sign.sh
  ZELOR_SIGN_COMMAND=$sign "$src/scripts/windows-package.sh" --exe "$exe" --tdjson "$tdjson" --icon "$icon" \
    --release-writer "$writer" --ca-bundle ca.pem \
    --version $version --channel test --prefix "$prefix" --out "$work/files/Zelor-Fenwa-Setup-$version.exe"
done
signed=$(sed 's|^.*/bin/|bin/|; s|^.*/files/|files/|; s|^/.*/makensis.*|uninstaller|' signed.log | tr '\n' ' ')
[ "$signed" = "bin/zelor-fenwa.exe bin/tdjson.dll uninstaller files/Zelor-Fenwa-Setup-3.1.0.exe " ] ||
  fail "signed: $(cat signed.log)"
note "two installers built in $((SECONDS - start)) s ($(stat -c %s files/Zelor-Fenwa-Setup-3.1.0.exe) bytes each)"
# Opening the dashboard in "the browser" must not reach the machine's own.
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d /bin/true /f >/dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ZELOR_PORT=$port
dashboard=http://127.0.0.1:$port
user=$(wine cmd /c 'echo %USERNAME%' | tr -d '\r')
install_dir="$prefix/drive_c/users/$user/AppData/Local/Zelor Fenwa"
install_win='C:\users\'"$user"'\AppData\Local\Zelor Fenwa'
temp_dir=$(winepath -u "$(wine cmd /c 'echo %TEMP%' | tr -d '\r')")
[ -d "$temp_dir" ] || fail "no temporary folder $temp_dir"
running() { python3 "$helper" running --prefix "$prefix" --program 'Zelor Fenwa\bin\zelor-fenwa.exe'; }
none_running() { [ "$(running)" = 0 ]; }
status_json() { curl -fsS -m 3 "$dashboard/sistema/atualizacoes/status" 2>/dev/null; }
runs_version() { status_json | grep -q "\"current_version\":\"$1\",\"channel\":\"test\""; }
reg_value() { # KEY NAME: the data of a REG_SZ value, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_SZ *//p"
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# Wine shows the notification area as a window of its own while it holds an icon.
has_tray_icon() { xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | grep -q '"Wine System Tray"'; }
# Wine draws a console window as a top-level window of class conhost.exe.
no_console_window() { # WHEN: none shown, and the display kept in SCREENSHOTS
  import -window root "$shots/installer-$1.png" 2>/dev/null || true
  local shown
  shown=$(xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | grep '("conhost.exe"' | grep -v '1x1+0+0' || true)
  [ -z "$shown" ] || fail "a console window $1: $shown"
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelor Fenwa'

# --- the update feed, reached through the proxy by every process started
# from here on
manifest() { # DIGEST
  printf '{"version": "3.1.1", "update_available": true, "notes": "teste", "sha256": "%s", "download_url": "%s"}' \
    "$1" "https://updates-test.zelorfenwa.com.br/downloads/Zelor-Fenwa-Setup-3.1.1.exe" >manifest.json
}
manifest ""
python3 "$helper" feed --cert feed.pem --key feed.key --manifest manifest.json --files files --log feed.log \
  --port-file feed.port &
feed_pid=$!
wait_for 10 test -s feed.port || fail "the feed did not start"
export https_proxy=http://127.0.0.1:$(cat feed.port)

# --- silent install of 3.1.0; its first start registers, then runs the tray
start=$SECONDS
wine files/Zelor-Fenwa-Setup-3.1.0.exe /VERYSILENT /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS
note "installed silently in $((SECONDS - start)) s"
for file in bin/zelor-fenwa.exe bin/tdjson.dll share/zelor-fenwa/templates/dashboard.html \
  share/zelor-fenwa/static/branding/tray-active.png share/zelor-fenwa/cacert.pem "Desinstalar Zelor Fenwa.exe"; do
  [ -f "$install_dir/$file" ] || fail "$file not installed"
done
[ "$(cat "$install_dir/share/zelor-fenwa/release.json")" = '{"version": "3.1.0", "channel": "test"}' ] ||
  fail "release.json: $(cat "$install_dir/share/zelor-fenwa/release.json")"
[ -f "$prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelor Fenwa.lnk" ] ||
  fail "no Start menu shortcut"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = 3.1.0 ] || fail "the Apps list does not show 3.1.0"
wait_for 60 runs_version 3.1.0 || fail "the installed copy does not run 3.1.0 on the test channel: $(status_json)"
note "the installed copy answers as a packaged 3.1.0 on the test channel"
expected_run="\"$install_win\\bin\\zelor-fenwa.exe\" \"--tray\""
[ "$(reg_value "$run_key" 'Zelor Fenwa')" = "$expected_run" ] ||
  fail "Run value: '$(reg_value "$run_key" 'Zelor Fenwa')', expected '$expected_run'"
note "the first start registered $expected_run"
wait_for 30 has_tray_icon || fail "the first start shows no tray icon"
no_console_window after-install
apps_entry=$(wine reg query "$uninstall_key" 2>/dev/null | tr -d '\r')
apps_value() { sed -n "s/^ *$1 *REG_[A-Z_]* *//p" <<<"$apps_entry"; }
[ "$(apps_value DisplayIcon)" = "\"$install_win\\bin\\zelor-fenwa.exe\"" ] || fail "DisplayIcon: $apps_entry"
[ "$(apps_value Publisher)" = "Zelor Fenwa" ] || fail "Publisher: $apps_entry"
[[ "$(apps_value EstimatedSize)" =~ ^0x[0-9a-f]+$ ]] || fail "EstimatedSize: $apps_entry"

# --- a history to keep: written while nothing runs (Wine's file locks are
# not the Linux side's; the machine is switched off, so to speak), then a
# login: the Run value's command starts the tray, which starts the dashboard
wineserver -k
wait_for 30 none_running || fail "the application outlived its Wine server"
wineserver -p
python3 - "$install_dir/monitor_bug.db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO occurrences (chat_id, message_id, chat_name, author, message, keyword, delivery_status)"
           " VALUES (-1001, 7, 'Grupo da Instalação', 'Ana', 'alerta de antes da atualização', 'instalação',"
           " 'delivered')")
db.commit()
EOF
eval "login_command=($(reg_value "$run_key" 'Zelor Fenwa'))"
(wine "${login_command[@]}" >/dev/null 2>&1 &)
has_history() { curl -fsS -m 3 -H "X-Requested-With: XMLHttpRequest" "$dashboard/api/alertas" 2>/dev/null | grep -q 'alerta de antes da atualização'; }
wait_for 60 has_history || fail "the tray started at login does not serve the history"
wait_for 30 has_tray_icon || fail "the tray started at login shows no icon"
no_console_window at-login
[ -f "$install_dir/monitor_bug.db" ] || fail "no database"

install_notice() { # the notice of a refused installation, decoded
  curl -sS -m 120 -o /dev/null -w '%{redirect_url}' -X POST "$dashboard/sistema/atualizacoes/instalar" |
    python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.stdin.read()).query).get("notice", [""])[0])'
}
work_dirs() { find "$temp_dir" -maxdepth 1 -name 'zelor-fenwa-update-*' 2>/dev/null | wc -l; }

# A digest that does not match: downloaded, refused, nothing left behind.
manifest "$(printf '0%.0s' $(seq 64))"
notice=$(install_notice)
[ "$notice" = "O arquivo baixado não passou na verificação de segurança." ] || fail "wrong digest: '$notice'"
[ "$(work_dirs)" = 0 ] || fail "a refused download left its work directory"
runs_version 3.1.0 || fail "a refused update changed the running version"
note "a download with the wrong digest was refused"

# The right digest: the setup starts detached and replaces the application.
manifest "$(sha256sum files/Zelor-Fenwa-Setup-3.1.1.exe | cut -d' ' -f1)"
python3 "$helper" watch --prefix "$prefix" --program '\Zelor-Fenwa-Update.exe' --out setup-start.json --timeout 150 &
watch_pid=$!
start=$SECONDS
page=$(curl -fsS -m 150 -X POST "$dashboard/sistema/atualizacoes/instalar")
echo "$page" | grep -q 'Zelor Fenwa 3.1.1 baixado e validado. O instalador fechará e reabrirá o aplicativo.' ||
  fail "install answer: $page"
wait "$watch_pid" || fail "the setup program was never seen running"
[ "$(work_dirs)" = 1 ] || fail "the setup program's work directory is not kept"
python3 - setup-start.json <<'EOF' || fail "setup start: $(cat setup-start.json)"
import json, re, sys
seen = json.load(open(sys.argv[1]))
argv = seen["argv"]
assert re.search(r"\\zelor-fenwa-update-[^\\]+\\Zelor-Fenwa-Update\.exe$", argv[0]), argv
assert argv[1:] == ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS"], argv
EOF
wait_for 120 runs_version 3.1.1 || fail "3.1.1 does not run after the update: $(status_json)"
note "the update ran 3.1.1 $((SECONDS - start)) s after the install request"
wait_for 30 has_tray_icon || fail "the updated copy shows no tray icon"
no_console_window after-update
grep -q '"path": "/downloads/Zelor-Fenwa-Setup-3.1.1.exe", "user_agent": "ZelorFenwa/2.5.22 (Updater)"' feed.log ||
  fail "no download with the updater's User-Agent: $(cat feed.log)"
grep -q '"refused"' feed.log && fail "the application asked the proxy for another host: $(grep refused feed.log)"
has_history || fail "the history did not survive the update"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = 3.1.1 ] || fail "the Apps list does not show 3.1.1"
[ "$(reg_value "$run_key" 'Zelor Fenwa')" = "$expected_run" ] || fail "the update changed the Run value"
[ "$(cat "$install_dir/share/zelor-fenwa/release.json")" = '{"version": "3.1.1", "channel": "test"}' ] ||
  fail "release.json after the update: $(cat "$install_dir/share/zelor-fenwa/release.json")"

# --- the uninstaller: closes the application, removes program and Run
# value, keeps the data; it copies itself away first, so wait for the files.
# A second dashboard on a port of its own does not hear the quit route, so
# the uninstaller's bounded wait ends in its termination.
other_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(ZELOR_PORT=$other_port wine "$install_win\bin\zelor-fenwa.exe" --dashboard >/dev/null 2>&1 &)
other_answers() { curl -fsS -m 3 "http://127.0.0.1:$other_port/status" >/dev/null 2>&1; }
wait_for 60 other_answers || fail "the second dashboard did not start"
# A copy outside the installation is no business of the uninstaller, not
# even on the port it asks: its /status names another executable.
bystander_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/bystander"
(ZELOR_PORT=$bystander_port ZELOR_DATA_DIR=$work/bystander wine "$exe" --dashboard >/dev/null 2>&1 &)
bystander_answers() { curl -fsS -m 3 "http://127.0.0.1:$bystander_port/status" >/dev/null 2>&1; }
wait_for 60 bystander_answers || fail "the copy outside the installation did not start"
start=$SECONDS
ZELOR_PORT=$bystander_port wine "$install_dir/Desinstalar Zelor Fenwa.exe" /S
program_gone() { [ ! -e "$install_dir/bin" ] && [ ! -e "$install_dir/share" ] && [ ! -e "$install_dir/Desinstalar Zelor Fenwa.exe" ]; }
wait_for 60 program_gone || fail "program files left: $(ls "$install_dir")"
note "uninstalled in $((SECONDS - start)) s"
wait_for 30 none_running || fail "the application still runs after the uninstaller"
[ -z "$(reg_value "$run_key" 'Zelor Fenwa')" ] || fail "the Run value is left"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the Apps list entry is left"
[ ! -e "$prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelor Fenwa.lnk" ] ||
  fail "the Start menu shortcut is left"
[ -f "$install_dir/monitor_bug.db" ] || fail "the uninstaller removed the user's data"
bystander_answers || fail "the uninstaller ended a copy outside the installation"
[ -f "$install_dir/.uninstalled" ] || fail "the uninstaller that kept the data left no mark for the next install"

# --- the wizard, as a user runs it: the program starts only once its window
# is closed ("Fechar"); the uninstaller's window asks about the data before
# it removes anything. Keys go to the window named for the installer.
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_named "$1")" ]; }
press_return() { # WINDOW_NAME
  local id
  id=$(window_named "$1")
  [ -n "$id" ] && xdotool windowfocus --sync "$id" key Return
}
wine files/Zelor-Fenwa-Setup-3.1.1.exe >/dev/null 2>&1 &
wizard_pid=$!
installed() { [ -f "$install_dir/Desinstalar Zelor Fenwa.exe" ] && [ -f "$install_dir/bin/zelor-fenwa.exe" ]; }
wait_for 60 installed || fail "the wizard did not install"
wait_for 20 has_window 'Zelor Fenwa 3.1.1' || fail "no wizard window"
sleep 3
import -window root "$shots/installer-wizard-done.png"
none_running || fail "the program started over the wizard"
wait_for 20 press_return 'Zelor Fenwa 3.1.1' || fail "the wizard's window took no key"
wait "$wizard_pid" || true
wait_for 60 runs_version 3.1.1 || fail "the program did not start once the wizard closed: $(status_json)"
no_console_window after-wizard
note "the wizard started the program once its window was closed"

wine "$install_dir/Desinstalar Zelor Fenwa.exe" >/dev/null 2>&1
wait_for 30 has_window 'Zelor Fenwa' || fail "no uninstaller window: $(xwininfo -root -tree | grep -v "1x1+0+0\|has no name" | tail -n +4)"
sleep 2
wait_for 20 press_return 'Zelor Fenwa' || fail "the uninstaller's window took no key"
windows_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
question_shown() { [ "$(windows_named 'Zelor Fenwa')" -ge 2 ]; }
wait_for 20 question_shown || fail "no question about the data: $(xwininfo -root -tree | grep 'Zelor')"
sleep 3
import -window root "$shots/uninstaller-data-question.png"
[ -f "$install_dir/bin/zelor-fenwa.exe" ] || fail "the uninstaller removed the program before asking about the data"
runs_version 3.1.1 || fail "the uninstaller closed the program before asking about the data"
# "Não" is the question's default: the data stays.
xdotool windowfocus --sync "$(xdotool search --onlyvisible --name 'Zelor Fenwa' | tail -n 1)" key Return
wait_for 60 program_gone || fail "program files left after the uninstaller's window: $(ls "$install_dir")"
[ -f "$install_dir/monitor_bug.db" ] || fail "the uninstaller's window removed the data without being asked"
note "the uninstaller asked about the data first, then removed the program"

# --- installed again: a first installation, not an update, although the
# kept database says start at login was configured once
start=$SECONDS
wine files/Zelor-Fenwa-Setup-3.1.1.exe /VERYSILENT
wait_for 60 runs_version 3.1.1 || fail "the copy installed again does not run: $(status_json)"
note "installed again in $((SECONDS - start)) s"
# The first start registers before it becomes the tray that starts the
# dashboard, so the value is there once the dashboard answers.
[ "$(reg_value "$run_key" 'Zelor Fenwa')" = "$expected_run" ] ||
  fail "Run value after the new install: '$(reg_value "$run_key" 'Zelor Fenwa')', expected '$expected_run'"
[ ! -e "$install_dir/.uninstalled" ] || fail "the mark outlived the new install"
has_history || fail "the kept history is not served after the new install"

# --- "Remover tudo deste computador": the installation's own uninstaller
# ends the program and removes it with its data, Apps entry and shortcut
page=$(curl -fsS -m 30 -X POST --data-urlencode confirmation=REMOVER "$dashboard/sistema/desinstalar")
echo "$page" | grep -q 'Remoção iniciada' || fail "removal answer: $page"
start=$SECONDS
wait_for 90 test ! -e "$install_dir" || fail "the removal left $(ls -A "$install_dir" 2>&1)"
note "removed with its data in $((SECONDS - start)) s"
wait_for 30 none_running || fail "the application still runs after the removal"
[ -z "$(reg_value "$run_key" 'Zelor Fenwa')" ] || fail "the removal left the Run value"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the removal left the Apps list entry"
[ ! -e "$prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelor Fenwa.lnk" ] ||
  fail "the removal left the Start menu shortcut"
bystander_answers || fail "the removal ended a copy outside the installation"
note "PASS"
