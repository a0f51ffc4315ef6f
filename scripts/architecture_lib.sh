# Shared by check_floors.sh and check_rules.sh (sourced, never run): the
# command line, the list of code files and the comparison with the
# allow-list. POSIX sh and awk only.
#
# A scanner writes one violation a line to "$found" as "ENTRY<TAB>WHERE":
# ENTRY is the allow-list form (no line number, so edits elsewhere in a file
# keep it valid), WHERE the file:line the reader should look at. Problems no
# allow-list may excuse go to "$fatal", one a line.

usage() {
  echo "usage: $0 [--list | --update] [SOURCE_ROOT]" >&2
  echo "  (none)    fails on a violation not in scripts/architecture_allow.txt," >&2
  echo "            and on a listed one that no longer occurs" >&2
  echo "  --list    prints today's violations in allow-list form" >&2
  echo "  --update  rewrites this check's lines of the allow-list with them" >&2
  exit 2
}

mode=check
root=
for arg in "$@"; do
  case $arg in
    --list) mode=list ;;
    --update) mode=update ;;
    -*) usage ;;
    *) [ -z "$root" ] || usage; root=$arg ;;
  esac
done
[ -n "$root" ] || root=$(dirname "$0")/..
cd "$root" || exit 2
allow=scripts/architecture_allow.txt

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
found=$work/found
fatal=$work/fatal
: > "$found"
: > "$fatal"

# check_rules.sh owns the allow-list lines of this form; every other line
# (but comments and blank lines) belongs to check_floors.sh.
rules_line='^[^ ]+: (sql|setting key|os conditional|os header|clock|sleep): '

# The C++ sources of the code folders: every top-level folder but tests/,
# bench/, node_modules/, hidden ones and build trees (they hold CMakeCache.txt,
# or are named build-* like the cross build's, whose sysroot comes first).
code_files() {
  for dir in */; do
    dir=${dir%/}
    case $dir in tests | bench | node_modules | build-*) continue ;; esac
    [ -d "$dir" ] && [ ! -f "$dir/CMakeCache.txt" ] || continue
    find "$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' -o -name '*.mm' \)
  done | LC_ALL=C sort
}

# finish floors|rules: acts on "$found" and "$fatal" as the mode says and
# exits with the result.
finish() {
  if [ -s "$fatal" ]; then
    cat "$fatal" >&2
    exit 1
  fi
  case $1 in
    rules) own="\$0 ~ /$rules_line/" ;;
    *) own="\$0 !~ /$rules_line/" ;;
  esac
  case $mode in
    list)
      cut -f1 "$found" | LC_ALL=C sort
      exit 0 ;;
    update)
      [ -f "$allow" ] || : > "$allow"
      {
        grep '^#' "$allow"
        {
          awk "/^#/ || /^[ \t]*\$/ { next } !($own)" "$allow"
          cut -f1 "$found"
        } | LC_ALL=C sort
      } > "$work/allow" && cat "$work/allow" > "$allow"
      exit 0 ;;
  esac
  [ -f "$allow" ] || allow=/dev/null
  # Multisets: a line listed twice allows two occurrences.
  awk -F '\t' -v allow_file="$allow" -v me="$0" "
    BEGIN {
      while ((getline < allow_file) > 0)
        if (!/^#/ && !/^[ \t]*\$/ && $own) allowed[\$0]++
    }
    { seen[\$1]++; where[\$1] = where[\$1] \"\n    \" \$2 }
    END {
      for (e in seen) if (seen[e] > allowed[e] + 0) {
        if (!bad++) print \"New violations (fix them; the rules are in ARCHITECTURE.md):\"
        n = allowed[e] + 0
        print \"  \" e (n ? \"  (\" seen[e] \" found, \" n \" allowed)\" : \"\") where[e]
      }
      for (e in allowed) if (allowed[e] > seen[e] + 0) {
        if (!stale++) print \"Fixed, so delete from \" allow_file \":\"
        print \"  \" e
      }
      if (bad || stale) print \"(\" me \" --update rewrites the list from the tree)\"
      exit (bad || stale)
    }" "$found" >&2
}
