#!/usr/bin/env bash
# Three replicas of the service on loopback behind HAProxy (the configuration
# in deploy/haproxy/haproxy.cfg, with loopback addresses), against one dev
# store. Measures the balancer's cost per call against direct calls, then
# drives load through the balancer while one replica is killed (SIGKILL) and,
# in a second run, while another drains (SIGTERM), and reports the calls that
# failed in each run.
#   bench/fleet/fleet_drain.sh [BUILD_DIR]
# Calls are counted by HTTP status (h2load); a call the balancer could not
# complete shows as a 5xx or an error.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
harness_binaries "${1:-build}"
for tool in haproxy h2load; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/install-deps.sh" >&2; exit 1; }
done

# Load runs: CLIENTS connections, each at RATE calls per second, for SECONDS;
# the fault comes FAULT_AT seconds in. Each slow call sleeps SLOW_MS in its
# lambda, so that calls are in progress when the fault comes.
clients="${CLIENTS:-8}"; rate="${RATE:-25}"; seconds="${SECONDS_PER_RUN:-8}"
fault_at="${FAULT_AT:-3}"; slow_ms="${SLOW_MS:-100}"; grace="${GRACE:-10}"
overhead_calls="${OVERHEAD_CALLS:-3000}"

harness_workdir KILL

cat >"$work/hello.lua" <<'LUA'
return { handler = function(event, context) return { greeting = "hello " .. tostring(event.name) } end }
LUA
cat >"$work/slow.lua" <<LUA
local socket = require("socket")
return { handler = function(event, context) socket.sleep($slow_ms / 1000); return { slept = $slow_ms } end }
LUA
db="$work/store.db"
"$store_dev" put-lambda --db "$db" hello "$work/hello.lua" 2>/dev/null
"$store_dev" put-lambda --db "$db" slow "$work/slow.lua" 2>/dev/null
harness_start_store "$store_dev" "$db"

base=$(( 20000 + RANDOM % 20000 ))
lb_port=$(( base + 20 ))
declare -A replica_pid grpc_port admin_port
start_replica() { # index
  local i="$1"
  grpc_port[$i]=$(( base + i )); admin_port[$i]=$(( base + 10 + i ))
  STORE_URL="http://$store_address" PORT="${grpc_port[$i]}" ADMIN_PORT="${admin_port[$i]}" \
    SHUTDOWN_GRACE_SECONDS="$grace" "$service" 2>"$work/replica$i.log" &
  replica_pid[$i]=$!
  pids+=($!)
  for _ in $(seq 200); do
    "$invoke" --server "127.0.0.1:${grpc_port[$i]}" --noop >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "replica $i did not start:" >&2; cat "$work/replica$i.log" >&2; exit 1
}
for i in 1 2 3; do start_replica "$i"; done

# The shipped configuration, with the frontend and the replicas on loopback.
{
  sed -e "s/^\(    bind \):3002/\1127.0.0.1:$lb_port/" -e '/^    server lambda/d' deploy/haproxy/haproxy.cfg
  for i in 1 2 3; do
    echo "    server lambda$i 127.0.0.1:${grpc_port[$i]} port ${admin_port[$i]} proto h2 check-proto h1"
  done
} >"$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
# Every replica up: rise 2 checks at 1 s.
for _ in $(seq 100); do
  "$invoke" --server "127.0.0.1:$lb_port" --noop >/dev/null 2>&1 && break
  sleep 0.05
done
sleep 3

json='{"name":"fleet"}'
run_request_frame hello "$json" >"$work/hello.grpc"
run_request_frame slow "$json" >"$work/slow.grpc"
"$invoke" --server "127.0.0.1:$lb_port" hello --json "$json" >/dev/null
"$invoke" --server "127.0.0.1:$lb_port" slow --json "$json" >/dev/null

h2() { # port body [h2load options...]
  local port="$1" body="$2"; shift 2
  h2load "$@" -d "$body" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda"
}
# Mean time per call, in microseconds, from h2load's "time for request" line
# (min, max, mean, sd).
mean_us() {
  awk '/^time for request:/ {
    v = $6; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    printf "%.1f", v * (u == "ms" ? 1000 : u == "s" ? 1e6 : 1) }'
}
rate_of() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p'; }

echo "== balancer overhead: $overhead_calls hello calls each, one at a time, then 8 connections x 16 streams"
direct_serial="$(h2 "${grpc_port[1]}" "$work/hello.grpc" -n "$overhead_calls" -c 1 -m 1 | mean_us)"
lb_serial="$(h2 "$lb_port" "$work/hello.grpc" -n "$overhead_calls" -c 1 -m 1 | mean_us)"
direct_rate="$(h2 "${grpc_port[1]}" "$work/hello.grpc" -n "$overhead_calls" -c 8 -m 16 | rate_of)"
lb_rate="$(h2 "$lb_port" "$work/hello.grpc" -n "$overhead_calls" -c 8 -m 16 | rate_of)"
awk -v d="$direct_serial" -v l="$lb_serial" -v dr="$direct_rate" -v lr="$lb_rate" 'BEGIN {
  printf "  one call at a time: direct %.1f us, through HAProxy %.1f us: +%.1f us per call\n", d, l, l - d
  printf "  concurrent: direct to one replica %.0f calls/s, through HAProxy to three %.0f calls/s\n", dr, lr
}'

# One load run through the balancer with `fault` applied FAULT_AT seconds in.
# Prints the calls made and the calls that failed.
load_with_fault() { # name fault-command...
  local name="$1"; shift
  h2 "$lb_port" "$work/slow.grpc" -c "$clients" -m 4 --rps "$rate" -D "$seconds" >"$work/$name.out" 2>&1 &
  local load=$!
  sleep "$fault_at"
  "$@"
  wait "$load" || true
  local total ok
  total="$(sed -n 's/^requests: \([0-9]*\) total.*/\1/p' "$work/$name.out")"
  ok="$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/$name.out")"
  printf '  %-28s %5d calls, %d failed\n' "$name" "$total" $(( total - ok ))
  grep -E '^(requests:|status codes:)' "$work/$name.out" | sed 's/^/      /'
}
no_fault() { :; }
kill_replica() { kill -9 "${replica_pid[2]}"; }
drain_replica() {
  kill -TERM "${replica_pid[3]}"
  local status=0
  wait "${replica_pid[3]}" || status=$?
  echo "  replica 3 exited with status $status"
}

echo "== load through HAProxy: $clients connections x $rate calls/s for ${seconds}s, ${slow_ms} ms lambda"
load_with_fault "no fault" no_fault
load_with_fault "replica 2 killed (SIGKILL)" kill_replica
sleep 2  # the balancer marks it down
load_with_fault "replica 3 drained (SIGTERM)" drain_replica
grep -h "Draining\|Drained" "$work/replica3.log" | sed 's/^/  replica 3: /'
