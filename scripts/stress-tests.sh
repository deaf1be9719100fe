#!/usr/bin/env bash
# Runs the whole test suite N times (default 5) while every core is kept busy,
# and reports each test that failed in any run, with how often.
#
#   scripts/stress-tests.sh [N]
#
# The suite is built as the README's test command builds it (sanitizers,
# warnings as errors). Beside each run, one busy loop per core competes with
# ctest -j $(nproc), so a test that decides by timing shows up here rather
# than at random in CI. Exit status: 0 if every run passed, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
case "$runs" in
  '' | *[!0-9]* | 0) echo "usage: scripts/stress-tests.sh [N]   (N: runs, a positive number, default 5)" >&2; exit 2 ;;
esac

. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON -DZELVO_TESTS=ON -DZELVO_WERROR=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cores="$(nproc)"
busy=()
stop_busy() {
  [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true
  busy=()
}
trap stop_busy EXIT
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  busy+=("$!")
done

logs="$build/stress"
rm -rf "$logs"
mkdir -p "$logs"
declare -A failures=()
failed_runs=0
for run in $(seq "$runs"); do
  start=$SECONDS
  if ctest --test-dir "$build" --output-on-failure -j "$cores" >"$logs/run$run.log" 2>&1; then
    verdict="passed"
  else
    verdict="FAILED"
    failed_runs=$((failed_runs + 1))
    # ctest lists the failed tests of its last run as "number:name" lines.
    while IFS=: read -r _ name; do
      failures["$name"]=$((${failures["$name"]:-0} + 1))
    done <"$build/Testing/Temporary/LastTestsFailed.log"
  fi
  echo "run $run of $runs: $verdict in $((SECONDS - start)) s ($(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$logs/run$run.log" || echo 'no summary'))"
done
stop_busy

echo
echo "$runs runs on $cores cores with $cores busy loops beside them: $failed_runs failed."
if [ ${#failures[@]} -gt 0 ]; then
  echo "Tests that failed (failures of $runs runs; logs in $logs):"
  for name in "${!failures[@]}"; do
    echo "  ${failures[$name]}  $name"
  done | sort -rn
  exit 1
fi
echo "No test failed."
