#!/bin/sh
# Fails on what ARCHITECTURE.md keeps in one place, found elsewhere:
#   sql             an SQL string outside storage/ (a literal opening with an
#                   SQL verb and a blank, or a bare BEGIN/COMMIT/ROLLBACK);
#   setting key     a literal key of the settings table outside storage/: as
#                   an argument of a *setting*( or *preference*( call, in
#                   SQL quotes, compared with ==, or in a k...[] table (the
#                   keys are read from storage/, so a new key is covered);
#   os conditional  #if/#ifdef/#elif on _WIN32, _WIN64, __APPLE__, __MACH__,
#                   __linux__, __unix__ or __GLIBC__, and
#   os header       an operating system's header (<windows.h>, <unistd.h>,
#                   <sys/...>, <gtk/...>, ...), both outside per-OS files:
#                   *_posix, *_linux, *_mac, *_win, *.mm, and platform/*.h;
#   clock           a read of the system or steady clock (any *clock::now(),
#                   std::time, time(nullptr), gettimeofday, clock_gettime,
#                   GetTickCount, GetSystemTime..., QueryPerformanceCounter),
#   sleep           a pause (this_thread::sleep_for/_until, sleep, usleep,
#                   nanosleep, Sleep, SleepEx), both outside platform/: the
#                   rest of the code asks platform::Env.
# Comment lines are not read.
#
#   scripts/check_rules.sh [--list | --update] [SOURCE_ROOT]
# Known violations are listed in scripts/architecture_allow.txt as
# "FILE: RULE: LINE" (the line's text, blanks squeezed).
. "$(dirname "$0")/architecture_lib.sh"

# Keys are the string constants of the settings key header; a name ending in
# ":" is a prefix (a key per chat or per bot).
key_files=$(ls storage/settings_keys.h storage/settings_table_internal.h 2>/dev/null)
keys=$(cat $key_files /dev/null |
  sed -n 's/.*constexpr.* k[A-Za-z0-9_]* *= *"\([a-z][a-z0-9_]*:\{0,1\}\)".*/\1/p')
if [ -z "$keys" ]; then
  echo "$0: no setting keys found in storage/settings_keys.h; teach this script where they live" >&2
  exit 2
fi
whole=$(printf '%s\n' "$keys" | grep -v ':$' | paste -sd '|' -)
prefix=$(printf '%s\n' "$keys" | grep ':$' | paste -sd '|' -)

code_files | awk -v found="$found" -v whole="$whole" -v prefix="$prefix" '
  BEGIN {
    lit = "\"(" whole ")\""; quoted = "'\''(" whole ")'\''"
    if (prefix != "") { lit = "(" lit "|\"(" prefix "))"; quoted = "(" quoted "|'\''(" prefix "))" }
    key_use = "(setting|preference)[A-Za-z_]*\\([^)]*" lit "|" quoted "|== *" lit "|" lit " *==|k[A-Z][A-Za-z0-9_]*\\[\\] *= *\\{[^;]*" lit
    sql = "\"((SELECT|INSERT|UPDATE|DELETE|CREATE|ALTER|PRAGMA|BEGIN|WITH|REPLACE|DROP) |(BEGIN|COMMIT|ROLLBACK)\")"
    os_macro = "(^|[^A-Za-z0-9_])(_WIN32|_WIN64|__APPLE__|__MACH__|__linux__|__unix__|__GLIBC__)([^A-Za-z0-9_]|$)"
    os_if = "^[ \t]*#[ \t]*(el)?if(n?def)?[ \t(!]"
    clock = "([A-Za-z0-9_]*[Cc]lock::now[ \t]*\(|(^|[^A-Za-z0-9_.>])(std::)?time[ \t]*\([ \t]*(nullptr|NULL|0)?[ \t]*\)|(^|[^A-Za-z0-9_.>])(gettimeofday|clock_gettime|GetTickCount(64)?|GetSystemTime(AsFileTime|PreciseAsFileTime)?|QueryPerformanceCounter)[ \t]*\()"
    pause = "(this_thread::sleep_(for|until)[ \t]*\(|(^|[^A-Za-z0-9_.>:])(sleep|usleep|nanosleep|Sleep|SleepEx)[ \t]*\()"
    os_header = "^[ \t]*#[ \t]*include[ \t]*<((windows|shellapi|shlobj|shlwapi|winreg|winsock2|ws2tcpip|tlhelp32|io|direct|process|unistd|fcntl|dlfcn|pthread|pwd|grp|malloc|spawn|poll|termios|dirent|netdb|syslog)\\.h|(sys|gtk|gdk|X11|mach|mach-o|arpa|netinet|libayatana-appindicator|libappindicator|Cocoa|Foundation|AppKit|CoreFoundation|CoreServices|UserNotifications|objc)/[^>]+)>"
  }
  function report(rule, file, number, line) {
    gsub(/[ \t]+/, " ", line); sub(/^ /, "", line); sub(/ $/, "", line)
    print file ": " rule ": " line "\t" file ":" number > found
  }
  {
    file = $0
    storage = file ~ /^storage\//
    per_os = file ~ /_(posix|linux|mac|win)\.(h|hpp|cc|cpp)$/ || file ~ /\.mm$/ || file ~ /^platform\/[^\/]+\.(h|hpp)$/
    platform = file ~ /^platform\//
    if (storage && per_os) next
    number = 0
    while ((getline line < file) > 0) {
      number++
      if (line ~ /^[ \t]*(\/\/|\/\*|\*[ \/]|\*$)/) continue
      if (!storage) {
        if (line ~ sql) report("sql", file, number, line)
        if (line ~ key_use) report("setting key", file, number, line)
      }
      if (!per_os) {
        if (line ~ os_if && line ~ os_macro) report("os conditional", file, number, line)
        if (line ~ os_header) report("os header", file, number, line)
      }
      if (!platform) {
        if (line ~ clock) report("clock", file, number, line)
        if (line ~ pause) report("sleep", file, number, line)
      }
    }
    close(file)
  }
'
finish rules
