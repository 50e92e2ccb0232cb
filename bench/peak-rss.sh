#!/usr/bin/env bash
# Peak memory of the FTP job over a long list: a loopback FTP server serving one empty file, and
# download instructions with ENTRIES entries that all fetch it under names of their own. Prints the
# job's "Maximum resident set size" (KiB, from /usr/bin/time -v) for each connection count given.
# The job is stopped after SECONDS when it has not ended by then (the list's costs come at its
# start). Usage: bench/peak-rss.sh BIN_DIR [ENTRIES] [SECONDS] [CONNECTIONS...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$1
entries=${2:-600000}
seconds=${3:-60}
shift $(( $# < 3 ? $# : 3 ))
connections=("${@:-1}")
[ ${#connections[@]} -gt 0 ] || connections=(1 8)

work=$(mktemp -d /tmp/vutra-peak-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

port_of() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then sed -n 's/^PORT //p' "$1" | head -n1; return; fi
    sleep 0.1
  done
  echo "server did not start: $1" >&2; exit 1
}

mkdir -p "$work/ftp/files" "$work/site/oth/sec"
: > "$work/ftp/files/e.bin"
password=peakpass$$
passphrase=peakphrase$$
/usr/bin/python3 "$top/tests/servers/ftp_server.py" --user velmora --password "$password" \
  --root "$work/ftp" > "$work/ftp.port" 2>"$work/ftp.log" &
pids+=($!)
ftp_port=$(port_of "$work/ftp.port")
/usr/bin/python3 "$top/tests/servers/site_server.py" --root "$work/site" > "$work/site.port" 2>"$work/site.log" &
pids+=($!)
site_port=$(port_of "$work/site.port")
write_conf() {
  (umask 077; cat > "$work/vutra.conf" <<CONF
site_host = 127.0.0.1:$site_port
site_scheme = http
credentials_passphrase = $passphrase
support_email = support@velmora.example
connections = $1
CONF
  )
}
export VUTRA_CONFIG="$work/vutra.conf"
write_conf 1
printf '%s\n' "$password" | "$bin/vutra-seal" "127.0.0.1:$ftp_port" velmora > "$work/site/oth/sec/ftp.xml"

python3 - "$work/vars.xml" "$entries" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('<vars ver="2" ftp_src="pub">\n')
    for n in range(int(sys.argv[2])):
        f.write(f'  <file title="File {n}" pname="e.bin" name="f{n}.bin"/>\n')
    f.write('</vars>\n')
PY

for c in "${connections[@]}"; do
  dd="$work/data/ann/"
  rm -rf "$work/data"
  mkdir -p "$dd/updates" "$dd/err" "$work/data/all"
  cp "$work/vars.xml" "$dd/vars.xml"
  cat > "$work/env.xml" <<XML
<env><app_ver>5.2.1</app_ver><app_id>VEL-PEAK</app_id><user>ann</user>
<install_dir>/opt/velmora/</install_dir><data_dir>$work/data/</data_dir>
<this_user_app_data_dir>$dd</this_user_app_data_dir>
<all_users_app_data_dir>$work/data/all/</all_users_app_data_dir></env>
XML
  write_conf "$c"
  set +e
  VUTRA_UI=terminal ERRS_REPORT_DIR="$work/reports" \
    timeout -s INT "$seconds" /usr/bin/time -v -o "$work/time.txt" "$bin/vutra" "$work/env.xml" \
    > /dev/null 2> "$work/vutra.err"
  status=$?
  set -e
  done_count=$(find "$dd/updates" -maxdepth 1 -name 'f*.bin' | wc -l)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "connections=$c entries=$entries peak_rss_kib=$rss status=$status placed=$done_count"
done
