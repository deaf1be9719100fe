#!/usr/bin/env bash
# Checks the engine's layer rule: a layer uses the public headers (zelvo/...),
# its own folder and the layers below it, never one above.
#
#   check_layers.sh                 the include pass only
#   check_layers.sh OBJECTS         also the link pass over the built objects
#                                   of the library (paths separated by ';'
#                                   or given as several arguments)
#   check_layers.sh --plant OBJECTS the link pass must catch an upward call
#                                   planted in a copy of the storage layer
#
# Include pass: no file of a layer includes a header of a layer above it
# (tests, *_test.cpp, may include anything; testkit/ is for tests only), and
# the public headers include only public headers.
# Link pass: no object of a layer has an undefined symbol that an object of
# a higher layer defines (strongly: inline functions and templates, defined
# weakly wherever they are used, are no calls between layers).
# Prints every offence and exits 1 when there is one.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")"
layers=(storage schema index records query exec)
status=0

plant=false
if [[ ${1:-} == --plant ]]; then
  plant=true
  shift
fi
objects=()
for arg in "$@"; do
  IFS=';' read -ra parts <<<"$arg"
  objects+=("${parts[@]}")
done

if ! $plant; then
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
  if grep -Hn '#include "[a-z]*/' include/zelvo/*.h | grep -v '#include "zelvo/'; then
    status=1
  fi
fi

# The objects of one layer: those under a folder of its name.
layer_objects() {
  local o
  for o in "${objects[@]}"; do
    if [[ $o == */"$1"/* ]]; then
      printf '%s\n' "$o"
    fi
  done
}

# Prints every symbol an object of a layer needs that a higher layer defines.
link_pass() {
  local tmp i j layer obj found=0
  tmp=$(mktemp -d)
  for ((i = 0; i < ${#layers[@]}; i++)); do
    : >"$tmp/above"
    for ((j = i + 1; j < ${#layers[@]}; j++)); do
      layer_objects "${layers[$j]}" >"$tmp/list"
      if [[ -s $tmp/list ]]; then
        xargs nm --defined-only <"$tmp/list" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' >>"$tmp/above"
      fi
    done
    sort -u -o "$tmp/above" "$tmp/above"
    while read -r obj; do
      nm --undefined-only "$obj" | awk '{ print $NF }' | sort -u | comm -12 - "$tmp/above" >"$tmp/calls"
      while read -r sym; do
        echo "${obj#*zelvo.dir/}: ${layers[$i]} calls up to $(c++filt "$sym")"
        found=1
      done <"$tmp/calls"
    done < <(layer_objects "${layers[$i]}")
  done
  rm -rf "$tmp"
  return $found
}

if ((${#objects[@]} != 0)); then
  for layer in "${layers[@]}"; do
    if [[ -z $(layer_objects "$layer") ]]; then
      echo "no object of layer $layer among the objects given" >&2
      exit 2
    fi
  done
fi

if $plant; then
  # A storage object that calls a function the records layer defines.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  target=$(layer_objects records | xargs nm --defined-only | awk 'NF == 3 && $2 == "T" && !n++ { print $3 }')
  mkdir -p "$work/zelvo.dir/storage"
  printf 'extern "C" void target() __asm__("%s");\nvoid dbPlantedUpwardCall() { target(); }\n' "$target" \
    >"$work/planted.cpp"
  "${CXX:-c++}" -c "$work/planted.cpp" -o "$work/zelvo.dir/storage/planted.o"
  objects+=("$work/zelvo.dir/storage/planted.o")
  if link_pass >"$work/out"; then
    echo "the link pass missed a call from storage up to $(c++filt "$target")"
    exit 1
  fi
  if ! grep -q "^storage/planted.o: storage calls up to" "$work/out"; then
    cat "$work/out"
    echo "the link pass did not name the planted call"
    exit 1
  fi
  exit 0
fi

if ((${#objects[@]} != 0)) && ! link_pass; then
  status=1
fi
exit $status
