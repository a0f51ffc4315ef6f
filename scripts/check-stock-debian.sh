#!/usr/bin/env bash
# Runs `make test` on a stock Debian 12 (minbase with only git, make and sudo
# added) built with debootstrap into ROOT, as root in a chroot, from a clone
# of the current branch's last commit. The machine's own mirror, proxy, CA
# certificates and npm registry settings are carried over so the registries
# answer; nothing else is, so setup.sh has to bring every dependency itself.
# Not part of `make test`: it takes a while and needs root.
#
# Usage: sudo scripts/check-stock-debian.sh ROOT   (ROOT must not exist yet)
set -euo pipefail

root=${1:?usage: $0 ROOT (a directory that does not exist yet)}
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot)" >&2; exit 1; }
[ ! -e "$root" ] || { echo "$0: $root already exists; give a new directory" >&2; exit 1; }
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
[ -z "$(git -C "$repo" status --porcelain)" ] ||
  echo "$0: note: uncommitted changes are not part of the run" >&2

command -v debootstrap >/dev/null ||
  { apt-get update -q && apt-get install -y -q --no-install-recommends debootstrap; }

# Debian's own suites as this machine's apt reaches them (its mirror).
# shellcheck disable=SC2016  # apt's format fields, not shell expansions
suites=$(apt-get indextargets --format '$(ORIGIN) $(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk '$1 == "Debian" && $2 == "deb" && $4 ~ /^bookworm/ {print "deb", $3, $4, $5}' | sort -u)
mirror=$(awk '$3 == "bookworm" {print $2; exit}' <<<"$suites")
[ -n "$mirror" ] || { echo "$0: apt knows no Debian bookworm mirror (run apt-get update)" >&2; exit 1; }
proxy=$(apt-config dump --format '%v' Acquire::http::Proxy)
[ -z "$proxy" ] || export http_proxy=$proxy

echo "check: debootstrap bookworm from $mirror into $root"
mkdir -p "$(dirname "$root")"
debootstrap --variant=minbase --include=ca-certificates,git,make,sudo bookworm "$root" "$mirror" \
  >"$root.debootstrap.log" 2>&1 || { tail -20 "$root.debootstrap.log"; exit 1; }

# What lets the registries answer from here, and nothing more.
echo "$suites" >"$root/etc/apt/sources.list"
for conf in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  if [ -f "$conf" ] && grep -qE 'Proxy|Check-Valid-Until|Check-Date' "$conf"; then cp "$conf" "$root$conf"; fi
done
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
cp -a /etc/ssl/certs/. "$root/etc/ssl/certs/"
cp /etc/resolv.conf /etc/hosts "$root/etc/"
{
  for conf in "$(npm config get globalconfig 2>/dev/null)" "$HOME/.npmrc"; do
    if [ -f "$conf" ]; then cat "$conf"; fi
  done
  if command -v npm >/dev/null; then echo "registry=$(npm config get registry)"; fi
} >"$root/root/.npmrc"

branch=$(git -C "$repo" symbolic-ref --short -q HEAD || true)
git -C "$repo" bundle create -q "$root/root/zelor-fenwa.bundle" "${branch:-HEAD}"

# The environment of a root login, plus the proxies this machine's tools use.
envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
while IFS= read -r var; do envs+=("$var"); done < <(env | grep -iE '^(https?_proxy|no_proxy|npm_config_[a-z_]+)=' || true)
for var in CI JOBS; do [ -z "${!var:-}" ] || envs+=("$var=${!var}"); done

cat >"$root/root/run-make-test.sh" <<EOF
set -euo pipefail
git clone -q ${branch:+--branch $branch} /root/zelor-fenwa.bundle /root/zelor-fenwa
cd /root/zelor-fenwa
start=\$(date +%s)
status=0
make test >/root/make-test.log 2>&1 || status=\$?
echo "check: make test exited \$status after \$(( \$(date +%s) - start )) s (log: $root/root/make-test.log)"
grep -E '(tests passed|tests failed|\(Failed|\(Timeout|\(Subprocess)' /root/make-test.log || tail -60 /root/make-test.log
node=\$(command -v node || true)
[ -z "\$node" ] || echo "check: node \$(node --version) from package \$(dpkg -S "\$(readlink -f "\$node")" | cut -d: -f1), npm \$(npm --version)"
exit \$status
EOF

# A private mount namespace: the mounts vanish with the run.
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --fork -- bash -euo pipefail -c '
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  exec chroot "$root" env -i "$@" bash /root/run-make-test.sh
' bash "$root" "${envs[@]}"
