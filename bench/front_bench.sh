#!/usr/bin/env bash
# The directory front's goals against the classic pages, on one server in
# one run, with wrk on loopback (16 connections; 6 threads on a machine of
# 12 processors or more, else 2; WRK_THREADS sets it), rounds interleaved:
#   - the first listing page: /directory against ?page=listCompany;
#   - searches: /directory?q=XY against the classic LIKE listing of XY in
#     the company name, XY drawn at random from the 676 pairs of letters for
#     every request (so that the front's results of an earlier request of
#     the same state seldom serve: each costs a scan);
#   - a 304 reply (If-None-Match with the listing's tag) against the full
#     listing reply, as the server keeps it for the requests of one state
#     and as it is made from the database (a page drawn at random among 500
#     for every request, so that a kept one seldom serves);
#   - the weight of a listing page (bytes of its body).
# Each is measured twice, both fronts the same way: on firmbook-web, which
# closes every connection after its reply (wrk opens one per request), and
# on bench/front_server, the same server keeping connections that ask for it
# (wrk sends "Connection: keep-alive"), where no connection's cost is in a
# reply's. Besides the rate, the server's CPU time per request (from /proc),
# user and system apart: the user time is what the reply's own work costs,
# the system time what the kernel spends on the request (sockets, and the
# hand-over between the server's threads), much the same for every reply.
# The companies come from firmbook-seed. Prints every run, the medians and
# the ratios. Usage: bench/front_bench.sh [companies] [rounds] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk curl libsqlite3-dev liblmdb-dev
companies="${1:-100000}"
rounds="${2:-3}"
seconds="${3:-5}"
# wrk's threads: on a larger machine two of them would be what bounds the
# rate of the cheaper replies (each thread at a full core), not the server.
threads="${WRK_THREADS:-$(($(nproc) >= 12 ? 6 : 2))}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DZELVO_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target firmbook-web firmbook-seed front_server

work="$(mktemp -d "$root/build/front-bench.XXXXXX")"
(cd "$work" && "$build/tools/firmbook-seed" "$companies" 1)
mkfifo -m 600 "$work/keep.in"
(cd "$work" && exec "$build/tools/firmbook-web" 127.0.0.1:0 > "$work/close.out") &
closePid=$!
(cd "$work" && exec "$build/bench/front_server" 127.0.0.1:0 < "$work/keep.in" > "$work/keep.out") &
keepPid=$!
exec 7> "$work/keep.in"  # front_server serves until this closes
cleanup() {
  exec 7>&- || true
  kill -TERM "$closePid" 2>/dev/null || true
  wait "$closePid" "$keepPid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for ((i = 0; i < 100; i++)); do
  grep -q 'port' "$work/close.out" 2>/dev/null && grep -q 'port' "$work/keep.out" 2>/dev/null && break
  sleep 0.1
done
declare -A url=(
  [close]="http://127.0.0.1:$(awk '{print $NF}' "$work/close.out")"
  [keep]="http://127.0.0.1:$(awk '{print $NF}' "$work/keep.out")"
)
declare -A pid=([close]="$closePid" [keep]="$keepPid")

cat > "$work/pairs.lua" <<'LUA'
-- Requests prefix .. XY .. suffix with XY a random pair of letters, or a
-- random number from 2 to 500 when PAIR_NUMBERS is set.
local prefix = os.getenv("PAIR_PREFIX")
local suffix = os.getenv("PAIR_SUFFIX") or ""
local numbers = os.getenv("PAIR_NUMBERS")
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
request = function()
  local w = numbers and tostring(math.random(2, 500)) or string.char(96 + math.random(26), 96 + math.random(26))
  return wrk.format("GET", prefix .. w .. suffix)
end
LUA
declare -A pages=(
  [classic]="/?page=listCompany"
  [front]="/directory"
  [classicSearch]="/?page=listCompany&companyName='|'"
  [frontSearch]="/directory?q=|"
  [frontMade]="/directory?page=#"
  [notModified]="/directory"
)
cpu() { awk '{print $14, $15}' "/proc/$1/stat"; }
# Prints "rate user-us system-us" per request of one run of page $2 on server $1.
rate() {
  local mode="$1" name="$2" extra=() target="${pages[$2]}" u0 s0 u1 s1 out tag
  [ "$mode" = keep ] && extra=(-H "Connection: keep-alive")
  if [ "$name" = notModified ]; then
    tag="$(curl -s -D - -o /dev/null "${url[$mode]}/directory" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" {print $2}')"
    extra+=(-H "If-None-Match: $tag")
  fi
  if [[ "$target" == *"|"* ]]; then
    export PAIR_PREFIX="${target%%|*}" PAIR_SUFFIX="${target#*|}"
    extra+=(-s "$work/pairs.lua")
    target=""
  elif [[ "$target" == *"#"* ]]; then
    export PAIR_PREFIX="${target%%#*}" PAIR_SUFFIX="${target#*#}" PAIR_NUMBERS=1
    extra+=(-s "$work/pairs.lua")
    target=""
  fi
  read -r u0 s0 <<<"$(cpu "${pid[$mode]}")"
  out="$(wrk -t"$threads" -c16 -d"${seconds}s" "${extra[@]}" "${url[$mode]}$target")"
  read -r u1 s1 <<<"$(cpu "${pid[$mode]}")"
  awk -v user="$((u1 - u0))" -v sys="$((s1 - s0))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.1f %.1f\n", r, user * 1e6 / hz / n, sys * 1e6 / hz / n}' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
names=(classic front classicSearch frontSearch frontMade notModified)
modes=(close keep)
declare -A runs=() users=() systems=()
for ((r = 0; r < rounds; r++)); do
  for mode in "${modes[@]}"; do
    for name in "${names[@]}"; do
      read -r rps user system <<<"$(rate "$mode" "$name")"
      runs[$mode.$name]="${runs[$mode.$name]:-} $rps"
      users[$mode.$name]="${users[$mode.$name]:-} $user"
      systems[$mode.$name]="${systems[$mode.$name]:-} $system"
    done
  done
done
declare -A med=() user=() total=()
for mode in "${modes[@]}"; do
  for name in "${names[@]}"; do
    k="$mode.$name"
    # shellcheck disable=SC2086
    med[$k]="$(median ${runs[$k]})"
    # shellcheck disable=SC2086
    user[$k]="$(median ${users[$k]})"
    # shellcheck disable=SC2086
    total[$k]="$(awk -v u="${user[$k]}" -v s="$(median ${systems[$k]})" 'BEGIN {print u + s}')"
    echo "$mode $name: ${runs[$k]# } requests/s (median ${med[$k]}), server CPU us/request user ${users[$k]# } (median ${user[$k]}), system ${systems[$k]# } (median user + system ${total[$k]})"
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "companies: $companies"
for mode in "${modes[@]}"; do
  echo "[$mode] front listing / classic listing rate: $(ratio "${med[$mode.front]}" "${med[$mode.classic]}")x (goal >= 1.0)"
  echo "[$mode] front search time / classic LIKE time: $(ratio "${total[$mode.frontSearch]}" "${total[$mode.classicSearch]}")x by CPU, $(ratio "${user[$mode.frontSearch]}" "${user[$mode.classicSearch]}")x by user CPU, $(ratio "${med[$mode.classicSearch]}" "${med[$mode.frontSearch]}")x by rate (goal <= 1.0)"
  echo "[$mode] 304 cost / full listing cost, made: $(ratio "${total[$mode.notModified]}" "${total[$mode.frontMade]}")x by CPU, $(ratio "${user[$mode.notModified]}" "${user[$mode.frontMade]}")x by user CPU (goal <= 0.5); kept: $(ratio "${total[$mode.notModified]}" "${total[$mode.front]}")x by CPU"
done
echo "listing page weight: $(curl -s "${url[close]}/directory" | wc -c) bytes (goal <= 30720)"
