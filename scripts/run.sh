#!/usr/bin/env bash
# Installs what is missing, builds Firmbook in release mode and runs it in the
# working folder workdir/, where its database firmbook.zdb and the web pages'
# static files live.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF
cmake --build "$build" --target firmbook firmbook-web
mkdir -p "$root/workdir"
cd "$root/workdir"
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" .
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop to show the window on: serve the directory to browsers instead.
  echo "No display: serving Firmbook's web pages with firmbook-web (Ctrl-C stops it)."
  exec "$build/tools/firmbook-web" "$@"
fi
exec "$build/app/desktop/firmbook"
