#!/usr/bin/env bash
# One client floods firmbook-web's insertion form at full speed while 8 other
# clients read the first listing page: how many companies the flood stores
# (with the default limits of firmbook.conf, at most insertionsPerClientPerHour
# = 30 from one address), and the listing's latency beside the flood against
# its latency alone (the goal: at most 2x). Every insertion has a name of its
# own, so that none is refused as a company already listed.
# Usage: bench/form_flood.sh [seconds of flood] [companies listed]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk curl
seconds="${1:-60}"
companies="${2:-200}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-web zelvo-stat >/dev/null

work="$(mktemp -d "$root/build/form-flood.XXXXXX")"
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" "$work/"
start_server() {
  (cd "$work" && exec "$build/tools/firmbook-web" 127.0.0.1:0 > "$work/server.out") &
  spid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q 'port' "$work/server.out" 2>/dev/null && break
    sleep 0.1
  done
  port="$(awk '{print $NF}' "$work/server.out")"
  url="http://127.0.0.1:$port/"
}
stop_server() { kill -TERM "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; }
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

# The listed companies go in without limits; then the server starts anew
# with the defaults.
echo "insertionsPerClientPerHour = 0" > "$work/firmbook.conf"
echo "insertionsPerHour = 0" >> "$work/firmbook.conf"
start_server
for ((i = 0; i < companies; i++)); do
  ((i == 0)) || echo "next"
  echo "url = \"$url\""
  echo "data = \"page=newCompany&nature=Other&otherNature=food&location=Other&otherLocation=kowloon&companyName=listed+$i&description=d&contactPerson=ann&telephone=$i\""
  echo "output = \"/dev/null\""
done > "$work/insert.curl"
curl -s --config "$work/insert.curl"
stop_server
rm "$work/firmbook.conf"
start_server

cat > "$work/flood.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local body = "page=newCompany&nature=Other&otherNature=flood&location=Other&otherLocation=flood" ..
    "&companyName=flood+" .. n .. "&description=d&contactPerson=ann&telephone=1"
  return wrk.format("POST", "/", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
LUA
latency() { awk '/Latency/ {print $2; exit}'; }
alone="$(wrk -t2 -c8 -d"${seconds}s" "${url}?page=list" | latency)"
wrk -t1 -c1 -d"${seconds}s" -s "$work/flood.lua" "$url" > "$work/flood.out" &
fpid=$!
beside="$(wrk -t2 -c8 -d"${seconds}s" "${url}?page=list" | latency)"
wait "$fpid"
stop_server
stored="$("$build/tools/zelvo-stat" "$work/firmbook.zdb" | awk '/^table Company:/ {print $3}')"
echo "flood: $(awk '/requests in/ {print $1}' "$work/flood.out") requests in ${seconds} s from one client"
echo "stored: $((stored - companies)) of them (limit 30 an hour)"
echo "listing latency: $alone alone, $beside beside the flood"
