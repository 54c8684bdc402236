#!/usr/bin/env bash
# A reset flood as a timeline: shows when the service falls behind the
# attacker and which of its threads is busy then. Every half second it
# prints the time since the flood began, the RunLambda calls the adapter
# ended in that step, the service's CPU ticks in that step, the connections
# closed for reset churn so far, RSS, and the three busiest threads (name
# and CPU ticks so far).
#   bench/service/reset_timeline.sh [BUILD_DIR] [STREAMS] [SECONDS] [VAR=VALUE...]
# STREAMS (default 400,000) over SECONDS (default 20) on 8 connections that
# reconnect when closed, as abuse.sh's reset attack, without the cgroup and
# the probes; VAR=VALUE settings go to the service.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
streams="${2:-400000}"
seconds="${3:-20}"
shift $(( $# < 3 ? $# : 3 ))
harness_binaries "$build_dir"
harness_workdir

echo 'return { handler = function() return { ok = true } end }' >"$work/hello.lua"
"$store_dev" put-lambda --db "$work/db" hello "$work/hello.lua" 2>/dev/null
harness_start_store "$store_dev" "$work/db"
admin_port=$(( 20000 + RANDOM % 20000 ))
harness_start_service "$service" "$invoke" TRANSPORT_MEMORY_LIMIT=$((256 << 20)) ADMIN_PORT="$admin_port" "$@"

calls_ended() {
  curl -s -m 2 "http://127.0.0.1:$admin_port/metrics" |
    awk '/^brivel_grpc_calls_total\{method="RunLambda"/ { s += $2 } END { print s + 0 }'
}
busiest_threads() {
  for t in /proc/"$service_pid"/task/*; do
    printf '%s:%s\n' "$(tr -d ' ' <"$t/comm")" "$(awk '{print $14 + $15}' "$t/stat")"
  done 2>/dev/null | sort -t: -k2 -rn | head -3 | tr '\n' ' '
}

timeout $((seconds + 40)) /usr/bin/python3 tests/support/h2_raw_client.py --port "$port" reset-flood \
  --connections 8 --streams "$streams" --rate $((streams / seconds)) --seconds "$seconds" \
  --reconnect 100000 --with-message >"$work/client.out" &
client=$!
start=$(date +%s%N)
ended_before=$(calls_ended)
cpu_before=$(cpu_ticks "$service_pid")
quiet=0
# Until the client is done and the service has been idle for two seconds.
for _ in $(seq $(( (seconds + 60) * 2 ))); do
  sleep 0.5
  ended=$(calls_ended)
  cpu=$(cpu_ticks "$service_pid")
  closed=$(grep -c 'Closing a connection' "$work/service.log" || true)
  rss=$(awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$service_pid/status")
  printf '%6.1f s  ended %6d  cpu %3d  closed %5d  rss %5d MiB  %s\n' \
    "$(awk -v ns=$(( $(date +%s%N) - start )) 'BEGIN { print ns / 1e9 }')" $((ended - ended_before)) \
    $((cpu - cpu_before)) "$closed" "$rss" "$(busiest_threads)"
  if ! kill -0 "$client" 2>/dev/null && [ $((cpu - cpu_before)) -le 2 ]; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 4 ] && break
  else
    quiet=0
  fi
  ended_before=$ended
  cpu_before=$cpu
done
wait "$client" || true
echo "client: $(cat "$work/client.out")"
