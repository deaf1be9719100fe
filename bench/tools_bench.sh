#!/usr/bin/env bash
# The database tools against their peers on one 100,000-company directory:
#   copy:  zelvo-copy (and --compact) beside cp of the same file (cp alone, and
#          cp followed by syncing the copy, since zelvo-copy syncs its copy);
#   dump:  zelvo-dump beside sqlite3 .dump of the same companies in SQLite;
#   load:  zelvo-load of that dump beside sqlite3 reading its .dump back.
# Installs what is missing (sqlite3), builds the tools in release mode, runs
# every measurement ROUNDS times interleaved and prints medians and ratios.
#   bench/tools_bench.sh [COMPANIES] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" sqlite3 python3 bc
companies="${1:-100000}"
rounds="${2:-5}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-seed firmbook-csv zelvo-copy zelvo-dump zelvo-load >/dev/null
tools="$build/tools"
mkdir -p "$root/build"
work="$(mktemp -d "$root/build/tools-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "machine: $(nproc) processors, $(lscpu | sed -n 's/^Model name: *//p'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$tools/firmbook-seed" "$companies" >/dev/null 2>&1
"$tools/firmbook-csv" export companies.csv >/dev/null
# The same companies in SQLite: natures and locations as tables of their own.
python3 "$root/bench/sqlite_directory.py" companies.csv sqlite.db

. "$root/bench/timing.sh"

for ((i = 0; i < rounds; i++)); do
  rm -f copy.zdb cp.zdb compact.zdb cpsync.zdb loaded.zdb reloaded.db
  run cp cp --reflink=never firmbook.zdb cp.zdb
  run cp+sync sh -c 'cp --reflink=never firmbook.zdb cpsync.zdb && sync cpsync.zdb'
  run zelvo-copy "$tools/zelvo-copy" firmbook.zdb copy.zdb
  run zelvo-copy-compact "$tools/zelvo-copy" --compact firmbook.zdb compact.zdb
  run zelvo-dump sh -c "'$tools/zelvo-dump' firmbook.zdb > dump.jsonl"
  run sqlite3-dump sh -c "sqlite3 sqlite.db .dump > dump.sql"
  run zelvo-load "$tools/zelvo-load" loaded.zdb dump.jsonl
  run sqlite3-reload sh -c "sqlite3 reloaded.db < dump.sql"
done
cmp <("$tools/zelvo-dump" loaded.zdb) dump.jsonl && echo "check: zelvo-dump of the loaded file equals the dump"

printf '%s companies, %s rounds; file sizes: firmbook.zdb %s, compacted %s, sqlite.db %s, dump.jsonl %s, dump.sql %s\n' \
  "$companies" "$rounds" "$(stat -c %s firmbook.zdb)" "$(stat -c %s compact.zdb)" "$(stat -c %s sqlite.db)" \
  "$(stat -c %s dump.jsonl)" "$(stat -c %s dump.sql)"
printf '%-20s %10s\n' measurement "median s"
for name in cp cp+sync zelvo-copy zelvo-copy-compact zelvo-dump sqlite3-dump zelvo-load sqlite3-reload; do
  printf '%-20s %10.3f\n' "$name" "$(median "${times[$name]}")"
done
ratio() { echo "scale=2; $(median "${times[$1]}") / $(median "${times[$2]}")" | bc -l; }
echo "zelvo-copy / cp: $(ratio zelvo-copy cp)   zelvo-copy / (cp + sync): $(ratio zelvo-copy cp+sync)   compacting / cp: $(ratio zelvo-copy-compact cp)"
echo "zelvo-dump / sqlite3 .dump: $(ratio zelvo-dump sqlite3-dump)   zelvo-load / sqlite3 reload: $(ratio zelvo-load sqlite3-reload)"
