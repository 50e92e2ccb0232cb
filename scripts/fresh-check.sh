#!/usr/bin/env bash
# Proves the README's two commands on a freshly bootstrapped Debian 12: makes a minimal root with
# debootstrap from the mirror in this machine's apt sources, clones the checked-out commit into
# it, runs scripts/run-demo.sh and scripts/run-tests.sh there as root with a clean environment,
# and prints what each took and whether it passed. Exits non-zero if either failed.
# Needs root and Debian's packages reachable; the root (some GB) is removed at the end, however
# the script ends.
# Usage: scripts/fresh-check.sh
#        scripts/fresh-check.sh --in-root COMMAND...
#   The second form makes and mounts the same root, then runs COMMAND on this machine (not inside
#   the root) with VUTRA_FRESH_ROOT naming the root, in place of the two commands; the root is
#   removed afterwards as always, and COMMAND's exit status is the script's.
#   VUTRA_FRESH_DIR     folder to make the root in (default /var/tmp)
#   VUTRA_FRESH_MIRROR  Debian mirror to bootstrap from (default: the one in the apt sources)
#   VUTRA_FRESH_CACHE   folder to keep a tarball of today's bootstrapped root in (default: none)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
inside_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { printf 'fresh-check: %s\n' "$*"; }
fail() { printf 'fresh-check: %s\n' "$*" >&2; exit 2; }
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

in_root=()
if [ "${1:-}" = "--in-root" ]; then
  shift
  (($#)) || fail "--in-root needs a command"
  in_root=("$@")
fi

[ "$(id -u)" -eq 0 ] || fail "needs root (it bootstraps a Debian root and mounts /proc, /sys and /dev in it)"
commit=$(git -C "$top" rev-parse HEAD)
((${#in_root[@]})) || [ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] ||
  say "warning: uncommitted changes are not part of the check, only commit $commit"

# What this script itself runs; everything else comes from inside the root.
"$top/scripts/install-missing.sh" debootstrap git util-linux coreutils

# Prints "URI" for each enabled deb entry of the apt sources whose suite is $1, one-line and
# deb822 forms alike.
apt_uris() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v s="$1" '$1 == "deb" && $3 == s { print $2 }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$1" '
      function flush() {
        if (deb && on && has) { n = split(uris, u, " "); for (i = 1; i <= n; i++) print u[i] }
        deb = 0; on = 1; has = 0; uris = ""
      }
      BEGIN { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""
        if (key == "types") deb = (" " $0 " " ~ / deb /)
        else if (key == "enabled") on = ($2 != "no")
        else if (key == "suites") has = (" " $0 " " ~ (" " s " "))
        else if (key == "uris") uris = $0
      }
      END { flush() }' "$f"
  done
}
mirror=${VUTRA_FRESH_MIRROR:-$(apt_uris "$suite" | head -n1)}
[ -n "$mirror" ] || fail "no Debian 12 ($suite) mirror in the apt sources; set VUTRA_FRESH_MIRROR"
mirror=${mirror%/}
security=$(apt_uris "$suite-security" | head -n1)
updates=$(apt_uris "$suite-updates" | head -n1)
proxy=$(apt-config dump --format '%v%n' Acquire::http::Proxy 2>/dev/null | head -n1)

parent=${VUTRA_FRESH_DIR:-/var/tmp}
mkdir -p "$parent"
parent=$(cd "$parent" && pwd -P)
case $parent in *[[:space:]]*) fail "VUTRA_FRESH_DIR must not contain blanks: $parent" ;; esac
base=$(mktemp -d "$parent/vutra-fresh.XXXXXX")
root=$base/root
child=""

# Prints the ids of the processes whose root folder is inside the fresh root.
procs_inside() {
  local d r
  for d in /proc/[0-9]*; do
    r=$(readlink "$d/root" 2>/dev/null) || continue
    case $r in "$root" | "$root"/*) echo "${d#/proc/}" ;; esac
  done
}
# Prints the mount points at or below the work folder, deepest first.
mounts_inside() {
  findmnt -rn -o TARGET | awk -v b="$base" '$0 == b || index($0, b "/") == 1' | sort -r
}
cleanup() {
  local status=$? m pids i
  trap - EXIT INT TERM
  set +e
  # debootstrap runs in a process group of its own, with its downloads.
  [ -n "$child" ] && { kill -TERM -- "-$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null; }
  for i in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(procs_inside)
    [ -z "$pids" ] && break
    if ((i <= 3)); then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
    sleep 1
  done
  pids=$(procs_inside)
  [ -z "$pids" ] || say "processes still inside the root: $pids" >&2
  for m in $(mounts_inside); do umount -R "$m" 2>/dev/null; done
  if [ -n "$(mounts_inside)" ]; then
    say "unmounting lazily: $(mounts_inside | tr '\n' ' ')" >&2
    for m in $(mounts_inside); do umount -R -l "$m"; done
  fi
  if [ -n "$(mounts_inside)" ]; then
    say "still mounted, NOT removing $base: $(mounts_inside | tr '\n' ' ')" >&2
    exit 1
  fi
  rm -rf --one-file-system "$base" || { say "could not remove $base" >&2; ((status)) || status=1; }
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in the background and waits for it, so that a signal reaches the trap at once.
run() {
  "$@" &
  child=$!
  local s=0
  wait "$child" || s=$?
  child=""
  return "$s"
}

((${#in_root[@]})) || say "commit $commit ($(git -C "$top" log -1 --format=%s "$commit"))"
say "Debian 12 ($suite, minbase) from $mirror into $root"
t0=$(date +%s)
[ -z "$proxy" ] || export http_proxy=$proxy
cache=""
if [ -n "${VUTRA_FRESH_CACHE:-}" ]; then
  # Keyed by day and mirror: a tarball made right after debootstrap, never a root a run used.
  mkdir -p "$VUTRA_FRESH_CACHE"
  key=$(printf '%s %s' "$mirror" "$(uname -m)" | sha256sum | cut -c1-12)
  cache=$VUTRA_FRESH_CACHE/$suite-minbase-$(date -u +%F)-$key.tar
fi
if [ -n "$cache" ] && [ -f "$cache" ]; then
  say "bootstrapped root from $cache"
  mkdir "$root"
  run tar -xpf "$cache" -C "$root"
else
  if ! run setsid -w debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$base/debootstrap.log" 2>&1; then
    tail -n 30 "$base/debootstrap.log" >&2
    fail "debootstrap failed"
  fi
  if [ -n "$cache" ]; then
    rm -f "$VUTRA_FRESH_CACHE"/$suite-minbase-*.tar
    run tar -cpf "$cache.part" -C "$root" . && mv "$cache.part" "$cache"
  fi
fi
t_boot=$(($(date +%s) - t0))
say "bootstrapped in $(took "$t_boot")"

# The apt sources a fresh install has, services never started by package scripts, names and
# a proxy as on this machine.
{
  echo "deb $mirror $suite main"
  [ -z "$updates" ] || echo "deb ${updates%/} $suite-updates main"
  [ -z "$security" ] || echo "deb ${security%/} $suite-security main"
} >"$root/etc/apt/sources.list"
[ -z "$proxy" ] || echo "Acquire::http::Proxy \"$proxy\";" >"$root/etc/apt/apt.conf.d/01proxy"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# Each mount is private, so nothing mounted or unmounted here reaches this machine's own.
mount -t proc proc "$root/proc" && mount --make-private "$root/proc"
mount -t sysfs sysfs "$root/sys" && mount --make-private "$root/sys"
mount --bind /dev "$root/dev" && mount --make-private "$root/dev"
mount --bind /dev/pts "$root/dev/pts" && mount --make-private "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm" && mount --make-private "$root/dev/shm"

if ((${#in_root[@]})); then
  say "=== ${in_root[*]}"
  export VUTRA_FRESH_ROOT=$root
  run "${in_root[@]}"
  exit
fi

git init -q "$root/root/vutra"
git -C "$root/root/vutra" fetch -q --depth 1 "file://$top" "$commit"
git -C "$root/root/vutra" checkout -q --detach FETCH_HEAD

# Runs a command inside the root as a new user would: as root, in the clone, with a clean
# environment. Its output goes to the terminal and to the log file $1.
inside() {
  local log=$1
  shift
  chroot "$root" /usr/bin/env -i PATH="$inside_path" HOME=/root LANG=C.UTF-8 \
    /bin/bash -c 'cd /root/vutra && exec "$@"' bash "$@" </dev/null 2>&1 | tee "$log" &
  child=$!
  local s=0
  wait "$child" || s=$?
  child=""
  return "$s"
}

results=()
failed=0
check() {
  local name=$1 t s=0
  shift
  say "=== $name"
  t=$(date +%s)
  "$@" || s=$?
  t=$(($(date +%s) - t))
  if ((s == 0)); then
    results+=("$(printf '%-14s %9s  passed' "$name" "$(took "$t")")")
  else
    results+=("$(printf '%-14s %9s  FAILED (exit status %d)' "$name" "$(took "$t")" "$s")")
    failed=$((failed + 1))
  fi
}
check run-demo.sh inside "$base/demo.log" scripts/run-demo.sh
check run-tests.sh inside "$base/tests.log" scripts/run-tests.sh

echo
say "commit $commit on a fresh Debian 12 from $mirror"
printf '  %-14s %9s\n' debootstrap "$(took "$t_boot")"
printf '  %s\n' "${results[@]}"
grep -h 'tests passed' "$base/tests.log" | sed 's/^/    /' || true
printf '  %-14s %9s\n' "whole check" "$(took $(($(date +%s) - t0)))"
echo "fresh-check: $((2 - failed)) passed, $failed failed"
((failed == 0))
