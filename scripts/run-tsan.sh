#!/usr/bin/env bash
# The tests whose code runs threads, built with ThreadSanitizer in build-tsan/: the clients, their
# part-record saver and the transfer engine they run on (net), the key preparation (crypto). A race
# report fails its test.
# Usage: scripts/run-tsan.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_TSAN_BUILD:-$top/build-tsan}
VUTRA_CMAKE_ARGS="-DVUTRA_TSAN=ON -DVUTRA_WITH_QT=OFF ${VUTRA_CMAKE_ARGS:-}" \
    "$top/scripts/setup.sh" "$build" tempdownload_test crypto_test net_tests ftp_resume_tests client_contract_tests \
    fetch_test transfer_engine_tests retry_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
cd "$build"
# The other test programs are not built here; CTest lists them as *_NOT_BUILT.
ctest --output-on-failure -j2 --timeout 300 -L 'net|crypto' -E '_NOT_BUILT$' "$@"
