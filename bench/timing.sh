# Sourced by the tool benchmarks: wall-clock timing of whole commands.
#   run NAME COMMAND...   times COMMAND once and adds the figure to times[NAME]
#   median "FIGURES"      the median of space-separated figures

# Seconds one command takes (wall clock).
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
declare -A times
run() {  # name command...
  local name="$1"; shift
  times[$name]+="$(seconds "$@") "
}
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
