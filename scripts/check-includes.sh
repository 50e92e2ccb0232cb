#!/usr/bin/env bash
# Fails on an include that points upward: a file may include headers of its own layer and of the
# layers below it, never of one above. Prints every offender as FILE:LINE and exits 1 when any.
# Also keeps each third-party library inside the one folder that wraps it.
# Usage: scripts/check-includes.sh [source-folder]   (default: src/ of this repository)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

# The layers, lowest first: the one place the order is written down. A path belongs to the
# layer with the longest matching prefix.
layers=(
  runtime
  platform/fs
  platform/automation
  platform/crypto
  platform/net
  platform/net/wininet
  platform/xml
  platform/ui
  platform/settings
  errors
  httpclient
  startup
  window
  Main
  vutra.cpp
)

# Third-party headers and the only folder that may include them.
confined=(
  "openssl/:platform/crypto"
  "curl/:platform/net"
  "pugixml:platform/xml"
  "Q[A-Za-z]*\$:platform/ui/qt"
)

rank() {  # rank of a path relative to src/, or -1 when it is in no layer
  local path=$1 best=-1 bestlen=0 i layer
  for i in "${!layers[@]}"; do
    layer=${layers[$i]}
    if [[ $path == "$layer" || $path == "$layer"/* || $path == "$layer".* ]] && ((${#layer} > bestlen)); then
      best=$i
      bestlen=${#layer}
    fi
  done
  echo "$best"
}

offenders=0
cd "$src"
while IFS= read -r file; do
  file=${file#./}
  from=$(rank "$file")
  while IFS=: read -r line text; do
    if [[ $text =~ \#include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      to=$(rank "$target")
      if ((from >= 0 && to > from)); then
        echo "$src/$file:$line: includes \"$target\" (${layers[$from]} may not reach up to ${layers[$to]})"
        offenders=$((offenders + 1))
      fi
    elif [[ $text =~ \#include[[:space:]]*\<([^\>]+)\> ]]; then
      target=${BASH_REMATCH[1]}
      for rule in "${confined[@]}"; do
        pattern=${rule%%:*}
        home=${rule#*:}
        if [[ $target =~ ^$pattern ]] && [[ $file != "$home"/* ]]; then
          echo "$src/$file:$line: includes <$target> (only $home may use it)"
          offenders=$((offenders + 1))
        fi
      done
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if ((offenders > 0)); then
  echo "$offenders include(s) point upward or outside their wrapper" >&2
  exit 1
fi
