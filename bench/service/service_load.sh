#!/usr/bin/env bash
# Load test of the service over loopback with h2load, against the SQLite dev
# store: Noop, RunLambda of a hello lambda, and RunLambda of a lambda that
# writes one 1 KB file per call. Prints calls per second for each and the
# ratios to Noop and to hello from the same run, and the CPU time the service
# and the dev store spent per call.
#   [ROUNDS=4] bench/service/service_load.sh [BUILD_DIR] [REQUESTS]
# REQUESTS calls of each kind, split over ROUNDS rounds. Then hello's latency
# (p50, p99 from h2load's per-request log) at 8 connections x 1 stream and
# 8 x 16; with RSS_CHECK=1, the service's RSS after 10,000 and after
# 200,000 hello calls.
# h2load checks HTTP status only, so each call is first made once with
# brivel-invoke, which checks the gRPC status.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
requests="${2:-100000}"
harness_binaries "$build_dir"
bare="$build_dir/bench/service/bare_noop_server"
[ -x "$bare" ] || { echo "build $bare first" >&2; exit 1; }
harness_workdir

cat >"$work/hello.lua" <<'LUA'
return { handler = function(event, context) return { greeting = "hello " .. tostring(event.name) } end }
LUA
cat >"$work/write1k.lua" <<'LUA'
local body = string.rep("0123456789abcdef", 64)
return { handler = function(event, context)
  local f = context:generateFileFromContents("bench.txt", body)
  return { id = f.id, size = f.size }
end }
LUA

db="$work/store.db"
"$store_dev" put-lambda --db "$db" hello "$work/hello.lua" 2>/dev/null
"$store_dev" put-lambda --db "$db" write1k "$work/write1k.lua" 2>/dev/null
harness_start_store "$store_dev" "$db"
harness_start_service "$service" "$invoke"

grpc_frame "" >"$work/noop.grpc"
json='{"name":"bench"}'
run_request_frame hello "$json" >"$work/hello.grpc"
run_request_frame write1k "$json" >"$work/write1k.grpc"

"$bare" 127.0.0.1:0 >"$work/bare.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/bare.out" && break; sleep 0.05; done
bare_port="$(sed -n 's/^listening on //p' "$work/bare.out")"

"$invoke" --server "127.0.0.1:$port" hello --json "$json" >/dev/null
"$invoke" --server "127.0.0.1:$port" write1k --json "$json" >/dev/null

# Totals over all rounds, per kind of call: seconds of load, and CPU ticks
# of the service and the dev store.
declare -A seconds service_ticks store_ticks
measure() { # name path body calls [port]
  local name="$1" path="$2" body="$3" calls="$4" target_port="${5:-$port}" out r
  local store0 service0 store1 service1
  store0=$(cpu_ticks "$store_pid"); service0=$(cpu_ticks "$service_pid")
  out="$(h2load -n "$calls" -c 8 -m 16 -d "$body" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$target_port$path")"
  store1=$(cpu_ticks "$store_pid"); service1=$(cpu_ticks "$service_pid")
  r="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  if ! grep -q "^status codes: $calls 2xx" <<<"$out"; then
    echo "$name: not every call succeeded:" >&2
    grep -E '^(requests:|status codes:)' <<<"$out" >&2
    exit 1
  fi
  printf '  %-18s %9.0f calls/s\n' "$name" "$r"
  seconds[$name]=$(awk -v t="${seconds[$name]:-0}" -v n="$calls" -v r="$r" 'BEGIN { print t + n / r }')
  service_ticks[$name]=$(( ${service_ticks[$name]:-0} + service1 - service0 ))
  store_ticks[$name]=$(( ${store_ticks[$name]:-0} + store1 - store0 ))
}

# The VM's speed drifts within seconds, so the kinds of call take turns in
# several short rounds, and each rate is the total calls over the total time.
rounds="${ROUNDS:-4}"
per_round=$(( requests / rounds ))
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds ($per_round calls each, 8 connections x 16 streams)"
  measure bare-Noop /brivel.lambda.v1.Lambda/Noop "$work/noop.grpc" "$per_round" "$bare_port"
  measure Noop /brivel.lambda.v1.Lambda/Noop "$work/noop.grpc" "$per_round"
  measure RunLambda-hello /brivel.lambda.v1.Lambda/RunLambda "$work/hello.grpc" "$per_round"
  measure RunLambda-write1k /brivel.lambda.v1.Lambda/RunLambda "$work/write1k.grpc" "$per_round"
done

total=$(( per_round * rounds ))
hz="$(getconf CLK_TCK)"
echo "== totals ($total calls of each kind)"
for name in Noop RunLambda-hello RunLambda-write1k; do
  awk -v name="$name" -v s="${service_ticks[$name]}" -v d="${store_ticks[$name]}" -v n="$total" -v hz="$hz" 'BEGIN {
    printf "CPU per call, %s: service %.1f us, dev store %.1f us\n", name, s * 1e6 / hz / n, d * 1e6 / hz / n }'
done
awk -v n="$total" -v bare="${seconds[bare-Noop]}" -v noop="${seconds[Noop]}" \
    -v hello="${seconds[RunLambda-hello]}" -v write="${seconds[RunLambda-write1k]}" 'BEGIN {
  printf "bare Noop %.0f/s, Noop %.0f/s, hello %.0f/s, write1k %.0f/s\n", n / bare, n / noop, n / hello, n / write
  printf "Noop/bare = %.1f%%\n", 100 * bare / noop
  printf "hello/Noop = %.1f%%, write1k/hello = %.1f%%\n", 100 * noop / hello, 100 * hello / write
}'

# Per-request times: p50 and p99 of the third column (microseconds) in ms.
latency() { # connections streams calls
  local log="$work/latency-$1x$2.log"
  h2load -n "$3" -c "$1" -m "$2" -d "$work/hello.grpc" --log-file="$log" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda" >/dev/null
  awk '{print $3}' "$log" | sort -n | awk -v c="$1" -v m="$2" '{ v[NR] = $1 } END {
    p50 = v[int(NR * 0.50)]; p99 = v[int(NR * 0.99)]
    printf "hello latency at %d x %d: p50 %.2f ms, p99 %.2f ms (p99/p50 %.1f)\n", c, m, p50 / 1000, p99 / 1000, p99 / p50 }'
}
latency 8 1 20000
latency 8 16 40000

if [ "${RSS_CHECK:-0}" = 1 ]; then
  rss() { awk '/^VmRSS/ { print $2 }' "/proc/$service_pid/status"; }
  hello_calls() { h2load -n "$1" -c 8 -m 16 -d "$work/hello.grpc" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda" >/dev/null; }
  hello_calls 10000
  first=$(rss)
  hello_calls 190000
  last=$(rss)
  awk -v a="$first" -v b="$last" 'BEGIN {
    printf "service RSS after 10,000 hello calls %d KiB, after 200,000 %d KiB (%+.1f%%)\n", a, b, 100 * (b - a) / a }'
fi
