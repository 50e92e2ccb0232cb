#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz/ with clang (ASan and UBSan on) in their own build
# folder and runs each for a bounded time over a copy of its seed corpus, so the repository is
# never written to. Fails when a harness finds a crash, a leak, a hang or a sanitizer report; the
# input that did it is kept in <build>/fuzz-artifacts/.
# Usage: scripts/run-fuzz.sh [seconds-per-harness [harness...]]   (default 25, every harness:
#        xml settings part_record ftp_reply http_header cipher manifest)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_FUZZ_BUILD:-$top/build-fuzz}
seconds=${1:-25}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(xml settings part_record ftp_reply http_header cipher manifest)

"$top/scripts/setup.sh" --packages
# Without Qt and without the tests: the harnesses need only the libraries below the window.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVUTRA_FUZZ=ON -DVUTRA_WITH_QT=OFF -DVUTRA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=0
for name in "${harnesses[@]}"; do
  cp -r "$top/tests/fuzz/corpus/$name" "$work/$name"
  log="$work/$name.log"
  # -timeout: one input running 10 s is a hang.
  if "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz_$name: FAILED (its input is in $artifacts/)"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
