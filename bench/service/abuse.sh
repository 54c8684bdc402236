#!/usr/bin/env bash
# Hostile clients against the service in a 2 GiB memory cgroup with
# TRANSPORT_MEMORY_LIMIT=256MiB (raw HTTP/2 frames from
# tests/support/h2_raw_client.py, plain TCP for the admin port), while
# another client times hello and Noop calls and /healthz. For each attack it
# prints whether the service lived, its peak RSS over its baseline, the
# slowest hello, Noop and /healthz during it, and the CPU the service used
# in each of the two seconds after it. Needs root (it makes the cgroup;
# without one it says so and reads peak RSS from /proc only).
#   bench/service/abuse.sh [BUILD_DIR] [ATTACK...] [-- VAR=VALUE...]
# Attacks: reset (400,000 streams reset at once, 20 s, 8 connections that
# reconnect when closed), hold (2,000 streams held on one connection),
# headers (1,675 streams with 1 MiB of headers each), admin (1,000 stalled
# admin clients); all by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
shift $(( $# < 1 ? $# : 1 ))
attacks=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do attacks+=("$1"); shift; done
[ $# -gt 0 ] && shift
[ ${#attacks[@]} -gt 0 ] || attacks=(reset hold headers admin)
harness_binaries "$build_dir"
harness_workdir
client=(/usr/bin/python3 tests/support/h2_raw_client.py)

# The cgroup: v2 where the unified hierarchy is mounted, else v1's memory.
cg=""
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cg="/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/brivel-abuse-$$"
  mkdir "$cg" 2>/dev/null && echo $((2 << 30)) >"$cg/memory.max" || cg=""
elif [ -d /sys/fs/cgroup/memory ]; then
  cg="/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)/brivel-abuse-$$"
  mkdir "$cg" 2>/dev/null && echo $((2 << 30)) >"$cg/memory.limit_in_bytes" || cg=""
fi
[ -n "$cg" ] || echo "no memory cgroup: peak RSS from /proc only"
trap 'harness_cleanup; [ -n "$cg" ] && rmdir "$cg" 2>/dev/null || true' EXIT
wrapper="$work/in-cgroup.sh"
if [ -n "$cg" ]; then
  printf '#!/bin/sh\necho $$ >"%s/cgroup.procs"\nexec "%s" "$@"\n' "$cg" "$(realpath "$service")" >"$wrapper"
else
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$(realpath "$service")" >"$wrapper"
fi
chmod +x "$wrapper"

echo 'return { handler = function() return { ok = true } end }' >"$work/hello.lua"
"$store_dev" put-lambda --db "$work/db" hello "$work/hello.lua" 2>/dev/null
harness_start_store "$store_dev" "$work/db"

ms_now() { echo $(( $(date +%s%N) / 1000000 )); }

# probe_loop OUT: hello, Noop and /healthz, each timed alone, every 200 ms,
# until the file "$work/stop" appears (at most 60 s).
probe_loop() {
  local out="$1" t0 t1 ok
  : >"$out"
  : >"$out.errors"
  for _ in $(seq 300); do
    [ -e "$work/stop" ] && break
    t0=$(ms_now)
    timeout 5 "$invoke" --server "127.0.0.1:$port" hello >/dev/null 2>"$out.last" && ok=1 ||
      { ok=0; cat "$out.last" >>"$out.errors"; }
    t1=$(ms_now)
    echo "hello $ok $((t1 - t0))" >>"$out"
    t0=$(ms_now)
    timeout 5 "$invoke" --server "127.0.0.1:$port" --noop >/dev/null 2>"$out.last" && ok=1 ||
      { ok=0; cat "$out.last" >>"$out.errors"; }
    t1=$(ms_now)
    echo "noop $ok $((t1 - t0))" >>"$out"
    t0=$(ms_now)
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$admin_port/healthz" && ok=1 || ok=0
    t1=$(ms_now)
    echo "healthz $ok $((t1 - t0))" >>"$out"
    sleep 0.2
  done
}

summarize_probes() {
  awk '{ n[$1]++; if ($2 != 1) f[$1]++; if ($3 > m[$1]) m[$1] = $3 }
       END { for (k in n) printf "  %s: %d, %d failed, slowest %d ms\n", k, n[k], f[k], m[k] }' "$1" | sort
  sort "$1.errors" | uniq -c | sed 's/^/  failed call: /'
}

# attack NAME COMMAND...: a fresh service, the probes, the attack, then the
# figures.
attack() {
  local name="$1"; shift
  admin_port=$(( 20000 + RANDOM % 20000 ))
  harness_start_service "$wrapper" "$invoke" TRANSPORT_MEMORY_LIMIT=$((256 << 20)) \
    ADMIN_PORT="$admin_port" "${extra[@]}"
  local base_rss ticks_end ticks_after ticks_later
  sleep 0.5
  base_rss=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")
  rm -f "$work/stop"
  probe_loop "$work/probes" &
  local prober=$!
  echo "== $name"
  "$@" || true
  ticks_end=$(cpu_ticks "$service_pid" 2>/dev/null || echo 0)
  sleep 1
  ticks_after=$(cpu_ticks "$service_pid" 2>/dev/null || echo 0)
  sleep 1
  ticks_later=$(cpu_ticks "$service_pid" 2>/dev/null || echo 0)
  touch "$work/stop"
  wait "$prober" || true
  summarize_probes "$work/probes"
  if kill -0 "$service_pid" 2>/dev/null; then
    local hwm
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$service_pid/status")
    echo "  service alive; RSS baseline $((base_rss >> 10)) MiB, peak $((hwm >> 10)) MiB (+$(((hwm - base_rss) >> 10)) MiB)"
    echo "  CPU in the first and the second second after the attack: $((ticks_after - ticks_end)), then $((ticks_later - ticks_after)) ticks of $(getconf CLK_TCK)"
    echo "  calls in progress after: $(curl -s "http://127.0.0.1:$admin_port/metrics" | grep '^brivel_grpc_calls_in_progress{method="RunLambda"}' | cut -d' ' -f2)"
  else
    echo "  the service died"
  fi
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}

held_streams() {
  # Held 5 s; the most RunLambda calls in progress seen meanwhile.
  timeout 30 "${client[@]}" --port "$port" --no-ack hold-streams --hold 5 "$@" >"$work/held.json" &
  local holder=$! most=0 now
  for _ in $(seq 20); do
    sleep 0.25
    now=$(curl -s "http://127.0.0.1:$admin_port/metrics" |
          sed -n 's/^brivel_grpc_calls_in_progress{method="RunLambda"} //p')
    [ "${now:-0}" -gt "$most" ] && most=$now
  done
  wait "$holder" || true
  echo "  client: $(head -c 400 "$work/held.json")"
  echo "  most RunLambda calls in progress: $most"
}

reset_flood() {
  # Streams are cut off on closed connections, so a reconnecting client
  # keeps the pressure on; each connection also carries a request message.
  echo "  client: $(timeout 60 "${client[@]}" --port "$port" reset-flood --connections 8 \
    --streams 400000 --rate 20000 --seconds 20 --reconnect 100000 --with-message)"
}

stalled_admin_clients() {
  # 1,000 connections that send part of a request and wait 12 s.
  /usr/bin/python3 - "$admin_port" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
socks = []
for _ in range(1000):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.send(b"GET /hea")
        socks.append(s)
    except OSError:
        pass
print("  stalled clients connected: %d" % len(socks))
time.sleep(12)
for s in socks:
    s.close()
EOF
}

extra=("$@")
for a in "${attacks[@]}"; do
  case "$a" in
    reset) attack "reset flood: 400,000 streams, 20 s, 8 connections" reset_flood ;;
    hold) attack "2,000 streams held on one connection" held_streams --streams 2000 ;;
    headers) attack "1,675 streams with 1 MiB of headers each" held_streams --streams 1675 \
               --header-bytes $((1 << 20)) ;;
    admin) attack "1,000 stalled admin clients" stalled_admin_clients ;;
    *) echo "unknown attack $a" >&2; exit 2 ;;
  esac
done
