#!/usr/bin/env bash
# Zelvo's phases of the directory benchmark on two builds, side by side: the
# working tree and an earlier revision (built in a worktree under build/),
# run in turns (old, new, old, new...) so that both meet the same machine,
# then the median of each phase and the ratio new/old of its time.
#
#   bench/directory_ab.sh REVISION [-n COMPANIES] [-t TURNS]
#
# A ratio above 1.00 means the working tree is slower on that phase.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rev="${1:?usage: bench/directory_ab.sh REVISION [-n COMPANIES] [-t TURNS]}"
shift
companies=100000
turns=3
while getopts n:t: opt; do
  case $opt in
    n) companies=$OPTARG ;;
    t) turns=$OPTARG ;;
    *) exit 2 ;;
  esac
done
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libsqlite3-dev liblmdb-dev

build_bench() {  # source tree, build folder
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF -DZELVO_BENCH=ON >/dev/null
  cmake --build "$2" --target directory >/dev/null
}
old_tree="$root/build/ab-tree"
if [[ ! -d $old_tree ]]; then
  git -C "$root" worktree add --detach "$old_tree" "$rev" >/dev/null
else
  git -C "$old_tree" checkout -q --detach "$rev"
fi
build_bench "$old_tree" "$old_tree/build/bench"
build_bench "$root" "$root/build/bench"
old="$old_tree/build/bench/bench/directory"
new="$root/build/bench/bench/directory"

mkdir -p "$root/build"
work="$(mktemp -d "$root/build/directory-ab.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "old: $rev ($(git -C "$old_tree" rev-parse --short HEAD)); new: the working tree ($(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet || echo ', changed'))"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((t = 1; t <= turns; t++)); do
  order="old new"
  ((t % 2)) || order="new old"  # neither side always runs second
  for side in $order; do
    bin=$old
    [[ $side == new ]] && bin=$new
    rm -rf "${work:?}/run" && mkdir "$work/run"
    "$bin" -d "$work/run" -n "$companies" -r 1 -b zelvo >"$work/$side.$t" 2>&1
  done
  echo "turn $t of $turns done" >&2
done
python3 - "$work" "$turns" <<'EOF'
import re, statistics, sys
work, turns = sys.argv[1], int(sys.argv[2])
def phases(path):
    rows = {}
    for line in open(path):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and re.match(r"^\d ", cells[0]) and not cells[0].startswith("2 ..."):
            m = re.match(r"^([\d.]+) (ns|us|ms)$", cells[2])
            if m:
                scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[m.group(2)]
                rows[cells[0]] = float(m.group(1)) * scale
        elif cells[0] in ("file size after load", "peak resident memory"):
            m = re.match(r"^([\d.]+) MB$", cells[2])
            if m:
                rows[cells[0]] = float(m.group(1))
    return rows
runs = {side: [phases(f"{work}/{side}.{t}") for t in range(1, turns + 1)] for side in ("old", "new")}
print()
print("| phase | old | new | new/old |")
print("|---|---:|---:|---:|")
for name in runs["old"][0]:
    old = statistics.median(r[name] for r in runs["old"] if name in r)
    new = statistics.median(r[name] for r in runs["new"] if name in r)
    unit = "MB" if name in ("file size after load", "peak resident memory") else "us"
    print(f"| {name} | {old:.3f} {unit} | {new:.3f} {unit} | {new / old:.3f} |")
EOF
