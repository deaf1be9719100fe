#!/usr/bin/env bash
# Builds the query compiler fuzzer with clang's libFuzzer (Debian's clang) and
# runs it: fuzz/compiler_fuzz.sh [seconds] (default 600). Not part of the test run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="$root/build/fuzz"
# ZELVO_FUZZING: an assertion or a fatal error aborts (the fuzzer keeps the input) instead of exiting.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1 -DZELVO_FUZZING"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_TESTS=OFF \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" --target zelvo -j 2
clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root/engine" -I"$root/engine/include" -I"$root/app/model" \
        "$root/fuzz/compiler_fuzz.cpp" "$root/app/model/company.cpp" "$build/engine/libzelvo.a" -lpthread -lrt \
        -o "$build/compiler_fuzz"
corpus="$build/compiler_corpus"
mkdir -p "$corpus"
printf "companyName like '%%A%%' and visitNo > 10 order by companyName desc" > "$corpus/like"
printf "nature.name = 'X' or exists i: (companyName[i] = 65)" > "$corpus/exists"
printf "companyName = \001 and visitNo in (1, 2, \002) start from first" > "$corpus/params"
printf "joinTime.year between 2000 and 2010 and not validEmail" > "$corpus/dates"
"$build/compiler_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus"
