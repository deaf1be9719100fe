#!/usr/bin/env bash
# zelvo-check beside SQLite's PRAGMA integrity_check on one directory: the
# same companies seeded into firmbook.zdb and, from its CSV export, into a
# SQLite file (bench/sqlite_directory.py). Installs what is missing (sqlite3),
# builds the tools in release mode, checks both files ROUNDS times
# interleaved (both files warm in the page cache) and prints the medians and
# their ratio. Both checks must find their file sound.
#   bench/check_bench.sh [COMPANIES] [ROUNDS]     (default 1000000 and 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" sqlite3 python3 bc
companies="${1:-1000000}"
rounds="${2:-5}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-seed firmbook-csv zelvo-check >/dev/null
tools="$build/tools"
mkdir -p "$root/build"
work="$(mktemp -d "$root/build/check-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "machine: $(nproc) processors, $(lscpu | sed -n 's/^Model name: *//p'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$tools/firmbook-seed" "$companies" >/dev/null 2>&1
"$tools/firmbook-csv" export companies.csv >/dev/null
python3 "$root/bench/sqlite_directory.py" companies.csv sqlite.db
rm companies.csv

[ "$("$tools/zelvo-check" firmbook.zdb | tail -n 1)" = sound ] || { echo "zelvo-check: firmbook.zdb is not sound" >&2; exit 2; }
[ "$(sqlite3 sqlite.db 'PRAGMA integrity_check')" = ok ] || { echo "sqlite3: sqlite.db is not sound" >&2; exit 2; }

. "$root/bench/timing.sh"

for ((i = 0; i < rounds; i++)); do
  run zelvo-check "$tools/zelvo-check" firmbook.zdb
  run sqlite-integrity sqlite3 sqlite.db 'PRAGMA integrity_check'
done

printf '%s companies, %s rounds; file sizes: firmbook.zdb %s, sqlite.db %s\n' \
  "$companies" "$rounds" "$(stat -c %s firmbook.zdb)" "$(stat -c %s sqlite.db)"
printf '%-20s %10s\n' measurement "median s"
for name in zelvo-check sqlite-integrity; do
  printf '%-20s %10.3f\n' "$name" "$(median "${times[$name]}")"
done
echo "zelvo-check / PRAGMA integrity_check: $(echo "scale=2; $(median "${times[zelvo-check]}") / $(median "${times[sqlite-integrity]}")" | bc -l)"
