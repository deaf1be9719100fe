#!/usr/bin/env bash
# Every text the desktop shows through tr() has a translation in each Linguist
# file: lupdate, run over the desktop's sources (tests aside) on a copy of the
# file, leaves no message unfinished. A text added to the code without its
# translation fails here, before a Chinese-speaking operator meets it.
# Usage: check_complete.sh LUPDATE
set -euo pipefail
lupdate="$1"
desktop="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mapfile -t sources < <(find "$desktop" \( -name '*.cpp' -o -name '*.h' -o -name '*.ui' \) ! -name '*_test.cpp' | sort)
status=0
for ts in "$desktop"/translations/*.ts; do
  copy="$work/$(basename "$ts")"
  cp "$ts" "$copy"
  "$lupdate" -silent -locations none "${sources[@]}" -ts "$copy"
  if grep -q 'type="unfinished"' "$copy"; then
    echo "$(basename "$ts"): no translation for:"
    grep -B2 'type="unfinished"' "$copy" | grep -v '<translation\|^--$' || true
    status=1
  fi
done
exit $status
