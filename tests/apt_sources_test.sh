#!/usr/bin/env bash
# scripts/apt_sources.sh over fixture /etc/apt trees: the deb-src twins of a
# deb822 machine and of a one-line sources.list machine, a machine that has
# source indexes already, and the advice when a pinned version is in no
# configured suite.
#   apt_sources_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=scripts/apt_sources.sh
. "$1/scripts/apt_sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# --- deb822 only, as Debian 12's own images
deb822=$work/deb822
mkdir -p "$deb822/etc/apt/sources.list.d"
cat >"$deb822/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_has_deb_src "$deb822" && check "deb822: no source index yet" false true
check "deb822 twins" "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(apt_deb822_twins "$deb822")"
check "deb822: no one-line twins" "" "$(apt_one_line_twins "$deb822")"
apt_deb822_twins "$deb822" >"$deb822/etc/apt/sources.list.d/zelor-deb-src.sources"
apt_has_deb_src "$deb822" || check "deb822: the twins count as source indexes" true false
check "deb822 source suites" "bookworm
bookworm-security
bookworm-updates" "$(apt_src_suites "$deb822")"

# --- the one-line sources.list of an older or hand-made installation
one_line=$work/one-line
mkdir -p "$one_line/etc/apt/sources.list.d"
cat >"$one_line/etc/apt/sources.list" <<'EOF'
# deb-src http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm main contrib
  deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main

deb http://security.debian.org/debian-security bookworm-security main
EOF
apt_has_deb_src "$one_line" && check "one-line: a commented deb-src is none" false true
check "one-line twins" "deb-src http://deb.debian.org/debian bookworm main contrib
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src http://security.debian.org/debian-security bookworm-security main" "$(apt_one_line_twins "$one_line")"
check "one-line: no deb822 twins" "" "$(apt_deb822_twins "$one_line")"
apt_one_line_twins "$one_line" >"$one_line/etc/apt/sources.list.d/zelor-deb-src.list"
apt_has_deb_src "$one_line" || check "one-line: the twins count as source indexes" true false
check "one-line source suites" "bookworm
bookworm-security
bookworm-updates" "$(apt_src_suites "$one_line")"

# --- no apt configuration at all
check "empty tree: no twins" "" "$(apt_deb822_twins "$work/none")$(apt_one_line_twins "$work/none")"
apt_has_deb_src "$work/none" && check "empty tree: no source index" false true

# --- a pinned version that the configured suites do not list
showsrc="Package: openssl
Version: 3.0.17-1~deb12u2

Package: openssl
Version: 3.0.15-1~deb12u1"
advice() { # SUITES [VERSION]
  printf '%s\n' "$showsrc" | apt_pin_advice openssl "${2:-3.0.20-1~deb12u2}" bookworm "$1"
}
check "listed: no advice" "" "$(advice "bookworm" 3.0.15-1~deb12u1)"
advice "bookworm" 3.0.15-1~deb12u1 >/dev/null || check "listed: status 0" 0 1
check "without the security suite" \
  "setup-windows: the source package openssl 3.0.20-1~deb12u2 is in no configured suite (bookworm bookworm-updates): add the suite bookworm-security (URI http://security.debian.org/debian-security) as a deb-src source (in /etc/apt/sources.list or a .sources file), then run this again." \
  "$(advice "bookworm
bookworm-updates" || true)"
check "without the pin's own suite" \
  "setup-windows: the source package openssl 3.0.20-1~deb12u2 is in no configured suite (bookworm-security): add the suite bookworm as a deb-src source (in /etc/apt/sources.list or a .sources file), then run this again." \
  "$(advice "bookworm-security" || true)"
check "every suite there, yet not listed" \
  "setup-windows: the source package openssl 3.0.20-1~deb12u2 is in no configured suite (bookworm bookworm-security): point the configured suites at a current Debian mirror, then run this again." \
  "$(advice "bookworm
bookworm-security" || true)"
advice "bookworm" >/dev/null && check "not listed: status 1" 1 0

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
