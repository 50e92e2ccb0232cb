#!/usr/bin/env bash
# The main job end to end on this machine: installs what is missing and builds, starts a loopback
# web site (serving a sealed credentials document) and a loopback FTP server with a few files,
# writes an environment file and download instructions into a temporary data folder, runs vutra
# as the main application would, and shows what it left. The real window is used when a display
# is set, else the terminal (which vutra itself would not choose when standard error is not one,
# as when the demo's output is piped). VUTRA_UI overrides the choice. VUTRA_BIN_DIR=<folder> runs
# the vutra and vutra-seal found there (an installed or unpacked package) instead of building them,
# and installs only what the demo's servers need.
# The script's exit status is vutra's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VUTRA_BUILD:-$top/build}
if [ -n "${VUTRA_BIN_DIR:-}" ]; then
  # The FTP server is pyftpdlib's, whose TLS handler needs python3-openssl to be imported.
  "$top/scripts/install-missing.sh" python3 python3-pyftpdlib python3-openssl
  bin=$VUTRA_BIN_DIR
else
  "$top/scripts/setup.sh" "$build" vutra vutra-seal errs_error vutra_qt_module
  bin=$build/bin
fi

work=$(mktemp -d /tmp/vutra-demo-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Waits for a server's "PORT n" line and prints n.
port_of() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then sed -n 's/^PORT //p' "$1" | head -n1; return; fi
    sleep 0.1
  done
  echo "server did not start: $1" >&2; exit 1
}

# The FTP server's files, in the remote folder "files".
mkdir -p "$work/ftp/files/core" "$work/site/oth/sec"
head -c 300000 /dev/urandom > "$work/ftp/files/core/libcore.so"
head -c 2000000 /dev/urandom > "$work/ftp/files/help.zip"
printf 'Velmora 5.3 release notes\n' > "$work/ftp/files/readme.txt"
# The maker signs the release: its own key (kept outside the published folder), then the manifest
# and its signature beside the files. The downloader trusts only what that key signed.
mkdir -m 700 "$work/maker"
# keygen prints the key, then its fingerprint: the settings take the key alone.
update_key=$("$bin/vutra-seal" keygen "$work/maker/release.key" | sed -n 1p)
"$bin/vutra-seal" sign "$work/ftp/files" --key "$work/maker/release.key" --manifest-version 1
ftp_password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
passphrase=$(head -c 9 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)

/usr/bin/python3 "$top/tests/servers/ftp_server.py" --user velmora --password "$ftp_password" \
  --root "$work/ftp" > "$work/ftp.port" 2>"$work/ftp.log" &
pids+=($!)
ftp_port=$(port_of "$work/ftp.port")

# The demo's own settings file, so that no setting of this machine or user reaches it.
/usr/bin/python3 "$top/tests/servers/site_server.py" --root "$work/site" > "$work/site.port" 2>"$work/site.log" &
pids+=($!)
site_port=$(port_of "$work/site.port")
export VUTRA_CONFIG="$work/vutra.conf"
(umask 077; cat > "$VUTRA_CONFIG" <<CONF
# The loopback site speaks plain HTTP.
site_host = 127.0.0.1:$site_port
site_scheme = http
credentials_passphrase = $passphrase
support_email = support@velmora.example
update_keys = $update_key
CONF
)

# The credentials document, sealed as the maker's site serves it (the pass phrase comes from the
# settings file).
printf '%s\n' "$ftp_password" | "$bin/vutra-seal" "127.0.0.1:$ftp_port" velmora > "$work/site/oth/sec/ftp.xml"

# The data folders and the files the main application leaves for the downloader.
dd="$work/data/ann/"
mkdir -p "$dd/updates" "$dd/err" "$work/data/all"
sha=$(sha256sum "$work/ftp/files/help.zip" | cut -d' ' -f1)
cat > "$dd/vars.xml" <<XML
<vars ver="2" ftp_src="pub">
  <file title="Core library" pname="core/libcore.so" name="libcore.so"/>
  <file title="Help files" pname="help.zip" name="help.zip" sha256="$sha"/>
  <file title="Release notes" pname="readme.txt" name="readme.txt"/>
</vars>
XML
cat > "$work/env.xml" <<XML
<env><app_ver>5.2.1</app_ver><app_id>VEL-DEMO</app_id><user>ann</user>
<install_dir>/opt/velmora/</install_dir><data_dir>$work/data/</data_dir>
<this_user_app_data_dir>$dd</this_user_app_data_dir>
<all_users_app_data_dir>$work/data/all/</all_users_app_data_dir></env>
XML

# Without a display the demo shows progress on the terminal even when its output goes elsewhere.
if [ -z "${VUTRA_UI:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export VUTRA_UI=terminal
fi

echo "Running: vutra $work/env.xml"
set +e
ERRS_REPORT_DIR="$work/reports" "$bin/vutra" "$work/env.xml"
status=$?
set -e
echo
echo "vutra ended with exit status $status"
echo "--- $dd""vars_downloaded.xml"
cat "$dd/vars_downloaded.xml" 2>/dev/null || echo "(none)"
echo "--- $dd""updates/"
(cd "$dd/updates" && ls -l)
echo "(the demo's files stay in $work)"
exit "$status"
