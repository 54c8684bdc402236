#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# running the service and its tools need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  # cpack -G DEB reads the binaries' types with it
  file
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev grpc-proto
  libluajit-5.1-dev lua-inspect lua-socket
  wabt
  libcurl4-openssl-dev libssl-dev
  # the TLS tests make their certificates with the openssl command
  openssl
  libcli11-dev libfmt-dev
  libsqlite3-dev sqlite3
  # the code cache's hash, compiled in from the header
  libxxhash-dev
  libmicrohttpd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nghttp2-client
  # brivel-run's tests parse its JUnit XML, run the commands of docs/authoring.md
  # and read its coverage report with genhtml; the hostile-client tests and
  # bench/service/abuse.sh send raw HTTP/2 frames (python3-h2's hpack)
  python3 lcov python3-h2 python3-hpack
  # bench/fleet: three replicas behind the balancer in deploy/haproxy/
  haproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
