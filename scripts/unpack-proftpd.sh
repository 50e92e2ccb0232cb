#!/usr/bin/env bash
# Unpacks Debian's proftpd (proftpd-core, proftpd-mod-crypto) into a folder for the tests, which
# run it from there with configurations of their own. Unpacked, not installed: the package
# conflicts with vsftpd's (the benchmark's server), and installing it would start a system service
# the tests do not use. The libraries it links are installed as usual.
# Usage: scripts/unpack-proftpd.sh FOLDER
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: unpack-proftpd.sh FOLDER}
"$top/scripts/install-missing.sh" libacl1 libcap2 libcrypt1 libhiredis0.14 libidn2-0 libmemcached11 \
  libmemcachedutil2 libncursesw6 libpam0g libpcre2-8-0 libpcre2-posix3 libssl3 libtinfo6 zlib1g libsodium23
[ -x "$dest/usr/sbin/proftpd" ] && [ -e "$dest/usr/lib/proftpd/mod_tls.so" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
fetch() { (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root proftpd-core proftpd-mod-crypto) >/dev/null; }
# A machine whose package lists are missing or old finds nothing to download until they are read.
fetch 2>/dev/null || { $sudo apt-get update -qq && fetch; }
rm -rf "$dest.new"
mkdir -p "$dest.new"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$dest.new"; done
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "proftpd unpacked into $dest"
