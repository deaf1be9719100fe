#!/bin/bash
# scripts/a11y-check.sh [BUILD_DIR]: the accessibility check of the directory
# front. Installs axe-core and playwright-core (pinned by scripts/a11y's lock
# file) with npm into BUILD_DIR/a11y, seeds a temporary folder with 60
# companies, serves it with BUILD_DIR's firmbook-web on a free port, and runs
# scripts/a11y/check.js on every page at 375 px and 1280 px in headless
# Chromium. Exit 0 when nothing was found, 1 with one line per problem, 77
# when no browser or no npm package can be had here (the test skips then).
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/test}" && pwd)"
for tool in chromium node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "a11y-check: skipped: no $tool here (scripts/deps.sh installs chromium; node and npm come with Debian's nodejs and npm)"
    exit 77
  fi
done
modules="$build/a11y"
mkdir -p "$modules"
cp "$root/scripts/a11y/package.json" "$root/scripts/a11y/package-lock.json" "$modules/"
if [ ! -d "$modules/node_modules/axe-core" ] || [ ! -d "$modules/node_modules/playwright-core" ]; then
  if ! (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1); then
    echo "a11y-check: skipped: npm could not install axe-core and playwright-core"
    exit 77
  fi
fi

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
"$build/tools/firmbook-seed" 60 7 >/dev/null || exit 1
"$build/tools/firmbook-web" 127.0.0.1:0 >"$work/web.log" 2>&1 &
server=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/.* port \([0-9]*\)$/\1/p' "$work/web.log")"
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1  # bounds the wait for the server's first line
done
if [ -z "$port" ]; then
  echo "a11y-check: firmbook-web did not start"; cat "$work/web.log"; exit 1
fi
company="$(curl -s "http://127.0.0.1:$port/api/companies?pageSize=1" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')"
NODE_PATH="$modules/node_modules" node "$root/scripts/a11y/check.js" "http://127.0.0.1:$port" "${company:-1}"
