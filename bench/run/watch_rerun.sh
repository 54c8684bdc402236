#!/usr/bin/env bash
# brivel-run test --watch: the time from saving a script to the rerun's
# summary line, over SAVES saves (the fastest, the median and the slowest).
# The goal is under a second.
#   [SAVES=10] bench/run/watch_rerun.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${1:-build}"
saves="${SAVES:-10}"
run="$build_dir/tools/run/brivel-run"
work="$(mktemp -d)"
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cp examples/hello.lua examples/hello.cases.json "$work/"
"$run" test --watch "$work/hello.cases.json" >"$work/out.txt" 2>"$work/err.txt" &
watcher=$!

# Waits (at most 10 s) until the file holds `count` lines matching `pattern`.
wait_for() {
  local file="$1" pattern="$2" count="$3"
  for _ in $(seq 1000); do
    [ "$(grep -c "$pattern" "$file" || true)" -ge "$count" ] && return 0
    sleep 0.01
  done
  echo "watch_rerun: no '$pattern' in $file" >&2
  exit 1
}

times=()
for i in $(seq "$saves"); do
  wait_for "$work/err.txt" "watching for saves" "$i"
  start=$(date +%s%N)
  cp examples/hello.lua "$work/hello.lua"
  wait_for "$work/out.txt" "passed, 0 failed" "$(( i + 1 ))"
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "brivel-run test --watch, save to summary over $saves saves:" \
  "fastest ${sorted[0]} ms, median ${sorted[$(( saves / 2 ))]} ms, slowest ${sorted[$(( saves - 1 ))]} ms"
