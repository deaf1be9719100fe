#!/usr/bin/env bash
# The directory front's goals against the classic pages, on one server in
# one run, with wrk on loopback (16 connections), rounds interleaved:
#   - the first listing page: /directory against ?page=listCompany;
#   - a search: /directory?q=... against the classic LIKE listing of the
#     same word in the company name;
#   - a 304 reply (If-None-Match with the listing's tag) against the full
#     listing reply;
#   - the weight of a listing page (bytes of its body).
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

word=LIMITED
tag="$(curl -s -D - -o /dev/null "$url/directory" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" {print $2}')"
declare -A pages=(
  [classic]="$url/?page=listCompany"
  [front]="$url/directory"
  [classicSearch]="$url/?page=listCompany&companyName='$word'"
  [frontSearch]="$url/directory?q=$word"
  [notModified]="$url/directory"
)
rate() {
  local extra=()
  [ "$1" = notModified ] && extra=(-H "If-None-Match: $tag")
  wrk -t2 -c16 -d"${seconds}s" "${extra[@]}" "${pages[$1]}" | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
names=(classic front classicSearch frontSearch notModified)
declare -A runs=()
for ((r = 0; r < rounds; r++)); do
  for name in "${names[@]}"; do
    runs[$name]="${runs[$name]:-} $(rate "$name")"
  done
done
declare -A med=()
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  med[$name]="$(median ${runs[$name]})"
  echo "$name: ${runs[$name]# } requests/s (median ${med[$name]})"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "companies: $companies"
echo "front listing / classic listing rate: $(ratio "${med[front]}" "${med[classic]}")x (goal >= 1.0)"
echo "front search time / classic LIKE time: $(ratio "${med[classicSearch]}" "${med[frontSearch]}")x (goal <= 1.0)"
echo "304 cost / full listing cost: $(ratio "${med[front]}" "${med[notModified]}")x (goal <= 0.5)"
echo "listing page weight: $(curl -s "$url/directory" | wc -c) bytes (goal <= 30720)"
