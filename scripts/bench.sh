#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them in a temporary folder on
# the same disk as the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libsqlite3-dev

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DZELVO_BENCH=ON
cmake --build "$build"
work="$(mktemp -d "$root/build/bench-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/commit_bench" "$work"
"$build/bench/index_bench" "$work"
