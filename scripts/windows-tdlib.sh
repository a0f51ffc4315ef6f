#!/usr/bin/env bash
# Fetches TDLib's JSON library for Windows: the npm package
# @prebuilt-tdlib/win32-x64 at the version that package-lock.json pins for
# prebuilt-tdlib (one pin for every system), installed for Windows into
# WORK_DIR by npm, which checks it against the registry's integrity hash
# (and the lock file's, once the lock records it). Prints the path of its
# tdjson.dll; the DLLs it needs are beside it.
#   windows-tdlib.sh WORK_DIR
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: windows-tdlib.sh WORK_DIR}
package=@prebuilt-tdlib/win32-x64
version=$(cd "$src_dir" && node -p "require('./package-lock.json').packages['node_modules/prebuilt-tdlib'].optionalDependencies['$package']")

unavailable() {
  echo "windows-package: npm could not fetch $package@$version, TDLib's JSON library for Windows ($1)." >&2
  echo "windows-package: build where the npm registry serves it, or give TDJSON_DLL=/path/to/tdjson.dll (from $package@$version, with the DLLs it needs beside it)." >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
cp "$src_dir/package.json" "$src_dir/package-lock.json" "$work/"
# An optional package the registry does not serve is skipped without an
# error: what is installed is checked below.
(cd "$work" && npm install --os=win32 --cpu=x64 --omit=dev --ignore-scripts --no-save --no-audit --no-fund \
  >npm.log 2>&1) || unavailable "npm install failed: $(tail -n 3 "$work/npm.log" | tr '\n' ' ')"
dir=$work/node_modules/$package
if [ ! -f "$dir/package.json" ]; then
  answer=$(npm view "$package@$version" version 2>&1 || true)
  reason=$(grep -m 1 -E 'npm (ERR!|error) [0-9]{3} [A-Z]' <<<"$answer" || grep -m 1 -E 'npm (ERR!|error)' <<<"$answer" || true)
  reason=${reason#npm ERR! }
  reason=${reason#npm error }
  unavailable "${reason:-not installed}"
fi
got=$(node -p "require('$dir/package.json').version")
[ "$got" = "$version" ] || unavailable "npm installed version $got"
dll=$(find "$dir" -iname tdjson.dll | head -n 1)
[ -n "$dll" ] || unavailable "the package holds no tdjson.dll"
echo "$dll"
