#!/usr/bin/env bash
# Checks the engine's include rule: a layer includes the public headers
# (zelvo/...), its own folder and the layers below it, never one above.
# Tests (*_test.cpp) may include anything; testkit/ is for tests only.
# Prints every offending include and exits 1 when there is one.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")"
layers=(storage schema index records query exec)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  layer=${layers[$i]}
  above=("${layers[@]:$((i + 1))}" testkit)
  for file in "$layer"/*.h "$layer"/*.cpp; do
    case $file in *_test.cpp) continue ;; esac
    for higher in "${above[@]}"; do
      if grep -Hn "#include \"$higher/" "$file"; then
        status=1
      fi
    done
  done
done
# Public headers include only public headers.
if grep -Hn '#include "[a-z]*/' include/zelvo/*.h | grep -v '#include "zelvo/'; then
  status=1
fi
exit $status
