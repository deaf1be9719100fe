#!/usr/bin/env bash
# The directory front's goals against the classic pages, on one server in
# one run, with wrk on loopback (16 connections), rounds interleaved:
#   - the first listing page: /directory against ?page=listCompany;
#   - searches: /directory?q=XY against the classic LIKE listing of XY in
#     the company name, XY drawn at random from the 676 pairs of letters for
#     every request (so that the front's results of an earlier request of
#     the same state seldom serve: each costs a scan);
#   - a 304 reply (If-None-Match with the listing's tag) against the full
#     listing reply;
#   - the weight of a listing page (bytes of its body).
# Besides the rate, the server's CPU time per request (from /proc) shows
# what a reply costs when the rate is bound by the connections.
# The companies come from firmbook-seed. Prints every run, the medians and
# the ratios. Usage: bench/front_bench.sh [companies] [rounds] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk curl
companies="${1:-100000}"
rounds="${2:-3}"
seconds="${3:-5}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target firmbook-web firmbook-seed

work="$(mktemp -d "$root/build/front-bench.XXXXXX")"
(cd "$work" && "$build/tools/firmbook-seed" "$companies" 1)
(cd "$work" && exec "$build/tools/firmbook-web" 127.0.0.1:0 > "$work/server.out") &
spid=$!
cleanup() { kill -TERM "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for ((i = 0; i < 100; i++)); do
  grep -q 'port' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port="$(awk '{print $NF}' "$work/server.out")"
url="http://127.0.0.1:$port"

cat > "$work/pairs.lua" <<'LUA'
-- Requests prefix .. XY .. suffix with XY a random pair of letters.
local prefix = os.getenv("PAIR_PREFIX")
local suffix = os.getenv("PAIR_SUFFIX") or ""
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
request = function()
  local w = string.char(96 + math.random(26), 96 + math.random(26))
  return wrk.format("GET", prefix .. w .. suffix)
end
LUA
tag="$(curl -s -D - -o /dev/null "$url/directory" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" {print $2}')"
declare -A pages=(
  [classic]="$url/?page=listCompany"
  [front]="$url/directory"
  [classicSearch]="/?page=listCompany&companyName='|'"
  [frontSearch]="/directory?q=|"
  [notModified]="$url/directory"
)
cpu() { awk '{print $14 + $15}' "/proc/$spid/stat"; }
# Prints "rate cpu-us-per-request" of one run.
rate() {
  local extra=() target="${pages[$1]}" before out
  [ "$1" = notModified ] && extra=(-H "If-None-Match: $tag")
  if [[ "$target" == *"|"* ]]; then
    export PAIR_PREFIX="${target%%|*}" PAIR_SUFFIX="${target#*|}"
    extra=(-s "$work/pairs.lua")
    target="$url"
  fi
  before="$(cpu)"
  out="$(wrk -t2 -c16 -d"${seconds}s" "${extra[@]}" "$target")"
  awk -v ticks="$(($(cpu) - before))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, ticks * 1e6 / hz / n}' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
names=(classic front classicSearch frontSearch notModified)
declare -A runs=() cpus=()
for ((r = 0; r < rounds; r++)); do
  for name in "${names[@]}"; do
    read -r rps us <<<"$(rate "$name")"
    runs[$name]="${runs[$name]:-} $rps"
    cpus[$name]="${cpus[$name]:-} $us"
  done
done
declare -A med=() cost=()
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  med[$name]="$(median ${runs[$name]})"
  # shellcheck disable=SC2086
  cost[$name]="$(median ${cpus[$name]})"
  echo "$name: ${runs[$name]# } requests/s (median ${med[$name]}), server CPU ${cpus[$name]# } us/request (median ${cost[$name]})"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "companies: $companies"
echo "front listing / classic listing rate: $(ratio "${med[front]}" "${med[classic]}")x (goal >= 1.0)"
echo "front search time / classic LIKE time: $(ratio "${cost[frontSearch]}" "${cost[classicSearch]}")x by CPU, $(ratio "${med[classicSearch]}" "${med[frontSearch]}")x by rate (goal <= 1.0)"
echo "304 cost / full listing cost: $(ratio "${cost[notModified]}" "${cost[front]}")x by CPU (goal <= 0.5)"
echo "listing page weight: $(curl -s "$url/directory" | wc -c) bytes (goal <= 30720)"
