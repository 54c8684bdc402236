#!/usr/bin/env bash
# Brings up a local brivel_lambda_server_new with the example lambdas:
#   1. builds the service and its two tools (incremental; quick when current),
#   2. starts brivel-store-dev on var/store.db (created and loaded with
#      examples/*.lua on first run),
#   3. runs the service in the foreground against it.
# Ctrl-C stops both. Settings (environment): PORT (service, default 3002),
# STORE_PORT (default 3001), BUILD_DIR (default build), BRIVEL_DB (default
# var/store.db). Arguments are passed to the service (e.g. --debug).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build}"
service_port="${PORT:-3002}"
store_port="${STORE_PORT:-3001}"
db="${BRIVEL_DB:-var/store.db}"

store_dev="$build_dir/tools/dev_store/brivel-store-dev"
invoke="$build_dir/tools/invoke/brivel-invoke"
service="$build_dir/src/lambda_server/brivel_lambda_server_new"

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" \
  --target brivel-store-dev brivel-invoke brivel_lambda_server_new

mkdir -p "$(dirname "$db")"
if [ ! -f "$db" ]; then
  echo "run.sh: creating $db with the example lambdas"
  for script in examples/*.lua; do
    "$store_dev" put-lambda --db "$db" "$(basename "$script" .lua)" "$script"
  done
fi

store_log="$(dirname "$db")/store.log"
"$store_dev" serve --db "$db" --listen "127.0.0.1:$store_port" 2>"$store_log" &
store_pid=$!
service_pid=""
stop_all() {
  for pid in $service_pid $store_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait (at most 10 s) until the store reports that it listens.
for _ in $(seq 100); do
  grep -q "serving" "$store_log" 2>/dev/null && break
  if ! kill -0 "$store_pid" 2>/dev/null; then
    echo "run.sh: brivel-store-dev did not start:" >&2
    cat "$store_log" >&2
    exit 1
  fi
  sleep 0.1
done

server_flag=""
[ "$service_port" != 3002 ] && server_flag=" --server 127.0.0.1:$service_port"
cat <<MSG
run.sh: store on 127.0.0.1:$store_port (database $db, log $store_log)
run.sh: service on port $service_port; stop both with Ctrl-C. In another terminal:
  $invoke$server_flag hello --json '{"name":"Ada"}'
  $store_dev list-lambdas --db $db
MSG

# In the background only so that a signal to this script (Ctrl-C, or a
# plain kill) is handled at once; its log still goes to this terminal.
STORE_URL="http://127.0.0.1:$store_port" PORT="$service_port" "$service" "$@" &
service_pid=$!
wait "$service_pid"
