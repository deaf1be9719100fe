#!/usr/bin/env bash
# Listing requests per second of firmbook-web over a directory of 10,000
# companies, measured with wrk on loopback: the first page of all companies,
# a page deep in the listing, and a search by nature and name; then, with 8
# clients, a company page (which counts the visit: a deferred commit, batched
# with the visits of concurrent pages) beside the first listing page, with their ratio and its goal (0.9
# or more). The companies are inserted through the insertion page itself.
# Prints each run and the medians. The server closes the connection after
# each reply.
# Usage: bench/web_bench.sh [companies] [rounds] [seconds per run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk curl
companies="${1:-10000}"
rounds="${2:-3}"
seconds="${3:-5}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-web

work="$(mktemp -d "$root/build/web-bench.XXXXXX")"
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" "$work/"
# Without limits on insertions: by default the form takes 30 companies an
# hour from one address, and the directory would stay at 30.
echo "insertionsPerClientPerHour = 0" > "$work/firmbook.conf"
echo "insertionsPerHour = 0" >> "$work/firmbook.conf"
(cd "$work" && exec "$build/tools/firmbook-web" 127.0.0.1:0 > "$work/server.out") &
spid=$!
cleanup() { kill -TERM "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for ((i = 0; i < 100; i++)); do
  grep -q 'port' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port="$(awk '{print $NF}' "$work/server.out")"
url="http://127.0.0.1:$port/"

# One curl process posts every insertion (the natures FOOD, TRADE and IT,
# the locations HONG KONG and KOWLOON).
natures=(food trade it)
locations=(hong+kong kowloon)
for ((i = 0; i < companies; i++)); do
  ((i == 0)) || echo "next"
  echo "url = \"$url\""
  echo "data = \"page=newCompany&nature=Other&otherNature=${natures[i % 3]}&location=Other&otherLocation=${locations[i % 2]}&companyName=company+$i&description=data+base+services+$i&contactPerson=ann&telephone=$i&fax=&address=&website=&email=c$i%40example.com\""
  echo "output = \"/dev/null\""
done > "$work/insert.curl"
start=$(date +%s%N)
curl -s --config "$work/insert.curl"
echo "inserted $companies companies in $(( ($(date +%s%N) - start) / 1000000 )) ms"
curl -s "${url}?page=listCompany" | grep -o 'Page 1 of [0-9]*'

rate() { wrk -t2 -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A pages=(
  [first]="${url}?page=listCompany"
  [deep]="${url}?page=listCompany&index=$(((companies / 20) * 10))"
  [search]="${url}?page=listCompany&nature='FOOD'&location='ALL'&companyName='company+1'&description=''"
)
declare -A runs=()
for ((r = 0; r < rounds; r++)); do
  for name in first deep search; do
    runs[$name]="${runs[$name]:-} $(rate "${pages[$name]}")"
  done
done
for name in first deep search; do
  # shellcheck disable=SC2086
  echo "listing $name: ${runs[$name]# } requests/s (median $(median ${runs[$name]}))"
done

# Company pages commit: 8 clients, against the listing's rate in the same runs.
rid="$(curl -s "${url}?page=listCompany" | grep -o 'recordId=[0-9]*' | head -1 | cut -d= -f2)"
rate8() { wrk -t2 -c8 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
company=(); listing=()
for ((r = 0; r < rounds; r++)); do
  company+=("$(rate8 "${url}?page=showCompany&recordId=$rid")")
  listing+=("$(rate8 "${pages[first]}")")
done
cm="$(median "${company[@]}")"
lm="$(median "${listing[@]}")"
echo "company page, 8 clients: ${company[*]} requests/s (median $cm)"
echo "listing page, 8 clients: ${listing[*]} requests/s (median $lm)"
# The goal: company pages at 0.9 of the listing's rate or better.
awk -v a="$cm" -v b="$lm" 'BEGIN {r = a / b; v = (r >= 0.9) ? "met" : "MISSED"; printf "ratio company/listing: %.2f (>=0.9 %s)\n", r, v}'
