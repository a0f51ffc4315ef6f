#!/usr/bin/env bash
# Copies into DEST_DIR every DLL that LIBRARY imports and Windows does not
# provide, and theirs in turn, each taken from LIBRARY's directory; fails,
# naming it, when one is not there. Prints LIBRARY's imports.
#   windows-dlls.sh LIBRARY DEST_DIR
set -euo pipefail
library=$1 dest=$2
library_dir=$(dirname "$library")

# The DLLs of Windows itself (and its API sets).
system_dll() {
  case ${1,,} in
    api-ms-win-*|ext-ms-win-*) return 0 ;;
    advapi32.dll|bcrypt.dll|comctl32.dll|comdlg32.dll|crypt32.dll|dbghelp.dll|dnsapi.dll|gdi32.dll|\
    imm32.dll|iphlpapi.dll|kernel32.dll|kernelbase.dll|msvcrt.dll|mswsock.dll|ncrypt.dll|normaliz.dll|\
    ntdll.dll|ole32.dll|oleaut32.dll|psapi.dll|rpcrt4.dll|secur32.dll|setupapi.dll|shell32.dll|\
    shlwapi.dll|ucrtbase.dll|user32.dll|userenv.dll|version.dll|winhttp.dll|wininet.dll|winmm.dll|\
    wldap32.dll|ws2_32.dll|wsock32.dll) return 0 ;;
  esac
  return 1
}
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r'; }

queue=("$library") seen=" $(basename "${library,,}") "
while [ ${#queue[@]} -gt 0 ]; do
  dll=${queue[0]}
  queue=("${queue[@]:1}")
  for dep in $(imports "$dll"); do
    system_dll "$dep" && continue
    [[ "$seen" == *" ${dep,,} "* ]] && continue
    found=$(find "$library_dir" -maxdepth 1 -iname "$dep" | head -n 1)
    if [ -z "$found" ]; then
      echo "windows-package: $(basename "$dll") imports $dep, which Windows does not provide and which is not beside $library" >&2
      exit 1
    fi
    cp "$found" "$dest/$dep"
    seen+="${dep,,} "
    queue+=("$found")
  done
done
echo "windows-package: $(basename "$library") imports $(imports "$library" | tr '\n' ' ')"
