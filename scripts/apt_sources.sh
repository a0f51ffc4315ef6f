# Debian's source packages for scripts/setup-windows.sh: deb-src twins of the
# configured binary sources, in either format apt reads (deb822 .sources
# files, one-line sources.list and .list files), and what to add when a
# pinned source version is in no configured suite. Sourced, not run. Every
# function takes the root that /etc/apt lies under ("" for the machine's own),
# so tests give fixture trees.

# The files of one format under ROOT, one a line: `sources` or `list`.
apt_source_files() {
  local root=$1 kind=$2 file
  if [ "$kind" = list ] && [ -f "$root/etc/apt/sources.list" ]; then echo "$root/etc/apt/sources.list"; fi
  for file in "$root/etc/apt/sources.list.d/"*."$kind"; do
    [ -f "$file" ] && echo "$file"
  done
  return 0
}

# True when some configured source already offers source packages.
apt_has_deb_src() {
  local root=$1 file
  while read -r file; do
    grep -qs '^Types:.*deb-src' "$file" && return 0
  done < <(apt_source_files "$root" sources)
  while read -r file; do
    grep -qs '^[[:space:]]*deb-src[[:space:]]' "$file" && return 0
  done < <(apt_source_files "$root" list)
  return 1
}

# The deb822 stanzas of binary sources with `Types: deb-src` instead (same
# URIs, suites and options), separated by empty lines.
apt_deb822_twins() {
  local files
  mapfile -t files < <(apt_source_files "$1" sources)
  [ ${#files[@]} -gt 0 ] || return 0
  awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    "${files[@]}"
}

# The one-line binary sources ("deb [options] URI SUITE COMPONENTS...") as
# deb-src lines; comments and deb-src lines are left out.
apt_one_line_twins() {
  local files
  mapfile -t files < <(apt_source_files "$1" list)
  [ ${#files[@]} -gt 0 ] || return 0
  sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}/deb-src /p' "${files[@]}"
}

# The suites configured for source packages, one a line, sorted.
apt_src_suites() {
  local root=$1 files
  {
    mapfile -t files < <(apt_source_files "$root" sources)
    [ ${#files[@]} -eq 0 ] ||
      awk 'BEGIN { RS = "" } /(^|\n)Types:[^\n]*deb-src/ {
             if (match($0, /(^|\n)Suites:[^\n]*/)) {
               line = substr($0, RSTART, RLENGTH); sub(/^\n?Suites:/, "", line)
               n = split(line, suites, /[ \t]+/)
               for (i = 1; i <= n; i++) if (suites[i] != "") print suites[i]
             }
           }' "${files[@]}"
    mapfile -t files < <(apt_source_files "$root" list)
    [ ${#files[@]} -eq 0 ] ||
      sed -n 's/^[[:space:]]*deb-src[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}[^[:space:]]\{1,\}[[:space:]]\{1,\}\([^[:space:]]\{1,\}\).*/\2/p' \
        "${files[@]}"
  } | sort -u
}

# What `apt-cache showsrc NAME` (on standard input) says of the pinned
# VERSION, published in SUITE: nothing (status 0) when it lists that
# version; otherwise (status 1) which suite to add, given the configured
# source suites SUITES (one a line, from apt_src_suites).
apt_pin_advice() {
  local name=$1 version=$2 suite=$3 suites=$4 security=${3%%-*}-security
  # The whole listing first: grep -q would stop reading it, and the writer's
  # broken pipe fails the caller's pipeline under pipefail.
  local listing
  listing=$(cat)
  grep -qxF "Version: $version" <<<"$listing" && return 0
  local what where="as a deb-src source (in /etc/apt/sources.list or a .sources file)"
  if ! grep -qxF "$suite" <<<"$suites"; then
    what="add the suite $suite $where"
  elif ! grep -qxF "$security" <<<"$suites"; then
    # An older index of the suite: the version is then in the security suite.
    what="add the suite $security (URI http://security.debian.org/debian-security) $where"
  else
    what="point the configured suites at a current Debian mirror"
  fi
  echo "setup-windows: the source package $name $version is in no configured suite ($(tr '\n' ' ' <<<"$suites" | sed 's/ $//')): $what, then run this again."
  return 1
}
