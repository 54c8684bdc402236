#!/usr/bin/env bash
# brivel-run's test mode over many cases of the hello example: how long a
# lambda author's CI waits per case. Prints the whole run's wall time over
# RUNS runs (the fastest and the median).
#   [RUNS=5] bench/run/test_mode.sh [BUILD_DIR] [CASES]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${1:-build}"
cases="${2:-1000}"
runs="${RUNS:-5}"
run="$build_dir/tools/run/brivel-run"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cp examples/hello.lua "$work/"
{
  echo '{"script": "hello.lua", "cases": ['
  for i in $(seq "$cases"); do
    [ "$i" -gt 1 ] && echo ","
    echo "{\"name\": \"case $i\", \"event\": {\"name\": \"n$i\"}, \"expect\": {\"json\": {\"message\": \"Hello, n$i!\"}}}"
  done
  echo ']}'
} >"$work/hello.cases.json"

times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$run" test "$work/hello.cases.json" >"$work/out.txt"
  end=$(date +%s%N)
  tail -1 "$work/out.txt" | grep -q "^$cases passed, 0 failed$" || { echo "cases failed:"; tail -3 "$work/out.txt"; exit 1; }
  times+=($(( (end - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "brivel-run test, $cases hello cases: fastest ${sorted[0]} ms, median ${sorted[$(( runs / 2 ))]} ms"
