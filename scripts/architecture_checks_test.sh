#!/bin/sh
# Runs check_floors.sh, check_rules.sh and check_conflict_markers.sh on a
# small tree made here, with the real ARCHITECTURE.md, and expects each verdict: every case is a change to
# the tree, the check, its status and a text its output must hold.
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d) || exit 2
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/platform" "$tree/storage" "$tree/telegram" "$tree/alerts" "$tree/monitor"
cp "$here/../ARCHITECTURE.md" "$tree/"
cd "$tree" || exit 2
printf '%s\n' '#include "storage/a.h"' > telegram/b.cc
printf '%s\n' 'inline constexpr std::string_view kKeyword = "keyword";' \
  'inline constexpr std::string_view kScanPrefix = "last_scan_at:";' > storage/settings_keys.h
printf '%s\n' 'void f() { db.exec("DELETE FROM chats"); set_setting("keyword", ""); }' > storage/a.cc
printf '%s\n' '#ifdef _WIN32' '#include <windows.h>' '#endif' > monitor/lock_win.cc
printf '%s\n' '// set_setting("keyword", "") in a comment' 'void g() { use("keyword"); }' > monitor/m.cc

failures=0
expect() {  # expect CHECK STATUS TEXT: runs the check on the tree
  out=$(sh "$here/$1" "$tree" 2>&1)
  status=$?
  case $out in *"$3"*) seen=1 ;; *) seen= ;; esac
  if [ "$status" -ne "$2" ] || [ -z "$seen" ]; then
    printf 'FAILED: %s after "%s": status %s (want %s), output lacks "%s":\n%s\n' \
      "$1" "$step" "$status" "$2" "$3" "$out"
    failures=$((failures + 1))
  fi
}
allow() { printf '%s\n' "$@" >> scripts/architecture_allow.txt; }
unallow() { grep -vF "$1" scripts/architecture_allow.txt > "$tree/.allow"; cat "$tree/.allow" > scripts/architecture_allow.txt; }
: > scripts/architecture_allow.txt

step="a clean tree"
expect check_floors.sh 0 ""
expect check_rules.sh 0 ""

step="an include of a higher floor"
printf '%s\n' '#include "telegram/b.h"' > storage/up.cc
expect check_floors.sh 1 "storage/up.cc -> telegram/b.h"
expect check_floors.sh 1 "storage/up.cc:1: telegram/ is floor 2, above storage/ (1)"
step="the same, listed"
allow "storage/up.cc -> telegram/b.h"
expect check_floors.sh 0 ""
step="the same, fixed but still listed"
rm storage/up.cc
expect check_floors.sh 1 "delete from scripts/architecture_allow.txt:"
unallow "storage/up.cc"

step="an include beside, on the same floor"
printf '%s\n' '#include "alerts/c.h"' 'int x;' '#include "alerts/c.h"' > telegram/beside.cc
allow "telegram/beside.cc -> alerts/c.h"
expect check_floors.sh 1 "telegram/beside.cc -> alerts/c.h  (2 found, 1 allowed)"
rm telegram/beside.cc
unallow "telegram/beside.cc"

step="a lower floor's internal header"
printf '%s\n' '#include "storage/settings_table_internal.h"' > monitor/inside.cc
expect check_floors.sh 1 "monitor/inside.cc:1: storage/settings_table_internal.h is internal to storage/"
rm monitor/inside.cc

step="a code folder without a floor"
mkdir extra && : > extra/e.cc
expect check_floors.sh 1 "extra/: a code folder without a floor"
rm -r extra

step="SQL, a key, an OS conditional and header outside their places"
printf '%s\n' 'void h() { db.exec("DELETE FROM chats"); }' 'void i() { set_setting("keyword", "x"); }' \
  'auto k = get_setting("last_scan_at:" + id);' '  #  if defined(__APPLE__)' '#include <sys/stat.h>' > monitor/m.cc
expect check_rules.sh 1 'monitor/m.cc: sql: void h() { db.exec("DELETE FROM chats"); }'
expect check_rules.sh 1 'monitor/m.cc: setting key: void i() { set_setting("keyword", "x"); }'
expect check_rules.sh 1 'monitor/m.cc: setting key: auto k = get_setting("last_scan_at:" + id);'
expect check_rules.sh 1 'monitor/m.cc: os conditional: # if defined(__APPLE__)'
expect check_rules.sh 1 'monitor/m.cc: os header: #include <sys/stat.h>'
step="the same, after --update"
sh "$here/check_rules.sh" --update "$tree"
expect check_rules.sh 0 ""
expect check_floors.sh 0 ""

step="the Env's clock and waits, and the clock inside platform/"
printf '%s\n' 'auto a = env.steady_now(); env.sleep_for(10ms); env_.wait(stop, 1s);' \
  'double b = env->wall_seconds(); auto c = at.time_since_epoch(); runtime(0); lifetime();' > alerts/n.cc
printf '%s\n' 'auto a = std::chrono::steady_clock::now(); std::this_thread::sleep_for(1ms); Sleep(100);' > platform/p_win.cc
expect check_rules.sh 0 ""
step="clock reads and pauses outside platform/"
printf '%s\n' 'auto a = std::chrono::steady_clock::now();' 'auto b = Clock::now();' 'std::time_t c = std::time(nullptr);' \
  'std::this_thread::sleep_for(10ms);' '  Sleep(100);' 'usleep(5);' > alerts/c_win.cc
expect check_rules.sh 1 'alerts/c_win.cc: clock: auto a = std::chrono::steady_clock::now();'
expect check_rules.sh 1 'alerts/c_win.cc: clock: auto b = Clock::now();'
expect check_rules.sh 1 'alerts/c_win.cc: clock: std::time_t c = std::time(nullptr);'
expect check_rules.sh 1 'alerts/c_win.cc: sleep: std::this_thread::sleep_for(10ms);'
expect check_rules.sh 1 'alerts/c_win.cc: sleep: Sleep(100);'
expect check_rules.sh 1 'alerts/c_win.cc: sleep: usleep(5);'
step="the same, listed, then fixed but still listed"
sh "$here/check_rules.sh" --update "$tree"
expect check_rules.sh 0 ""
rm alerts/c_win.cc
expect check_rules.sh 1 "delete from scripts/architecture_allow.txt:"

step="a conflict left in a file"
expect check_conflict_markers.sh 0 ""
printf '%s\n' '| a | b |' '<<<<<<< HEAD' '| a | c |' '=======' '| a | d |' '>>>>>>> branch' > notes.md
printf '%s\n' 'int a;  // <<<<<<< in a line, and a setext title:' 'Title' '===' > monitor/fine.cc
expect check_conflict_markers.sh 1 "notes.md:2:<<<<<<< HEAD"
expect check_conflict_markers.sh 1 "notes.md:4:======="
expect check_conflict_markers.sh 1 "notes.md:6:>>>>>>> branch"
if git --version >/dev/null 2>&1; then
  step="in a git checkout, the tracked files only"
  git init -q . && git add monitor storage && mkdir -p build-x && cp notes.md build-x/
  expect check_conflict_markers.sh 0 ""
  git add notes.md
  expect check_conflict_markers.sh 1 "notes.md:2:<<<<<<< HEAD"
fi

[ "$failures" -eq 0 ] && echo "architecture checks: every case as expected"
[ "$failures" -eq 0 ]
