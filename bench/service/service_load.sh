#!/usr/bin/env bash
# Load test of the service over loopback with h2load, against the SQLite dev
# store: Noop, RunLambda of a hello lambda, and RunLambda of a lambda that
# writes one 1 KB file per call. Prints calls per second for each and the
# ratios to Noop and to hello from the same run, and the CPU time the service
# and the dev store spent per call.
#   bench/service/service_load.sh [BUILD_DIR] [REQUESTS]
# h2load checks HTTP status only, so each call is first made once with
# brivel-invoke, which checks the gRPC status.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${1:-build}"
requests="${2:-100000}"
store_dev="$build_dir/tools/dev_store/brivel-store-dev"
service="$build_dir/src/lambda_server/brivel_lambda_server_new"
invoke="$build_dir/tools/invoke/brivel-invoke"
bare="$build_dir/bench/service/bare_noop_server"
for bin in "$store_dev" "$service" "$invoke" "$bare"; do
  [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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
"$store_dev" serve --db "$db" --listen 127.0.0.1:0 2>"$work/store.log" &
pids+=($!)
for _ in $(seq 100); do grep -q serving "$work/store.log" && break; sleep 0.05; done
store_address="$(sed -n 's/.* on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/store.log")"

port=$(( 20000 + RANDOM % 20000 ))
STORE_URL="http://$store_address" PORT="$port" "$service" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 100); do
  "$invoke" --server "127.0.0.1:$port" --noop >/dev/null 2>&1 && break
  sleep 0.05
done

bytes() { local hex="$1" i; for ((i = 0; i < ${#hex}; i += 2)); do printf "\\x${hex:i:2}"; done; }
frame() { local hex="$1"; bytes "$(printf '00%08x%s' $(( ${#hex} / 2 )) "$hex")"; }
hex() { local text="$1" i; for ((i = 0; i < ${#text}; i++)); do printf '%02x' "'${text:i:1}"; done; }

frame "" >"$work/noop.grpc"
# RunLambdaRequest { lambda_id: ID, event_json: {"name":"bench"} }
json='{"name":"bench"}'
run_request() {
  local id="$1"
  frame "0a$(printf '%02x' ${#id})$(hex "$id")12$(printf '%02x' ${#json})$(hex "$json")"
}
run_request hello >"$work/hello.grpc"
run_request write1k >"$work/write1k.grpc"

"$bare" 127.0.0.1:0 >"$work/bare.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/bare.out" && break; sleep 0.05; done
bare_port="$(sed -n 's/^listening on //p' "$work/bare.out")"

"$invoke" --server "127.0.0.1:$port" hello --json "$json" >/dev/null
"$invoke" --server "127.0.0.1:$port" write1k --json "$json" >/dev/null

declare -A rate
store_pid="${pids[0]}"; service_pid="${pids[1]}"
# CPU time (user + system) a process has used so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
measure() { # name path body [port]
  local name="$1" path="$2" body="$3" target_port="${4:-$port}" out
  local store0 service0 store1 service1
  store0=$(cpu_ticks "$store_pid"); service0=$(cpu_ticks "$service_pid")
  out="$(h2load -n "$requests" -c 8 -m 16 -d "$body" \
    -H 'content-type: application/grpc' -H 'te: trailers' "http://127.0.0.1:$target_port$path")"
  store1=$(cpu_ticks "$store_pid"); service1=$(cpu_ticks "$service_pid")
  rate[$name]="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  echo "== $name ($requests calls, 8 connections x 16 streams)"
  grep -E '^(finished in|requests:|status codes:|time for request:)' <<<"$out"
  [ -n "${4:-}" ] && return  # another server: ours did no work
  awk -v s=$((service1 - service0)) -v d=$((store1 - store0)) -v n="$requests" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {
      printf "CPU per call: service %.1f us, dev store %.1f us\n", s * 1e6 / hz / n, d * 1e6 / hz / n }'
}

measure bare-Noop /brivel.lambda.v1.Lambda/Noop "$work/noop.grpc" "$bare_port"
measure Noop /brivel.lambda.v1.Lambda/Noop "$work/noop.grpc"
measure RunLambda-hello /brivel.lambda.v1.Lambda/RunLambda "$work/hello.grpc"
measure RunLambda-write1k /brivel.lambda.v1.Lambda/RunLambda "$work/write1k.grpc"

awk -v bare="${rate[bare-Noop]}" -v noop="${rate[Noop]}" -v hello="${rate[RunLambda-hello]}" -v write="${rate[RunLambda-write1k]}" 'BEGIN {
  printf "bare Noop %.0f/s, Noop %.0f/s, hello %.0f/s, write1k %.0f/s\n", bare, noop, hello, write
  printf "Noop/bare = %.1f%%\n", 100 * noop / bare
  printf "hello/Noop = %.1f%%, write1k/hello = %.1f%%\n", 100 * hello / noop, 100 * write / hello
}'
