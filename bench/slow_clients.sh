#!/usr/bin/env bash
# firmbook-web against 300 clients that are idle, trickle one byte every 5 s,
# or do not read a 4 MiB reply: a normal client's query page must still come
# within 1 s, SIGTERM must end the server within 2 s in every case, and the
# server's resident memory must come back within 20% of its start once the
# 300 large replies are gone. Prints each figure against its goal; exits 1
# when one is missed. (The limits themselves are tested in net/httpapi_test and net/queuemanager_test.)
# Usage: bench/slow_clients.sh [clients]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" python3
clients="${1:-300}"

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target firmbook-web

work="$(mktemp -d "$root/build/slow-clients.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" "$work/"
head -c $((4 << 20)) /dev/urandom > "$work/big.jpg"
# 300 clients and the server's own descriptors need more than the usual 1024
# only with several hundred more clients; raise the limit where allowed.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 "$root/bench/slow_clients.py" "$build/tools/firmbook-web" "$work" "$clients"
