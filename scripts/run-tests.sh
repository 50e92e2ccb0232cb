#!/usr/bin/env bash
# Installs what is missing, builds (in the build folder the demo uses too), and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_BUILD:-$top/build}
"$top/scripts/setup.sh" "$build"
# Qt needs a private runtime folder; the tests never use a real display.
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
# Sanitizer builds: leaks inside system libraries are not the program's.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp}
unset DISPLAY WAYLAND_DISPLAY
cd "$build"
ctest --output-on-failure -j2 --timeout 300 "$@"
