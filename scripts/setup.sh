#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the
# application. Cheap when everything is already there: apt only runs for
# missing packages and npm only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config ca-certificates
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libcpp-httplib-dev nlohmann-json3-dev libkainjow-mustache-dev
  libcurl4-openssl-dev libssl-dev openssl libicu-dev libcli11-dev libplist-dev
  libayatana-appindicator3-dev libgtk-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  chromium xvfb xauth
  xdg-utils  # xdg-open: how the application opens the dashboard in the browser
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
# Node.js may come from another source than Debian (with npm bundled).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# TDLib's JSON library, pinned in package-lock.json.
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  echo "setup: npm ci"
  # Newer npm refuses in ci a lock file that lacks the optional packages of
  # other platforms (the registry reachable here serves only this one);
  # install then takes exactly what the lock pins, and --no-save keeps it
  # from rewriting the committed lock file.
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-save --no-audit --no-fund
  touch "$stamp"
fi
