#!/bin/bash
# Builds the benchmark in Release and runs it: our FTP and HTTP clients against the curl tool on
# loopback servers, printing the ratios. BENCH_BIG_MIB=64 gives a quick run; see run_bench.py for
# the other knobs. BENCH_BUILD_DIR chooses the build folder (default build-bench in the source).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
# The packages (curl, GNU time, the servers' libraries) come with the project's set-up.
"$ROOT/scripts/setup.sh" --packages
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVUTRA_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j2 --target bench_net bench_http_server vutra vutra-seal errs_error >/dev/null
exec /usr/bin/python3 "$ROOT/bench/run_bench.py" "$BUILD/bin"
