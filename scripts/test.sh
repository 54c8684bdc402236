#!/usr/bin/env bash
# Builds the project and runs every test. With --sanitize, builds a second
# tree with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests
# there too.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-2}"
build_and_test() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

if [ "${1:-}" = "--sanitize" ]; then
  build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIVEL_SANITIZE=ON -DBRIVEL_BENCH=OFF
else
  build_and_test build -DCMAKE_BUILD_TYPE=Release
fi
