#!/usr/bin/env bash
# The program's own link graph, as the build declares it: one edge per link between the
# program's targets (tests, benchmarks and third-party libraries left out), in Graphviz's dot
# text, sorted so that it compares line by line. A solid edge is a PUBLIC link (the target's
# headers expose the other's), a dotted one PRIVATE.
# Usage: scripts/dependency-graph.sh [build-folder]            prints the graph
#        scripts/dependency-graph.sh --check [build-folder]    fails when docs/dependencies.dot
#                                                              differs from the build's graph
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [[ ${1:-} == --check ]]; then
    check=1
    shift
fi
build=${1:-$top/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cmake --graphviz="$work/all.dot" . >/dev/null)

# An edge line reads: "nodeA" -> "nodeB" [ style = dotted ] // from -> to
graph() {
    echo 'digraph vutra {'
    sed -n 's|^ *"node[0-9]*" -> "node[0-9]*" *\(\[ style = \([a-z]*\) \]\)\? *// \(.*\) -> \(.*\)$|\3 \4 \2|p' "$work/all.dot" |
        awk '
            function ours(t) { return (t ~ /^vutra(_|-|$)/ || t == "errs_error") && t != "vutra_test_support" }
            ours($1) && ours($2) {
                printf "  \"%s\" -> \"%s\"%s;\n", $1, $2, ($3 == "dotted" ? " [style = dotted]" : "")
            }' |
        LC_ALL=C sort -u
    echo '}'
}

if ((check)); then
    graph >"$work/now.dot"
    if ! diff -u "$top/docs/dependencies.dot" "$work/now.dot"; then
        echo "docs/dependencies.dot is not the build's link graph: run scripts/dependency-graph.sh > docs/dependencies.dot" >&2
        exit 1
    fi
else
    graph
fi
