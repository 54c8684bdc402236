#!/usr/bin/env bash
# Six RunLambda requests announcing 1 GiB messages at once, against the
# service in a 2 GiB memory cgroup, while another client makes hello and
# Noop calls. Prints how those calls went, whether the service lived, and
# its peak RSS. Needs root (it makes the cgroup) and 1 GiB of disk in /tmp.
#   bench/service/transport_flood.sh [BUILD_DIR] [VAR=VALUE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
shift $(( $# < 1 ? $# : 1 ))
harness_binaries "$build_dir"
harness_workdir

# The cgroup: v2 where the unified hierarchy is mounted, else v1's memory.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cg="/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/brivel-flood-$$"
  mkdir "$cg"; echo $((2 << 30)) >"$cg/memory.max"
  peak_file="$cg/memory.peak"
else
  cg="/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)/brivel-flood-$$"
  mkdir "$cg"; echo $((2 << 30)) >"$cg/memory.limit_in_bytes"
  peak_file="$cg/memory.max_usage_in_bytes"
fi
trap 'harness_cleanup; rmdir "$cg" 2>/dev/null || true' EXIT
wrapper="$work/in-cgroup.sh"
printf '#!/bin/sh\necho $$ >"%s/cgroup.procs"\nexec "%s" "$@"\n' "$cg" "$(realpath "$service")" >"$wrapper"
chmod +x "$wrapper"

# A gRPC frame announcing 1 GiB, followed by that many zero bytes.
huge="$work/huge.grpc"
printf '\x00\x40\x00\x00\x00' >"$huge"
truncate -s $(( (1 << 30) + 5 )) "$huge"

echo 'return { handler = function() return { ok = true } end }' >"$work/hello.lua"
"$store_dev" put-lambda --db "$work/db" hello "$work/hello.lua" 2>/dev/null
harness_start_store "$store_dev" "$work/db"
harness_start_service "$wrapper" "$invoke" "$@"

timeout 120 h2load -n 6 -c 6 -m 1 -d "$huge" -H 'content-type: application/grpc' -H 'te: trailers' \
  "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda" >"$work/h2load.out" 2>&1 &
flood=$!
ok=0; failed=0
for _ in $(seq 40); do
  if "$invoke" --server "127.0.0.1:$port" hello >/dev/null 2>&1 &&
     "$invoke" --server "127.0.0.1:$port" --noop >/dev/null 2>&1; then
    ok=$((ok + 1)); else failed=$((failed + 1)); fi
  sleep 0.1
done
wait "$flood" || true
echo "the six 1 GiB requests: $(grep -E '^requests:' "$work/h2load.out")"
echo "hello and Noop meanwhile: $ok pairs answered, $failed failed"
if kill -0 "$service_pid" 2>/dev/null; then
  echo "service alive, $(grep VmHWM "/proc/$service_pid/status" | tr -s ' \t' ' ')"
else
  echo "the service died"
fi
echo "cgroup peak: $(( $(cat "$peak_file") >> 20 )) MiB"
