#!/usr/bin/env bash
# Builds the Windows installer from a built executable:
#   windows-package.sh --exe zelor-fenwa.exe --tdjson tdjson.dll \
#     --icon app-icon.ico --release-writer zelor-release-writer.exe \
#     --ca-bundle cacert.pem --version 2.6.0 --channel stable \
#     --prefix WINEPREFIX --out Setup.exe
# It stages the packaged layout (bin\ with the executable, the TDLib JSON
# library and the DLLs that library imports beside it; share\zelor-fenwa\
# with the resources, release.json and the CA bundle) and packs it with
# makensis, with the program's icon for the wizard and the uninstaller.
# Every DLL the library needs that Windows does not provide must lie beside
# it (read from its import table, and theirs in turn), or the build fails.
# With ZELOR_SIGN_COMMAND set (a command that signs the file it is given in
# place), the executable and the DLLs are signed before they are packed, and
# makensis signs the uninstaller and the installer it writes. release.json comes from the
# release writer itself (run under Wine), so a bad version or channel fails
# here as it fails the build.
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)

exe= tdjson= icon= writer= ca_bundle= version=${ZELOR_BUILD_VERSION:-2.6.0} channel=${ZELOR_BUILD_CHANNEL:-stable}
prefix= out=
while [ $# -gt 0 ]; do
  case $1 in
    --exe) exe=$2 ;;
    --tdjson) tdjson=$2 ;;
    --icon) icon=$2 ;;
    --release-writer) writer=$2 ;;
    --ca-bundle) ca_bundle=$2 ;;
    --version) version=$2 ;;
    --channel) channel=$2 ;;
    --prefix) prefix=$2 ;;
    --out) out=$2 ;;
    *) echo "windows-package: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for name in exe tdjson icon writer ca_bundle prefix out; do
  if [ -z "${!name}" ]; then echo "windows-package: --${name//_/-} is required" >&2; exit 2; fi
done
for file in "$exe" "$tdjson" "$icon" "$writer" "$ca_bundle"; do
  [ -f "$file" ] || { echo "windows-package: $file not found" >&2; exit 1; }
done

# makensis reads paths from the script's directory.
icon=$(cd "$(dirname "$icon")" && pwd)/$(basename "$icon")

stage=$(mktemp -d "${TMPDIR:-/tmp}/zelor-fenwa-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
share=$stage/share/zelor-fenwa
mkdir -p "$stage/bin" "$share"
cp "$exe" "$stage/bin/zelor-fenwa.exe"
cp "$tdjson" "$stage/bin/tdjson.dll"

"$src_dir/scripts/windows-dlls.sh" "$tdjson" "$stage/bin"
sign_args=()
if [ -n "${ZELOR_SIGN_COMMAND:-}" ]; then
  for file in "$stage"/bin/*.exe "$stage"/bin/*.dll; do
    $ZELOR_SIGN_COMMAND "$file"
  done
  sign_args=("-DSIGN_COMMAND=$ZELOR_SIGN_COMMAND")
fi
cp -r "$src_dir/resources/templates" "$src_dir/resources/static" "$share/"
cp "$ca_bundle" "$share/cacert.pem"
# Wine's drive Z: is the Linux root.
ZELOR_BUILD_VERSION=$version ZELOR_BUILD_CHANNEL=$channel \
  "$src_dir/scripts/wine-run.sh" "$prefix" "$writer" "Z:${share//\//\\}" >/dev/null
[ -f "$share/release.json" ] || { echo "windows-package: release.json was not written" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
makensis -V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$out" "-DICON=$icon" "${sign_args[@]}" \
  "$src_dir/packaging/windows/installer.nsi"
