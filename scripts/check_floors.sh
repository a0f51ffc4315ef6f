#!/bin/sh
# Fails when a code file includes a header of a higher floor, or of another
# folder on its own floor: a folder includes its own headers and those of
# lower floors only. The floors are the table under "## Floors" in
# ARCHITECTURE.md, the only copy, so the document and the check cannot drift;
# a code folder missing from it fails, so a new folder is placed before it
# builds. tests/ and bench/ stand above every floor: they may include
# anything, and nothing may include them. A header named *_internal.h is for
# its own folder (and the tests) only.
#
#   scripts/check_floors.sh [--list | --update] [SOURCE_ROOT]
# Known violations are listed in scripts/architecture_allow.txt as
# "FILE -> HEADER" (see architecture_lib.sh for the modes).
. "$(dirname "$0")/architecture_lib.sh"

[ -f ARCHITECTURE.md ] || { echo "$0: no ARCHITECTURE.md in $(pwd)" >&2; exit 2; }
code_files | awk -v found="$found" -v fatal="$fatal" '
  FNR == NR {
    if (/^## /) in_floors = ($0 ~ /^## Floors/)
    if (in_floors && /^\| *[0-9]+ *\|/) {
      split($0, cell, "|"); level = cell[2] + 0; rest = cell[3]
      while (match(rest, /`[A-Za-z0-9_.-]+\/`/)) {
        floor[substr(rest, RSTART + 1, RLENGTH - 3)] = level
        rest = substr(rest, RSTART + RLENGTH)
      }
    }
    next
  }
  { files[++n] = $0 }
  END {
    for (f in floor) any = 1
    if (!any) { print "ARCHITECTURE.md: no floor table under \"## Floors\"" > fatal; exit }
    for (i = 1; i <= n; i++) scan(files[i])
  }
  function scan(file,   from, line, number, header, to, p) {
    from = file; sub(/\/.*/, "", from)
    if (!(from in floor)) {
      if (!(from in told)) print from "/: a code folder without a floor in ARCHITECTURE.md" > fatal
      told[from] = 1
      return
    }
    number = 0
    while ((getline line < file) > 0) {
      number++
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*["<][^">]*\//) continue
      header = line; sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", header); sub(/[">].*/, "", header)
      to = header; sub(/\/.*/, "", to)
      if (to == from) continue
      p = file " -> " header "\t" file ":" number ": "
      if (to == "tests" || to == "bench") print p to "/ stands above every floor" > found
      else if (!(to in floor)) continue   # a library header such as <curl/curl.h>
      else if (header ~ /_internal\.h$/) print p header " is internal to " to "/" > found
      else if (floor[to] > floor[from])
        print p to "/ is floor " floor[to] ", above " from "/ (" floor[from] ")" > found
      else if (floor[to] == floor[from])
        print p to "/ is beside " from "/ on floor " floor[from] > found
    }
    close(file)
  }
' ARCHITECTURE.md -
finish floors
