#!/usr/bin/env bash
# Multi-process soak: firmbook-web serving the listing under wrk while two
# writer processes insert, update and remove companies through the engine on
# the same database, for SECONDS (default 30). Afterwards the file is checked
# with zelvo-check and the writers' log is compared with the stored rows.
# Usage: bench/soak.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk curl
seconds="${1:-30}"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-web zelvo-check zelvo-torture >/dev/null

work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" .
"$build/tools/firmbook-web" 127.0.0.1:0 > server.out 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q 'port' server.out 2>/dev/null && break
  sleep 0.1
done
port="$(awk '{print $NF}' server.out)"
url="http://127.0.0.1:$port/?page=listCompany"

"$build/tools/zelvo-torture" --write "$seconds" firmbook.zdb > writer1.out &
w1=$!
"$build/tools/zelvo-torture" --write "$seconds" firmbook.zdb > writer2.out &
w2=$!
# Readers wait behind the writers (writers are preferred), hence the generous timeout.
wrk -t2 -c16 -d"${seconds}s" --timeout 10s "$url" > wrk.out
wait "$w1" "$w2"
kill -TERM "$server"
wait "$server" || true
server=""

requests="$(awk '/requests in/ {print $1}' wrk.out)"
errors="$(awk '/Non-2xx|Socket errors/' wrk.out)"
echo "soak: ${seconds} s, ${requests} listing requests${errors:+ ($errors)}, writers: $(cat writer1.out) + $(cat writer2.out)"
"$build/tools/zelvo-check" firmbook.zdb | tail -1
"$build/tools/zelvo-torture" --report firmbook.zdb
