#!/bin/bash
# Builds the benchmark in Release and runs it: vutra against the curl tool on loopback servers
# (vsftpd, nginx), printing medians and ratios. BENCH_BIG_MIB=64 gives a quick run; see
# run_bench.py for the other knobs. BENCH_BUILD_DIR chooses the build folder (default build-bench
# in the source). BENCH_VUTRA=PATH measures that vutra binary instead of the one built here (the
# other tools still come from this build), so one checkout can measure two builds. Runs as root
# (vsftpd's anonymous mode needs it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
# The project's packages (curl, GNU time) come with its set-up; the two servers are the
# benchmark's own: it runs them itself on free loopback ports (a service their packages start
# is not used).
"$ROOT/scripts/setup.sh" --packages
"$ROOT/scripts/install-missing.sh" nginx-light
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
# Every FTP server's package conflicts with the others (ftp-server): where another one is
# installed (the tests use proftpd), installing vsftpd would remove it. vsftpd's package is then
# unpacked into the build folder and run from there, leaving the installed packages alone.
other_ftp=$(dpkg-query -W -f='${Status} ${Provides}\n' 2>/dev/null | grep "^install ok installed" | grep -w ftp-server || true)
if [ -n "${BENCH_VSFTPD:-}" ] || installed vsftpd; then
  :
elif [ -n "$other_ftp" ]; then
  unpacked=$BUILD/vsftpd-unpacked
  if [ ! -x "$unpacked/usr/sbin/vsftpd" ]; then
    "$ROOT/scripts/install-missing.sh" libwrap0 libpam0g libcap2 libssl3
    deb=$(mktemp -d)
    chown _apt "$deb" 2>/dev/null || true
    (cd "$deb" && apt-get download -qq vsftpd)
    dpkg-deb -x "$deb"/vsftpd_*.deb "$unpacked"
    rm -rf "$deb"
  fi
  # Anonymous logins run as the ftp account, which vsftpd's own installation would create.
  getent passwd ftp >/dev/null || useradd --system --home-dir /srv/ftp --shell /usr/sbin/nologin ftp
  export BENCH_VSFTPD=$unpacked/usr/sbin/vsftpd
else
  "$ROOT/scripts/install-missing.sh" vsftpd
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j2 --target bench_net vutra vutra-seal errs_error >/dev/null
exec /usr/bin/python3 "$ROOT/bench/run_bench.py" "$BUILD/bin"
