#!/usr/bin/env bash
# Requests per second of the HTTP server on a small page, measured with wrk
# on loopback beside nginx serving a static file of the same size in the same
# run, interleaved; prints the medians and the ratio. Both close the
# connection after each reply (the program's server does not keep them).
# Usage: bench/www_bench.sh [rounds] [seconds per run] [body bytes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" wrk nginx-light
rounds="${1:-3}"
seconds="${2:-5}"
size="${3:-1024}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target zelvo_net
g++ -std=c++20 -O2 -I"$root/net" -I"$root/engine/include" "$root/bench/www_server.cpp" \
    "$build/net/libzelvo_net.a" "$build/engine/libzelvo.a" \
    -lpthread -lrt -o "$build/www_server"

work="$(mktemp -d)"
chmod 755 "$work"
mkdir -p "$work/www" "$work/db"
head -c "$size" /dev/zero | tr '\0' x > "$work/www/small.html"
chmod 644 "$work/www/small.html"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
zport="$(free_port)"
nport="$(free_port)"

cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF

mkfifo "$work/stdin"
"$build/www_server" "$zport" "$size" "$work/db" < "$work/stdin" &
zpid=$!
exec 3>"$work/stdin"
nginx -c "$work/nginx.conf" &
npid=$!
cleanup() { exec 3>&- || true; kill "$npid" 2>/dev/null || true; wait || true; rm -rf "$work"; }
trap cleanup EXIT
sleep 1

rate() { wrk -t1 -c8 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
z=(); n=()
for ((i = 0; i < rounds; i++)); do
  z+=("$(rate "http://127.0.0.1:$zport/?page=small")")
  n+=("$(rate "http://127.0.0.1:$nport/small.html")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
zm="$(median "${z[@]}")"
nm="$(median "${n[@]}")"
echo "zelvo page:  ${z[*]} requests/s (median $zm)"
echo "nginx file:  ${n[*]} requests/s (median $nm)"
awk -v a="$zm" -v b="$nm" 'BEGIN {printf "ratio zelvo/nginx: %.2f\n", a / b}'
