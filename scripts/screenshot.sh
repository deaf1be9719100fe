#!/usr/bin/env bash
# Takes screenshots of the real Firmbook program under a virtual X display
# (Xvfb): the main window with a few companies loaded (docs/firmbook-main.png),
# the search dialog opened from it with Alt+H (docs/firmbook-search.png), the
# same two in Traditional Chinese (docs/firmbook-main-zh_TW.png,
# docs/firmbook-search-zh_TW.png), and
# the web pages of the same directory in headless Chromium: the listing and
# the first company's page (docs/firmbook-web-list.png, firmbook-web-company.png).
# Installs what is missing, builds Firmbook in release mode, and runs it in a
# temporary working folder filled by firmbook-demo-data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}" "${SCREENSHOT_PACKAGES[@]}"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF
cmake --build "$build" --target firmbook firmbook-web firmbook-demo-data
mkdir -p "$root/docs"

if [ -z "${FIRMBOOK_SCREENSHOT_DISPLAY:-}" ]; then
  # Again, inside a virtual display of its own.
  exec xvfb-run -a -s "-screen 0 1024x768x24" env FIRMBOOK_SCREENSHOT_DISPLAY=1 "$0" "$@"
fi

work="$(mktemp -d)"
app=""
web=""
# Both programs end by SIGTERM, which wait reports as status 143: without the
# "|| true", set -e would end the script there, leaving the rest running.
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true; fi
  if [ -n "$web" ]; then kill "$web" 2>/dev/null; wait "$web" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$build/app/desktop/firmbook-demo-data"

export QT_QPA_PLATFORM=xcb
# desktop LANG SUFFIX: the main window and the search dialog of the program
# started with the locale LANG, saved as firmbook-main$SUFFIX.png and
# firmbook-search$SUFFIX.png.
desktop() {
  LANG="$1" LC_ALL= LANGUAGE= "$build/app/desktop/firmbook" &
  app=$!
  main="$(timeout 20 xdotool search --sync --name '^Firmbook$' | head -n 1)"
  xdotool windowfocus --sync "$main"
  sleep 1
  import -window "$main" "$root/docs/firmbook-main$2.png"

  xdotool key --clearmodifiers alt+h
  # The dialog is the program's other visible window (its caption is translated).
  search=""
  for _ in $(seq 200); do
    search="$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | grep -vx "$main" | head -n 1 || true)"
    [ -n "$search" ] && break
    sleep 0.1
  done
  sleep 1
  import -window "$search" "$root/docs/firmbook-search$2.png"
  xdotool key Escape
  kill "$app"
  wait "$app" 2>/dev/null || true
  app=""
  echo "Saved docs/firmbook-main$2.png and docs/firmbook-search$2.png"
}
desktop en_US.UTF-8 ""
desktop zh_TW.UTF-8 "-zh_TW"

# The web pages, served by firmbook-web over the same firmbook.zdb.
cp "$root/app/web/static/index.html" "$root/app/web/static/header.jpg" .
"$build/tools/firmbook-web" 127.0.0.1:0 > web.out &
web=$!
for _ in $(seq 100); do grep -q 'port ' web.out && break; sleep 0.1; done
port="$(sed -n 's/.* port \([0-9]*\).*/\1/p' web.out)"
shoot() {
  chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --user-data-dir="$work/profile" --window-size=1000,700 --screenshot="$root/docs/$1" \
    "http://127.0.0.1:$port/$2" 2>/dev/null
}
shoot firmbook-web-list.png "?page=listCompany"
first="$(curl -s "http://127.0.0.1:$port/?page=listCompany" | grep -o 'recordId=[0-9]*' | head -n 1)"
shoot firmbook-web-company.png "?page=showCompany&$first"
echo "Saved docs/firmbook-web-list.png and docs/firmbook-web-company.png"
