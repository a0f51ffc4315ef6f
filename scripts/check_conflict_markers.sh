#!/bin/sh
# Fails when a tracked file holds a line that git writes around a conflict
# it could not merge: seven "<", "=", "|" or ">" alone or before a blank and
# a name. Outside a git checkout, every file but build trees and
# node_modules is read.
#
#   scripts/check_conflict_markers.sh [SOURCE_ROOT]
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
marker='^(<{7}|>{7}|\|{7})( |$)|^={7}$'
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z
  else
    find . \( -name .git -o -name node_modules -o -name 'build*' \) -prune -o -type f -print0
  fi
}
found=$(list | xargs -0 grep -IEn -- "$marker" 2>/dev/null)
if [ -n "$found" ]; then
  echo "Conflict markers left by a merge (resolve the conflict, then commit):" >&2
  printf '%s\n' "$found" | sed 's/^/  /' >&2
  exit 1
fi
exit 0
