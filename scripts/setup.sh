#!/usr/bin/env bash
# Installs the Debian packages vutra needs (only those missing) and builds it, with warnings as
# errors and the same flags for every caller (the demo, the tests, the package), so that one build
# folder serves them all. The compiler's output goes to build.log in the build folder; only a
# failed build shows it.
# Usage: scripts/setup.sh [build-folder [target...]]   (default: build, every target)
#        scripts/setup.sh --packages                    (install only)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

# One package per line or a few to a line; append freely. Installs skip recommendations, so
# anything a command runs that a package only recommends (or never declares) is listed itself.
packages=(build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libpugixml-dev nlohmann-json3-dev
  qt6-base-dev libgl-dev fonts-liberation2
  libgtest-dev libgmock-dev libcpp-httplib-dev
  python3 python3-pyftpdlib curl time xvfb xauth
  python3-openssl   # pyftpdlib's TLS handler; the FTP test server needs it
  openssl           # the tests make their throwaway certificates with it
  ca-certificates   # libcurl's trust store: without it no certificate checks, even with ca_file
  clang-14 libclang-rt-14-dev  # scripts/run-fuzz.sh: libFuzzer and the sanitizers' run-time (only recommended by clang)
  clang-tidy-14                # scripts/run-tidy.sh
)
"$top/scripts/install-missing.sh" "${packages[@]}"

[ "$build" = "--packages" ] && exit 0
# A third-party FTP server for the tests (per-host limits, mod_tls at its defaults).
"$top/scripts/unpack-proftpd.sh" "$build/proftpd-root"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUTRA_WERROR=ON ${VUTRA_CMAKE_ARGS:-} >/dev/null
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
log=$build/build.log
echo "Building ${*:-everything} in $build (the compiler's output goes to $log)"
if ! cmake --build "$build" -j2 "${targets[@]}" >"$log" 2>&1; then
  grep -v '^\[ *[0-9]*%\] ' "$log" >&2 || true
  echo "the build failed: its whole output is in $log" >&2
  exit 1
fi
