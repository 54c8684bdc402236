#!/usr/bin/env bash
# Load test of brivel-store-dev over loopback with h2load: FindLambda and
# FindFileInfos (the service's duplicate-check query) calls per second.
#   bench/store/store_load.sh [BUILD_DIR] [REQUESTS]
# Prints h2load's summary for each call. h2load checks HTTP status only, so
# each request is first sent once with curl (when installed) and its
# grpc-status checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${1:-build}"
requests="${2:-200000}"
store_dev="$build_dir/tools/dev_store/brivel-store-dev"
[ -x "$store_dev" ] || { echo "build $store_dev first" >&2; exit 1; }

work="$(mktemp -d)"
store_pid=""
cleanup() {
  [ -n "$store_pid" ] && kill "$store_pid" 2>/dev/null && wait "$store_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

db="$work/store.db"
"$store_dev" put-lambda --db "$db" hello examples/hello.lua 2>/dev/null
"$store_dev" serve --db "$db" --listen 127.0.0.1:0 2>"$work/store.log" &
store_pid=$!
for _ in $(seq 100); do grep -q serving "$work/store.log" && break; sleep 0.05; done
address="$(sed -n 's/.* on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/store.log")"

# A gRPC message frame: flag byte 0, 4-byte big-endian length, message.
bytes() { # hex text -> those bytes (bash printf only; no xxd needed)
  local hex="$1" i
  for ((i = 0; i < ${#hex}; i += 2)); do printf "\\x${hex:i:2}"; done
}
frame() { # hex of the protobuf message
  local hex="$1"
  bytes "$(printf '00%08x%s' $(( ${#hex} / 2 )) "$hex")"
}
hex() { # text -> hex
  local text="$1" i
  for ((i = 0; i < ${#text}; i++)); do printf '%02x' "'${text:i:1}"; done
}

# FindLambdaRequest { id: "hello" }
frame "0a05$(hex hello)" >"$work/find_lambda.grpc"
# FindFileInfosRequest { filter { filename: "a.txt", hash: md5(""), length: 0 } }
filter="0a05$(hex a.txt)1210d41d8cd98f00b204e9800998ecf8427e2000"
frame "0a$(printf '%02x' $(( ${#filter} / 2 )))$filter" >"$work/find_file_infos.grpc"

run() { # method request-file
  local method="$1" body="$2" url="http://$address/brivel.store.v1.Store/$1"
  if command -v curl >/dev/null; then
    local status
    status="$(curl -s --http2-prior-knowledge -o /dev/null -D - --data-binary "@$body" \
            -H 'content-type: application/grpc' -H 'te: trailers' "$url" | tr -d '\r' |
              sed -n 's/^grpc-status: //p')"
    if [ "$status" != 0 ]; then echo "$method answers grpc-status '$status'" >&2; exit 1; fi
  else
    echo "(curl not installed: grpc-status of $method not checked)"
  fi
  echo "== $method ($requests calls, 8 connections x 16 streams)"
  h2load -n "$requests" -c 8 -m 16 -d "$body" \
    -H 'content-type: application/grpc' -H 'te: trailers' "$url" |
    grep -E '^(finished in|requests:|status codes:|time for request:)'
}

run FindLambda "$work/find_lambda.grpc"
run FindFileInfos "$work/find_file_infos.grpc"
