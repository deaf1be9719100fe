#!/usr/bin/env bash
# The company directory's workload on Zelvo, SQLite and LMDB, side by side:
# installs what is missing, builds the benchmark in release mode and runs it
# in a temporary folder on the same disk as the repository, then prints the
# machine it ran on. Arguments go to the program:
#   bench/directory.sh [-n COMPANIES] [-r REPETITIONS] [-b zelvo,sqlite,lmdb] [-v]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libsqlite3-dev liblmdb-dev

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DZELVO_BENCH=ON >/dev/null
cmake --build "$build" --target directory
mkdir -p "$root/build"
work="$(mktemp -d "$root/build/directory-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

dev="$(df "$work" | awk 'NR == 2 {print $1}')"
echo "machine: $(nproc) processors, $(lscpu | sed -n 's/^Model name: *//p'), $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
     "disk $dev ($(findmnt -n -o FSTYPE -T "$work"), $(lsblk -dn -o SIZE "$dev" 2>/dev/null | tr -d ' '), rotational flag $(lsblk -dn -o ROTA "$dev" 2>/dev/null | tr -d ' '))"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/directory" -d "$work" "$@"
