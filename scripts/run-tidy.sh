#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over the program's own code: src/, tools/ and
# components/, not the tests. It configures build-tidy/ (the tidy preset: clang 14's view of the
# flags, the compile commands written out; nothing is compiled, the header staging is done at
# configure time), runs clang-tidy-14 on every file on 2 cores and fails on any finding that is not
# in scripts/tidy-baseline.txt, and on any baseline line no finding matches any more (remove it:
# the baseline only shrinks). A finding is known there as "file: check" (a header by its path
# under src/), one line per finding, sorted, without line numbers so that edits elsewhere in a
# file do not move it. Findings inside a library's own headers (Qt's inline code, which the
# analyzer follows into) are the library's and are left out.
# Usage: scripts/run-tidy.sh                    (check)
#        scripts/run-tidy.sh --update-baseline  (write today's findings into the baseline)
set -euo pipefail
export LC_ALL=C # one sort order for the baseline on every machine
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-tidy
baseline=$top/scripts/tidy-baseline.txt
update=0
[ "${1:-}" = "--update-baseline" ] && update=1

"$top/scripts/setup.sh" --packages
(cd "$top" && cmake --preset tidy >/dev/null)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 - "$build/compile_commands.json" "$top" >"$out/files" <<'EOF'
import json, sys
top = sys.argv[2] + "/"
for entry in json.load(open(sys.argv[1])):
    f = entry["file"]
    if f.startswith(top) and f[len(top):].split("/")[0] in ("src", "tools", "components"):
        print(f)
EOF
start=$SECONDS
# One file per call, each call's output in its own file so that the two never interleave.
# clang-tidy fails only when a file does not compile, and so does this script.
status=0
xargs -a "$out/files" -P 2 -I{} sh -c \
    'clang-tidy-14 -p "$1" --quiet --use-color=false "$2" >"$3/$(echo "$2" | tr / _).log" 2>/dev/null' \
    sh "$build" {} "$out" || status=$?
echo "clang-tidy: $(wc -l <"$out/files") files in $((SECONDS - start)) s"
if ((status != 0)); then
    echo "clang-tidy: a file did not compile:" >&2
    cat "$out"/*.log | grep -E ': error: ' >&2 || true
fi

# Each finding as "file: check", once per place (a header's finding comes once from each file
# that includes it); a staged header is named by its source. A message may run over several lines
# (the padding check's does): its check ends the first line that ends in [check].
python3 - "$top" "$out" <<'EOF'
import glob, re, sys
top, out = sys.argv[1] + "/", sys.argv[2]
head = re.compile(r"^(\S+?):(\d+):(\d+): (warning|error): (.*)$")
tail = re.compile(r"\[([\w.,-]+)\]$")
places = {}
for log in sorted(glob.glob(out + "/*.log")):
    lines = open(log, errors="replace").read().splitlines()
    for i, line in enumerate(lines):
        m = head.match(line)
        if not m:
            continue
        check = next((t.group(1) for t in map(tail.search, lines[i:i + 60]) if t), "unknown")
        path = re.sub("^" + re.escape(top) + r"build[^/]*/include/[^/]+/", "src/", m.group(1))
        if path.startswith(top):
            path = path[len(top):]
        if path.split("/")[0] not in ("src", "tools", "components"):
            continue
        text = tail.sub("", m.group(5)).rstrip()
        places[(path, int(m.group(2)), int(m.group(3)), check)] = text
with open(out + "/found", "w") as f:
    f.writelines(f"{p[0]}: {p[3]}\n" for p in places)
with open(out + "/all", "w") as f:
    f.writelines(f"{p[0]}: {p[3]}: line {p[1]}: {t}\n" for p, t in sorted(places.items()))
EOF
sort -o "$out/found" "$out/found"

if ((update)); then
    cp "$out/found" "$baseline"
    echo "clang-tidy: $(wc -l <"$baseline") findings written to $baseline"
    exit "$status"
fi
fresh=$(comm -23 "$out/found" "$baseline")
gone=$(comm -13 "$out/found" "$baseline")
if [ -n "$fresh" ]; then
    echo "clang-tidy: new findings (fix them; the baseline only keeps those of the day it began):" >&2
    sort -u <<<"$fresh" | while IFS= read -r line; do
        grep -F "$line: line " "$out/all" >&2 || echo "$line" >&2
    done
    status=1
fi
if [ -n "$gone" ]; then
    echo "clang-tidy: fixed, so remove from scripts/tidy-baseline.txt (or run with --update-baseline):" >&2
    echo "$gone" >&2
    status=1
fi
((status == 0)) && echo "clang-tidy: no finding beyond the $(wc -l <"$baseline") of the baseline"
exit "$status"
