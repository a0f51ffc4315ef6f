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
  libcurl4-openssl-dev libssl-dev openssl libcli11-dev libplist-dev
  libre2-dev    # keyword patterns: regular expressions in linear time
  unicode-data  # the Unicode Character Database the text rules' tables are generated from
  libicu-dev    # tests only: the reference those tables are compared with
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

# The oldest Node.js that the packages pinned in package-lock.json accept
# (their engines' ">=" floors): the browser tests' playwright-core refuses to
# run below its own. Syntax old enough for any Node.js that could be found.
node_check=$(node -e '
  function parse(v) { return v.split(".").map(function (n) { return +n || 0; }).concat([0, 0, 0]).slice(0, 3); }
  function older(a, b) { for (var i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i]; return false; }
  var packages = require("./package-lock.json").packages || {}, floor = [0, 0, 0], by = "-";
  Object.keys(packages).forEach(function (key) {
    var m = /^>=\s*([0-9.]+)$/.exec(((packages[key].engines || {}).node || "").trim());
    if (m && older(floor, parse(m[1]))) { floor = parse(m[1]); by = key.replace(/^.*node_modules\//, "") + "@" + packages[key].version; }
  });
  console.log(older(parse(process.versions.node), floor) ? "old" : "ok", floor.join("."), by);
')
read -r node_verdict node_min node_min_by <<<"$node_check"
if [ "$node_verdict" != ok ]; then
  echo "setup: Node.js $(node --version) ($(command -v node)) is too old: $node_min_by needs Node.js $node_min or newer." >&2
  if [ "${node_min%%.*}" -le 18 ]; then
    echo "setup: Debian 12's own nodejs package (18) is enough: install it (apt-get install nodejs npm) or put a newer Node.js first on PATH, then run again." >&2
  else
    echo "setup: put Node.js $node_min or newer first on PATH, then run again." >&2
  fi
  exit 1
fi
# A stock Debian 12 gets its own nodejs (18); a pin above it fails there.
if [ "${node_min%%.*}" -gt 18 ]; then
  echo "setup: warning: $node_min_by needs Node.js $node_min, above Debian 12's nodejs (18): a stock Debian 12 cannot run the browser tests." >&2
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
