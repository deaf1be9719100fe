#!/usr/bin/env bash
# Checks, with clang's thread-safety analysis (-Wthread-safety), that data
# declared GUARDED_BY a mutex is only touched while it is held, and that
# functions declared REQUIRES a mutex are only called holding it
# (engine/include/zelvo/threadsafety.h). Every translation unit of the
# build's compile_commands.json is parsed again by clang (syntax only, no
# object written), with the build's own flags and the analysis on.
#
#   scripts/lint.sh [BUILD_DIR]     default build/test; configured and built
#
# Prints clang's findings and exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
commands="$build/compile_commands.json"
if [[ ! -f $commands ]]; then
  echo "lint: $commands is missing: configure and build $build first" >&2
  exit 2
fi
clang="$(command -v clang++ || true)"
if [[ -z $clang ]]; then
  echo "lint: clang++ is missing (Debian package clang)" >&2
  exit 2
fi

# One clang command per translation unit: the build's command with the
# compiler swapped, its output dropped, every other warning off (the build's
# own compiler checks those) and the analysis on.
python3 - "$commands" "$clang" "$root" >"$build/lint-commands.txt" <<'EOF'
import json, shlex, sys
commands, clang, root = sys.argv[1:4]
for entry in json.load(open(commands)):
    source = entry["file"]
    if not source.startswith(root + "/") or "/build/" in source[len(root):]:
        continue  # generated code (Qt's moc and resources) and other trees
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [clang], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize"):
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
    print(entry["directory"] + "\t" + shlex.join(out))
EOF

# Each line: the directory to run in, a tab, the command. A unit clang
# cannot parse fails too: its analysis did not run.
run_one() {
  local dir="${1%%$'\t'*}" cmd="${1#*$'\t'}" out
  if ! out="$(cd "$dir" && eval "$cmd" 2>&1)"; then
    printf '%s\n' "$out"
    echo FAILED
  fi
}
export -f run_one
report="$(tr '\n' '\0' <"$build/lint-commands.txt" |
  xargs -0 -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {})"
count=$(wc -l <"$build/lint-commands.txt")
if [[ -n $report ]]; then
  printf '%s\n' "$report"
  echo "lint: findings above ($count translation units parsed)" >&2
  exit 1
fi
echo "lint: $count translation units parsed, no thread-safety finding"
