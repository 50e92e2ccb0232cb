#!/usr/bin/env bash
# The Debian package and the installed layout: builds the .deb with CPack, checks it with lintian
# (no error allowed) and its man pages with man, then runs the main job against the loopback
# servers twice: from a `cmake --install` into a temporary prefix and from the package unpacked
# with dpkg-deb -x into a temporary root. Each program must find its error-report component in
# ../lib/vutra/components/ (an error run must name the saved report).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_BUILD:-$top/build}

# What packaging needs beyond the build: dpkg-shlibdeps and file (CPack's dependency list),
# lintian, man.
"$top/scripts/install-missing.sh" dpkg-dev file lintian man-db

VUTRA_CMAKE_ARGS="-DVUTRA_WERROR=ON ${VUTRA_CMAKE_ARGS:-}" "$top/scripts/setup.sh" "$build" vutra vutra-seal errs_error vutra_docs

work=$(mktemp -d /tmp/vutra-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cpack"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/vutra_*.deb)
case "$(basename "$deb")" in
  vutra_*_"$(dpkg --print-architecture)".deb) ;;
  *) echo "unexpected package name: $deb" >&2; exit 1 ;;
esac
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

echo "== lintian"
lintian --fail-on error "$deb" 2>&1 || {
  echo "lintian found errors" >&2; exit 1; }

echo "== man pages"
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then echo "$page: $warnings" >&2; exit 1; fi
  echo "$(basename "$page") renders cleanly"
done

# Runs the main job with the programs in $1, then an error run that must save a report.
check_programs() {
  local bin=$1 log=$work/demo.log
  echo "== main job from $bin"
  VUTRA_UI=terminal VUTRA_BIN_DIR="$bin" "$top/scripts/run-demo.sh" > "$log" 2>&1 || {
    cat "$log"; echo "the main job failed from $bin" >&2; exit 1; }
  grep "^vutra: downloaded" "$log"
  grep -q "^vutra: downloaded 3 of 3 entries" "$log" || { cat "$log"; exit 1; }
  rm -rf "$(sed -n "s/^(the demo's files stay in \(.*\))$/\1/p" "$log")"

  # silent="yes" does not convert: the start-up's handler reports through the component.
  local env=$work/bad-env.xml out
  printf '<env><silent>yes</silent></env>\n' > "$env"
  # Settings a job needs, or the program stops before anything else (exit status 4).
  printf 'site_host = 127.0.0.1:1\ncredentials_passphrase = package check\n' > "$work/check.conf"
  set +e
  out=$(VUTRA_CONFIG="$work/check.conf" VUTRA_UI=headless ERRS_REPORT_DIR="$work/reports" "$bin/vutra" "$env" 2>&1)
  local status=$?
  set -e
  echo "$out"
  [ "$status" -eq 1 ] && grep -q "report saved as $work/reports/" <<<"$out" || {
    echo "the error report was not saved from $bin (status $status)" >&2; exit 1; }

  # The window is a module in ../lib/vutra/frontends/, loaded only when wanted: the program links no Qt
  # library, and a window run maps the installed module (its box waits until SIGTERM closes it).
  if ldd "$bin/vutra" | grep -q libQt6; then echo "$bin/vutra links Qt" >&2; exit 1; fi
  local module
  module=$(cd "$bin/../lib/vutra/frontends" && pwd)/vutra-qt.so
  [ -f "$module" ] || { echo "no window module $module" >&2; exit 1; }
  mkdir -p -m 700 "$work/run"
  rm -f "$work/window.jsonl"
  VUTRA_CONFIG="$work/check.conf" VUTRA_UI=qt QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" \
    VUTRA_TRANSCRIPT="$work/window.jsonl" "$bin/vutra" "$work/missing.xml" 2> "$work/window.log" &
  local pid=$! mapped=no
  for _ in $(seq 300); do
    if grep -q '"op":"MsgBox"' "$work/window.jsonl" 2>/dev/null; then
      grep -qF "$module" "/proc/$pid/maps" && mapped=yes
      break
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true  # the system's close: status 2
  set +e; wait "$pid"; status=$?; set -e
  if [ "$mapped" != yes ] || [ "$status" -ne 2 ] || grep -q "the window cannot" "$work/window.log"; then
    cat "$work/window.log"; echo "the window did not load from $module (status $status)" >&2; exit 1
  fi
  echo "the window loads from $module"
}

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_programs "$work/prefix/bin"
check_programs "$work/root/usr/bin"
echo "package check passed: $(basename "$deb")"
