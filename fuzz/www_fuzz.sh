#!/usr/bin/env bash
# Builds the HTTP request fuzzer with clang's libFuzzer (Debian's clang) and
# runs it: fuzz/www_fuzz.sh [seconds] (default 600). Not part of the test run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="$root/build/fuzz"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_TESTS=OFF \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" --target zelvo_net -j 2
clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root/net" -I"$root/engine/include" \
        "$root/fuzz/www_request_fuzz.cpp" "$build/net/libzelvo_net.a" "$build/engine/libzelvo.a" -lpthread -lrt \
        -o "$build/www_request_fuzz"
corpus="$build/www_corpus"
mkdir -p "$corpus"
printf '\000GET / HTTP/1.1\r\n\r\n' > "$corpus/get"
printf '\001GET /?page=echo&a=1&b=2&b=%%41 HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 9\r\n\r\npage=echo' > "$corpus/keep"
printf '\006POST / HTTP/1.1\r\nhost: x\r\n\r\npage=raw&head=X%%0A%%0D%%0Abody\r\n' > "$corpus/post"
# Run in an empty folder: GET requests for files find nothing to read there.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/www_request_fuzz" -max_total_time="$seconds" -max_len=20000 -print_final_stats=1 "$corpus"
