#!/usr/bin/env bash
# Lambdas that wait hold no core. Against the SQLite dev store:
#  1. 256 concurrent calls (8 connections x 32 streams) of a lambda that sleeps 1 s;
#  2. 256 concurrent calls of a lambda that fetches a URL from a local HTTP
#     server answering after 1 s;
# each while a second client makes hello calls at 50 per second. Prints,
# for each, the time from the first answer to the last, the hello p50/p99
# latency meanwhile, and the service CPU per call against a hello call, for a
# first burst (which makes the fibers and states) and for the next one.
# Then the floor under a fetch: the CPU that the same fetches cost libcurl in
# a bare program (bench/service/bare_http_fetches.cpp).
#   bench/service/parked_waits.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
harness_binaries "${1:-build}"
bare_fetches="${1:-build}/bench/service/bare_http_fetches"
[ -x "$bare_fetches" ] || { echo "build $bare_fetches first" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3 for the slow HTTP server" >&2; exit 1; }
harness_workdir

# The slow server: every request is answered "ok" one second after it
# arrives, however many wait at once. (It runs on asyncio: a server that
# starts a thread per connection accepts them one at a time, and spread its
# 256 answers over 150 ms, so the service answered each call alone.)
cat >"$work/slow_http.py" <<'PY'
import asyncio
async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(1)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 2\r\n\r\nok")
            await writer.drain()
            if b"connection: close" in head.lower():
                break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print("listening on", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
PY
python3 "$work/slow_http.py" >"$work/http.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/http.out" && break; sleep 0.05; done
http_port="$(sed -n 's/^listening on //p' "$work/http.out")"

cat >"$work/hello.lua" <<'LUA'
return { handler = function(event, context) return { greeting = "hello " .. tostring(event.name) } end }
LUA
cat >"$work/sleep1.lua" <<'LUA'
local socket = require("socket")
return { handler = function() socket.sleep(1) return { slept = 1 } end }
LUA
cat >"$work/fetch.lua" <<LUA
local http = require("socket.http")
return { handler = function()
  local body, code = http.request("http://127.0.0.1:$http_port/")
  return { body = body, code = code }
end }
LUA

db="$work/store.db"
for name in hello sleep1 fetch; do "$store_dev" put-lambda --db "$db" "$name" "$work/$name.lua" 2>/dev/null; done
harness_start_store "$store_dev" "$db"
harness_start_service "$service" "$invoke"

json='{"name":"bench"}'
for id in hello sleep1 fetch; do
  run_request_frame "$id" "$json" >"$work/$id.grpc"
  "$invoke" --server "127.0.0.1:$port" "$id" --json "$json" >/dev/null
done

h2() { # calls connections streams body log [extra...]
  local n="$1" c="$2" m="$3" body="$4" log="$5"; shift 5
  h2load -n "$n" -c "$c" -m "$m" -d "$body" --log-file="$log" "$@" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda" >"$log.out"
  grep -q "^status codes: $n 2xx" "$log.out" || { echo "not every call succeeded:" >&2; cat "$log.out" >&2; exit 1; }
}
# Percentile of the third column (microseconds) of an h2load log, in ms.
percentile() { awk '{print $3}' "$1" | sort -n | awk -v p="$2" '{v[NR]=$1} END { i = int(NR * p / 100); if (i < 1) i = 1; printf "%.1f", v[i] / 1000 }'; }
# From the first answer to the last: start + duration, spread, in ms.
spread() { awk '{ end = $1 + $3; if (NR == 1 || end < lo) lo = end; if (end > hi) hi = end } END { printf "%.0f", (hi - lo) / 1000 }' "$1"; }

t0=$(cpu_ticks "$service_pid")
h2 2000 8 16 "$work/hello.grpc" "$work/hello-alone.log"
hello_ticks=$(( $(cpu_ticks "$service_pid") - t0 ))

# CPU per call is measured on bursts without the hello client, whose lone
# calls at 50/s cost more each than calls that arrive together.
per_call() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.0f", t / n * 1e6 / 100 }'; }
hello_us=$(per_call "$hello_ticks" 2000)
for kind in sleep1 fetch; do
  # The first burst also makes the fibers and prepared Lua states that 256
  # waiting calls hold; a running service keeps them for later bursts.
  t0=$(cpu_ticks "$service_pid")
  h2 256 8 32 "$work/$kind.grpc" "$work/$kind-first.log"
  first_us=$(per_call $(( $(cpu_ticks "$service_pid") - t0 )) 256)
  if [ -n "${PROFILE:-}" ]; then perf record -F 4000 --call-graph dwarf,16384 -o "$PROFILE.$kind" -p "$service_pid" 2>/dev/null & perf_pid=$!; sleep 0.5; fi
  t0=$(cpu_ticks "$service_pid")
  h2 1024 8 32 "$work/$kind.grpc" "$work/$kind-warm.log"
  warm_us=$(per_call $(( $(cpu_ticks "$service_pid") - t0 )) 1024)
  if [ -n "${PROFILE:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi

  h2 150 1 1 "$work/hello.grpc" "$work/hello-during-$kind.log" --rps=50 &
  hello_client=$!
  sleep 0.3
  h2 256 8 32 "$work/$kind.grpc" "$work/$kind.log"
  wait "$hello_client"
  echo "== 256 concurrent $kind calls"
  echo "  first to last answer: $(spread "$work/$kind.log") ms; slowest call $(percentile "$work/$kind.log" 100) ms"
  echo "  hello meanwhile (150 calls at 50/s): p50 $(percentile "$work/hello-during-$kind.log" 50) ms, p99 $(percentile "$work/hello-during-$kind.log" 99) ms"
  awk -v w="$warm_us" -v f="$first_us" -v h="$hello_us" 'BEGIN {
    printf "  service CPU per call: %d us against %d us for a hello call (ratio %.2f); first burst, which makes the fibers and states: %d us (ratio %.2f)\n", w, h, w / h, f, f / h }'
done

# What the same fetches cost libcurl alone, with nothing around them.
bare_us=$("$bare_fetches" "http://127.0.0.1:$http_port/" 1024 256)
awk -v b="$bare_us" -v h="$hello_us" 'BEGIN {
  printf "== 1024 bare libcurl fetches, 256 at a time: %d us of CPU each (ratio %.2f to a hello call)\n", b, b / h }'
