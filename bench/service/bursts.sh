#!/usr/bin/env bash
# Whether the memory a burst takes comes back after it. The service speaks
# TLS (with GRPC_HEALTH=1 and TRANSPORT_MEMORY_LIMIT=256 MiB) and meets
# ROUNDS rounds of each burst in turn:
#   sleep   10,000 RunLambda calls of a lambda that sleeps 50 ms
#   watch   5,000 grpc.health.v1.Health/Watch streams held 10 s, then dropped
#   stall   2,000 TLS connections that stall after their ClientHello, 10 s
# and finally one flood of 16,000 stalled handshakes held 20 s from another
# address (FLOOD_SOURCE, default 127.0.0.2), during which a fresh TLS Noop
# call from 127.0.0.1 is timed every 250 ms. For each it
# prints the RSS before, the peak during, and the RSS 2 s and 10 s after the
# burst ended (MiB). After each sleep burst, 2,000 hello calls (8 connections
# x 16 streams) show what the calls right after a burst cost: h2load's time
# per request and the service's CPU per call.
#   bench/service/bursts.sh [BUILD_DIR] [VAR=VALUE...]
# ROUNDS (default 3), KINDS (default "sleep watch stall flood") and ALLOCATOR
# (glibc, the default; jemalloc or tcmalloc preload Debian's library with
# its page release turned on, to compare) come from the environment.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
shift $(( $# < 1 ? $# : 1 ))
harness_binaries "$build_dir"
harness_workdir
rounds="${ROUNDS:-3}"
kinds="${KINDS:-sleep watch stall flood}"
ulimit -n "$(ulimit -Hn)"  # the flood holds 16,000 sockets on each side

preload=()
case "${ALLOCATOR:-glibc}" in
  glibc) ;;
  jemalloc) preload=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
                     MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0) ;;
  tcmalloc) preload=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4
                     TCMALLOC_RELEASE_RATE=10) ;;
  *) echo "ALLOCATOR: glibc, jemalloc or tcmalloc" >&2; exit 2 ;;
esac

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo 'return { handler = function() return { ok = true } end }' >"$work/hello.lua"
"$store_dev" put-lambda --db "$work/db" hello "$work/hello.lua" 2>/dev/null
printf '%s\n' 'local socket = require("socket")' \
  'return { handler = function() socket.sleep(0.05) return { ok = true } end }' >"$work/sleep.lua"
"$store_dev" put-lambda --db "$work/db" sleep "$work/sleep.lua" 2>/dev/null
harness_start_store "$store_dev" "$work/db"
# The readiness probe speaks plain text; this service speaks TLS only.
port=$(( 20000 + RANDOM % 20000 ))
env "${preload[@]}" STORE_URL="http://$store_address" PORT="$port" LISTEN_ADDRESS=127.0.0.1 \
  TLS_CERT_FILE="$work/cert.pem" TLS_KEY_FILE="$work/key.pem" GRPC_HEALTH=1 \
  TRANSPORT_MEMORY_LIMIT=$((256 << 20)) "$@" "$service" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
for _ in $(seq 100); do
  "$invoke" --server "127.0.0.1:$port" --tls --ca-file "$work/cert.pem" --server-name localhost \
    --noop >/dev/null 2>&1 && break
  sleep 0.05
done

rss_mib() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$service_pid/status"; }
hwm_mib() { awk '/^VmHWM/ {print int($2 / 1024)}' "/proc/$service_pid/status"; }
url="https://127.0.0.1:$port"
grpc_headers=(-H 'content-type: application/grpc' -H 'te: trailers')

run_request_frame sleep '{}' >"$work/sleep.grpc"
run_request_frame hello '{}' >"$work/hello.grpc"
grpc_frame "" >"$work/watch.grpc"

burst() {
  case "$1" in
    sleep) h2load -n 10000 -c 100 -m 100 -d "$work/sleep.grpc" "${grpc_headers[@]}" \
             "$url/brivel.lambda.v1.Lambda/RunLambda" >"$work/h2load.out" 2>&1 || true
           echo "   $(grep -E '^requests:' "$work/h2load.out")" ;;
    watch) timeout -s INT 10 h2load -n 5000 -c 50 -m 100 -d "$work/watch.grpc" "${grpc_headers[@]}" \
             "$url/grpc.health.v1.Health/Watch" >"$work/h2load.out" 2>&1 || true ;;
    stall) echo "   $(python3 bench/service/stall_tls.py "$port" 2000 10)" ;;
    flood) tls_probes "$work/probes" & local prober=$!
           echo "   $(python3 bench/service/stall_tls.py "$port" 16000 20 "${FLOOD_SOURCE:-127.0.0.2}")"
           touch "$work/probes.stop"; wait "$prober" || true
           awk '{ n++; if ($1 != 0) f++; if ($2 > m) m = $2 }
                END { printf "   fresh TLS Noop calls during it: %d, %d failed, slowest %d ms\n", n, f, m }' \
             "$work/probes"
           sort "$work/probes.errors" | uniq -c | sed 's/^/   failed call: /' ;;
  esac
}

# tls_probes OUT: a fresh TLS Noop call every 250 ms, each timed ("STATUS
# MS" a line, failures' messages in OUT.errors), until OUT.stop appears.
tls_probes() {
  local out="$1" t0 t1 rc
  : >"$out"; : >"$out.errors"; rm -f "$out.stop"
  for _ in $(seq 400); do
    [ -e "$out.stop" ] && break
    t0=$(date +%s%N)
    rc=0
    timeout 5 "$invoke" --server "127.0.0.1:$port" --tls --ca-file "$work/cert.pem" \
      --server-name localhost --noop >/dev/null 2>"$out.last" || { rc=$?; cat "$out.last" >>"$out.errors"; }
    t1=$(date +%s%N)
    echo "$rc $(( (t1 - t0) / 1000000 ))" >>"$out"
    sleep 0.25
  done
}

echo "allocator ${ALLOCATOR:-glibc}; RSS at start: $(rss_mib) MiB"
for kind in $kinds; do
  n=$rounds; [ "$kind" = flood ] && n=1
  for round in $(seq "$n"); do
    before=$(rss_mib)
    echo 5 >"/proc/$service_pid/clear_refs"  # VmHWM starts again from here
    burst "$kind"
    sleep 2; at2=$(rss_mib)
    sleep 8; at10=$(rss_mib)
    echo "$kind round $round: before $before, peak $(hwm_mib), +2 s $at2, +10 s $at10 MiB"
    if [ "$kind" = sleep ]; then
      ticks0=$(cpu_ticks "$service_pid")
      h2load -n 2000 -c 8 -m 16 -d "$work/hello.grpc" "${grpc_headers[@]}" \
        "$url/brivel.lambda.v1.Lambda/RunLambda" >"$work/h2load.out" 2>&1 || true
      ticks1=$(cpu_ticks "$service_pid")
      echo "   hello after it: $(grep -E '^time for request:' "$work/h2load.out" | tr -s ' ')," \
        "service CPU $(( (ticks1 - ticks0) * 1000000 / $(getconf CLK_TCK) / 2000 )) us per call"
    fi
  done
done
if kill -0 "$service_pid" 2>/dev/null; then echo "service alive"; else echo "the service died"; fi
