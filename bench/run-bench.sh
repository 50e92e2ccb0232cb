#!/bin/bash
# Builds the benchmark in Release and runs it: vutra against the curl tool on loopback servers
# (vsftpd, nginx), printing medians and ratios. BENCH_BIG_MIB=64 gives a quick run; see
# run_bench.py for the other knobs. BENCH_BUILD_DIR chooses the build folder (default build-bench
# in the source). Runs as root (vsftpd's anonymous mode needs it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
# The project's packages (curl, GNU time) come with its set-up; the two servers are the
# benchmark's own: it runs them itself on free loopback ports (a service their packages start
# is not used).
"$ROOT/scripts/setup.sh" --packages
"$ROOT/scripts/install-missing.sh" vsftpd nginx-light
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j2 --target bench_net vutra vutra-seal errs_error >/dev/null
exec /usr/bin/python3 "$ROOT/bench/run_bench.py" "$BUILD/bin"
