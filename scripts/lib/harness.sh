# Sourced by the load scripts and the package check: a scratch folder whose
# processes end with the script, the dev store and the service on loopback,
# and gRPC request frames for h2load.

# harness_binaries BUILD_DIR: sets store_dev, service and invoke, all built.
harness_binaries() {
  store_dev="$1/tools/dev_store/brivel-store-dev"
  service="$1/src/lambda_server/brivel_lambda_server_new"
  invoke="$1/tools/invoke/brivel-invoke"
  local bin
  for bin in "$store_dev" "$service" "$invoke"; do
    [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
  done
}

# harness_workdir [SIGNAL]: sets work, a scratch folder removed at exit, and
# pids, the processes that are sent SIGNAL (TERM by default) at exit.
harness_workdir() {
  harness_kill_signal="${1:-TERM}"
  work="$(mktemp -d)"
  pids=()
  trap harness_cleanup EXIT
}
harness_cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "-$harness_kill_signal" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# harness_start_store STORE_DEV DB: serves DB on a free loopback port; sets
# store_address (host:port) and store_pid.
harness_start_store() {
  "$1" serve --db "$2" --listen 127.0.0.1:0 2>"$work/store.log" &
  store_pid=$!
  pids+=($store_pid)
  for _ in $(seq 100); do grep -q serving "$work/store.log" && break; sleep 0.05; done
  store_address="$(sed -n 's/.* on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/store.log")"
}

# harness_start_service SERVICE INVOKE [VAR=VALUE...]: the service against
# the store on a random port, with the settings given; waits until it answers
# Noop. Sets port and service_pid.
harness_start_service() {
  local binary="$1" client="$2"; shift 2
  port=$(( 20000 + RANDOM % 20000 ))
  env STORE_URL="http://$store_address" PORT="$port" "$@" "$binary" 2>"$work/service.log" &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 100); do
    "$client" --server "127.0.0.1:$port" --noop >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the service did not start:" >&2; cat "$work/service.log" >&2; exit 1
}

# grpc_frame HEX: the length-prefixed gRPC message of the bytes in HEX.
grpc_frame() {
  local bytes i
  bytes="$(printf '00%08x%s' $(( ${#1} / 2 )) "$1")"
  for ((i = 0; i < ${#bytes}; i += 2)); do printf "\\x${bytes:i:2}"; done
}
# run_request_frame ID JSON: RunLambdaRequest { lambda_id: ID, event_json: JSON }.
run_request_frame() {
  local id="$1" json="$2"
  grpc_frame "0a$(printf '%02x' ${#id})$(text_hex "$id")12$(printf '%02x' ${#json})$(text_hex "$json")"
}
text_hex() { local i; for ((i = 0; i < ${#1}; i++)); do printf '%02x' "'${1:i:1}"; done; }

# cpu_ticks PID: CPU time (user + system) the process has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
