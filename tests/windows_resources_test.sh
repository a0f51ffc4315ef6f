#!/usr/bin/env bash
# What Explorer, the Apps list and SmartScreen read from the built
# executable (wrestool and icotool from icoutils, objdump from mingw-w64):
# a windowed program; the program's own icon as the first icon group, at
# 16 to 256 pixels and unlike the tray's health icons; a version resource
# with the product, the release's version and the publisher.
#   windows_resources_test.sh EXE VERSION
set -euo pipefail
exe=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

x86_64-w64-mingw32-objdump -p "$exe" >"$work/headers.txt"
grep -q '^Subsystem.*(Windows GUI)' "$work/headers.txt" || fail "not a windowed program"

wrestool -l "$exe" >"$work/resources.txt"
first_group=$(awk '/--type=14 / { print $2; exit }' "$work/resources.txt")
[ "$first_group" = "--name='APP_ICON'" ] || fail "the first icon group is $first_group"
wrestool -x --type=14 --name=APP_ICON "$exe" -o "$work/app.ico"
sizes=$(icotool -l "$work/app.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
[ "$sizes" = "16 20 24 32 40 48 64 128 256 " ] || fail "icon sizes: $sizes"
icotool -x --width=32 -o "$work/app-32.png" "$work/app.ico"
for tray in TRAY_ACTIVE TRAY_INACTIVE; do
  wrestool -x --type=14 --name=$tray "$exe" -o "$work/$tray.ico"
  icotool -x --width=32 -o "$work/$tray-32.png" "$work/$tray.ico"
  ! cmp -s "$work/app-32.png" "$work/$tray-32.png" || fail "the program's icon is $tray"
done
echo "icon: APP_ICON first, sizes $sizes"

wrestool -x --raw --type=16 "$exe" -o "$work/version.res"
python3 - "$work/version.res" "$version" <<'PY' || fail "version resource"
import struct, sys
data = open(sys.argv[1], "rb").read()
version = sys.argv[2]
text = data.decode("utf-16-le", errors="replace")
def value(name):
    at = text.index(name + "\0")
    rest = text[at + len(name) + 1:].lstrip("\0")
    return rest.split("\0", 1)[0]
expected = {"ProductName": "Zelor Fenwa", "CompanyName": "Zelor Fenwa", "ProductVersion": version,
            "FileVersion": version, "OriginalFilename": "zelor-fenwa.exe"}
for name, want in expected.items():
    got = value(name)
    assert got == want, f"{name}: {got!r}, expected {want!r}"
assert value("FileDescription").startswith("Zelor Fenwa"), value("FileDescription")
# VS_FIXEDFILEINFO: the numeric file version after its signature.
at = data.index(struct.pack("<I", 0xFEEF04BD))
ms, ls = struct.unpack_from("<II", data, at + 8)
numbers = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
assert numbers == [int(n) for n in version.split(".")] + [0], numbers
print("version resource:", {name: value(name) for name in expected})
PY
echo "1 passed, 0 failed"
