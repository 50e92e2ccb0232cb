#!/usr/bin/env bash
# The Debian packages and the installed layout. Builds vutra and vutra-window with CPack and checks
# them: lintian (pedantic; no error or warning, no hardening or unneeded-section tag),
# hardening-check on every ELF file, the man pages (rendered with man, the footer's version the
# packages' and the programs' own). Runs the main job from a `cmake --install` into a temporary
# prefix. Then, as root, installs the packages with apt-get into a freshly bootstrapped Debian 12
# (the root of scripts/fresh-check.sh): vutra without its recommendations first, whose size it
# checks and whose window run must fall back to the terminal, then the demo's main job and an
# error report from /usr/bin, then vutra-window with its recommendations, whose window must load
# with every line of the toolkit one of the program's. Prints both install sizes.
# Usage: scripts/package-check.sh     (VUTRA_FRESH_CACHE etc. as for scripts/fresh-check.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_BUILD:-$top/build}

fail() { echo "package-check: $*" >&2; exit 1; }

# The most that vutra alone may add to a minimal system: it must never pull a desktop again.
max_headless_mb=40

# Waits until the transcript $2 shows a message box from the window run $1 (a child of this
# shell), then checks that the process maps the module $3 and closes it as the system would
# (status 2). Sets result to "mapped" or to what went wrong.
window_run_check() {
  local pid=$1 transcript=$2 module=$3 mapped=no status
  for _ in $(seq 300); do
    if grep -q '"op":"MsgBox"' "$transcript" 2>/dev/null; then
      grep -qF "$module" "/proc/$pid/maps" && mapped=yes
      break
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  set +e; wait "$pid"; status=$?; set -e
  result=mapped
  [ "$mapped" = yes ] && [ "$status" -eq 2 ] || result="not mapped (status $status)"
}

# Inside the fresh root ($VUTRA_FRESH_ROOT, run through fresh-check.sh --in-root): $1 holds the
# packages and the demo's scripts.
if [ "${1:-}" = "--in-fresh-root" ]; then
  work=$2
  root=${VUTRA_FRESH_ROOT:?}
  export LC_ALL=C  # sort and join agree
  arch=$(dpkg --print-architecture)
  # A command inside the root with a clean environment, as root.
  in_root=(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive)
  inside() { "${in_root[@]}" "$@"; }
  installed() { inside dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Installed-Size}\n' | awk '$1 == "ii" { print $2, $3 }' | sort; }
  # Prints "N packages, X MB" for what the packages of $2 add to those of $1 (Installed-Size, KiB).
  added() { join -v2 "$1" "$2" | awk '{ n++; k += $2 } END { printf "%d packages, %.1f MB\n", n, k / 1024 }'; }

  mkdir -p "$root/tmp/debs" "$root/root/vutra/tests"
  cp "$work"/out/*.deb "$root/tmp/debs/"
  cp -r "$top/scripts" "$root/root/vutra/"
  cp -r "$top/tests/servers" "$root/root/vutra/tests/"
  # The packages this machine already downloaded, linked into the root's cache where they are the
  # same file system, so that the Qt libraries come from the mirror once only. apt checks each.
  cp -l /var/cache/apt/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
  inside apt-get update -qq

  echo "== apt-get install --no-install-recommends vutra"
  installed >"$work/base.list"
  inside apt-get install -y -qq --no-install-recommends "/tmp/debs/vutra_${version}_$arch.deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "vutra did not install"; }
  installed >"$work/headless.list"
  headless=$(added "$work/base.list" "$work/headless.list")
  echo "vutra without recommendations adds $headless"
  if join -v2 "$work/base.list" "$work/headless.list" | grep -q '^libqt6'; then fail "vutra alone pulls Qt"; fi
  mb=$(sed 's/.*packages, \([0-9]*\).*/\1/' <<<"$headless")
  ((mb <= max_headless_mb)) || fail "vutra alone adds more than $max_headless_mb MB"
  [ "$(stat -c %a "$root/etc/vutra/vutra.conf")" = 644 ] || fail "/etc/vutra/vutra.conf is not 0644"
  [ "$(inside vutra --version)" = "vutra $version" ] || fail "vutra --version is not $version"
  [ "$(inside vutra-seal --version)" = "vutra-seal $version" ] || fail "vutra-seal --version is not $version"

  # A display but no window package: one line says so, and the run goes on without a window (its
  # standard error is not a terminal here, so without the terminal's rows too).
  set +e
  out=$(inside VUTRA_UI= DISPLAY=:65000 QT_QPA_PLATFORM=offscreen VUTRA_SITE_HOST=127.0.0.1 \
    VUTRA_CREDENTIALS_PASSPHRASE=demo vutra /tmp/missing.xml 2>&1)
  status=$?
  set -e
  line="vutra: the window cannot be shown (/usr/lib/vutra/frontends/vutra-qt.so is missing: the vutra-window package installs it); going on without it"
  if [ "$status" -ne 3 ] || [ "$(grep -c '^vutra: the window' <<<"$out")" -ne 1 ] || ! grep -qxF "$line" <<<"$out"; then
    echo "$out"; fail "without vutra-window a window run did not go on without it (status $status)"
  fi
  echo "without vutra-window: $line"

  echo "== the main job from /usr/bin"
  inside /bin/bash -c 'cd /root/vutra && VUTRA_UI=terminal VUTRA_BIN_DIR=/usr/bin scripts/run-demo.sh' \
    >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the main job failed from the installed package"; }
  grep "^vutra: downloaded" "$work/demo.log"
  grep -q "^vutra: downloaded 3 of 3 entries" "$work/demo.log" || { cat "$work/demo.log"; fail "the main job did not download 3 of 3"; }
  # silent="yes" does not convert: the start-up's handler reports through the installed component.
  printf '<env><silent>yes</silent></env>\n' >"$root/tmp/bad-env.xml"
  set +e
  out=$(inside VUTRA_UI=headless VUTRA_SITE_HOST=127.0.0.1 VUTRA_CREDENTIALS_PASSPHRASE=demo \
    ERRS_REPORT_DIR=/tmp/reports vutra /tmp/bad-env.xml 2>&1)
  status=$?
  set -e
  echo "$out"
  [ "$status" -eq 1 ] && grep -q "report saved as /tmp/reports/" <<<"$out" ||
    fail "the installed program saved no error report (status $status)"

  echo "== apt-get install vutra-window (with its recommendations)"
  inside apt-get install -y -qq "/tmp/debs/vutra-window_${version}_$arch.deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "vutra-window did not install"; }
  installed >"$work/window.list"
  echo "vutra-window with recommendations adds $(added "$work/headless.list" "$work/window.list")"
  echo "vutra with its recommendations adds $(added "$work/base.list" "$work/window.list")"

  # Run as root without XDG_RUNTIME_DIR, the toolkit complains (a warning, shown when debugging the
  # window); that line is the program's too.
  rm -f "$root/tmp/window.jsonl"
  "${in_root[@]}" VUTRA_UI=qt VUTRA_QT_DEBUG=1 QT_QPA_PLATFORM=offscreen VUTRA_SITE_HOST=127.0.0.1 VUTRA_CREDENTIALS_PASSPHRASE=demo \
    VUTRA_TRANSCRIPT=/tmp/window.jsonl vutra /tmp/missing.xml 2>"$work/window.log" &
  window_run_check $! "$root/tmp/window.jsonl" /usr/lib/vutra/frontends/vutra-qt.so
  if [ "$result" != mapped ] || grep -q "the window cannot" "$work/window.log"; then
    cat "$work/window.log"; fail "the installed window did not load: $result"
  fi
  if grep -v '^vutra: ' "$work/window.log"; then fail "lines above are not the program's"; fi
  echo "the installed window loads; its lines are the program's:"
  cat "$work/window.log"
  exit 0
fi

# What packaging needs beyond the build: dpkg-shlibdeps and file (CPack's dependency list),
# lintian, man, hardening-check (devscripts).
"$top/scripts/install-missing.sh" dpkg-dev file lintian man-db devscripts

"$top/scripts/setup.sh" "$build" vutra vutra-seal errs_error vutra_qt_module vutra_docs

work=$(mktemp -d /tmp/vutra-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cpack"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$work/out/vutra_${version}_$arch.deb
window_deb=$work/out/vutra-window_${version}_$arch.deb
for d in "$deb" "$window_deb"; do [ -f "$d" ] || fail "no $(basename "$d") among: $(ls "$work/out")"; done
export version
for d in "$deb" "$window_deb"; do
  dpkg-deb -f "$d" Package Version Depends Recommends Installed-Size
  dpkg-deb -c "$d" | awk '{ print "  " $1, $6 }'
done
dpkg-deb -f "$deb" Recommends | grep -qx vutra-window || fail "vutra does not recommend vutra-window"
dpkg-deb -f "$window_deb" Depends | grep -qF "vutra (= $version)" || fail "vutra-window does not depend on vutra $version"
if dpkg-deb -f "$deb" Depends | grep -q libqt6; then fail "vutra depends on Qt"; fi

echo "== lintian"
lintian -EvIL +pedantic --fail-on error,warning "$deb" "$window_deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"; fail "lintian found errors or warnings"; }
grep -E '^[EWIPXCO]: ' "$work/lintian.log" || echo "lintian: no tag on either package"
if grep -E '^[EWIPX]: .*(hardening-|binary-has-unneeded-section)' "$work/lintian.log"; then
  fail "lintian finds the binaries unhardened or unstripped"
fi

echo "== hardening-check"
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$window_deb" "$work/root"
while IFS= read -r elf; do
  hardening-check --quiet "$elf" || fail "$elf is not hardened"
  echo "hardened: ${elf#"$work/root"}"
done < <(find "$work/root" -type f -exec sh -c '[ "$(od -An -tx1 -N4 "$1" | tr -d " ")" = 7f454c46 ]' sh {} \; -print | sort)

echo "== man pages"
[ "$("$build/bin/vutra" --version)" = "vutra $version" ] || fail "vutra --version is not $version"
[ "$("$build/bin/vutra-seal" --version)" = "vutra-seal $version" ] || fail "vutra-seal --version is not $version"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  footer=$(zcat "$page" | sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p')
  [ "$footer" = "vutra $version" ] || fail "$(basename "$page")'s footer says \"$footer\", not \"vutra $version\""
  echo "$(basename "$page") renders cleanly; its footer says $footer"
done

echo "== the main job from cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
bin=$work/prefix/bin
VUTRA_UI=terminal VUTRA_BIN_DIR="$bin" "$top/scripts/run-demo.sh" >"$work/demo.log" 2>&1 || {
  cat "$work/demo.log"; fail "the main job failed from $bin"; }
grep "^vutra: downloaded" "$work/demo.log"
grep -q "^vutra: downloaded 3 of 3 entries" "$work/demo.log" || { cat "$work/demo.log"; exit 1; }
rm -rf "$(sed -n "s/^(the demo's files stay in \(.*\))$/\1/p" "$work/demo.log")"
# The window is a module in ../lib/vutra/frontends/, loaded only when wanted: the program links no
# Qt library, and a window run maps the installed module (its box waits until SIGTERM closes it).
if ldd "$bin/vutra" | grep -q libQt6; then fail "$bin/vutra links Qt"; fi
module=$work/prefix/lib/vutra/frontends/vutra-qt.so
[ -f "$module" ] || fail "no window module $module"
mkdir -p -m 700 "$work/run"
printf 'site_host = 127.0.0.1\ncredentials_passphrase = demo\n' >"$work/window.conf"
VUTRA_CONFIG="$work/window.conf" VUTRA_UI=qt QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" \
  VUTRA_TRANSCRIPT="$work/window.jsonl" "$bin/vutra" "$work/missing.xml" 2>"$work/window.log" &
window_run_check $! "$work/window.jsonl" "$module"
if [ "$result" != mapped ] || grep -q "the window cannot" "$work/window.log"; then
  cat "$work/window.log"; fail "the window did not load from $module: $result"
fi
echo "the window loads from $module"

echo "== the packages in a fresh Debian 12"
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: NOT installed into a fresh root: that needs root" >&2
else
  "$top/scripts/fresh-check.sh" --in-root "$top/scripts/package-check.sh" --in-fresh-root "$work"
fi
cp "$deb" "$window_deb" "$build/"
echo "package check passed: $(basename "$deb") and $(basename "$window_deb"), now in $build/"
