#!/usr/bin/env bash
# Builds the damaged-file fuzzer with clang's libFuzzer (Debian's clang) and
# runs it: fuzz/damage_fuzz.sh [seconds] (default 600) [libFuzzer options].
# Crash inputs land in build/fuzz/damage_crashes; keep each, once fixed, in
# fuzz/regressions/damage (ctest replays that folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
build="$root/build/fuzz"
# ZELVO_FUZZING: an assertion or a fatal error aborts (the fuzzer keeps the input) instead of exiting.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1 -DZELVO_FUZZING"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_TESTS=OFF \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" --target zelvo -j 2
clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root/engine" -I"$root/engine/include" \
        "$root/fuzz/damage_fuzz.cpp" "$root/engine/testkit/damagekit.cpp" "$build/engine/libzelvo.a" \
        -lpthread -lrt -o "$build/damage_fuzz"
corpus="$build/damage_corpus"
crashes="$build/damage_crashes"
mkdir -p "$corpus" "$crashes"
cp "$root"/fuzz/regressions/damage/* "$corpus"/ 2>/dev/null || true
printf '\003\000\000\000\003\377\377\377\377' > "$corpus/size"      # a size word of the first object
printf '\001\000\040\000\003\377\377\377\177' > "$corpus/entry"     # an index entry
printf '\003\020\002\000\007AAAAAAAA' > "$corpus/bytes"              # bytes inside a record
DAMAGE_QUIET=1 "$build/damage_fuzz" -max_total_time="$seconds" -max_len=256 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$corpus"
