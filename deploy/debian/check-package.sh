#!/usr/bin/env bash
# Builds the Debian package from a Release build tree and checks it without
# installing it on this machine: apt can satisfy its dependencies, and the
# packaged binaries, unpacked into a temporary tree, start (--version) and
# serve a call against the packaged dev store and example.
#   deploy/debian/check-package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="$(realpath "${1:-build}")"

(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build_dir"/brivel-lambda-server-new_*.deb | head -1)"
echo "== package: $deb"
dpkg-deb --field "$deb" Package Version Depends

source scripts/lib/harness.sh
harness_workdir

# Dependencies resolvable from the configured Debian archive (a simulation:
# nothing is installed).
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2; exit 1; }

dpkg-deb -x "$deb" "$work/root"
for unit in brivel-lambda-server-new.service brivel-store-dev.service; do
  [ -f "$work/root/lib/systemd/system/$unit" ] || { echo "missing unit $unit" >&2; exit 1; }
done
grep -q '^Type=notify' "$work/root/lib/systemd/system/brivel-lambda-server-new.service"
bin="$work/root/usr/bin"
"$bin/brivel_lambda_server_new" --version
# The tools have no --version: their usage text shows they load and run
# (a missing library would exit 127).
for tool in brivel-store-dev brivel-invoke; do
  status=0; "$bin/$tool" --help >/dev/null 2>&1 || status=$?
  [ "$status" -le 2 ] || { echo "$tool does not start (exit $status)" >&2; exit 1; }
done

# A short run: the packaged store with the packaged example, the service
# with its admin port, one call through brivel-invoke.
db="$work/store.db"
"$bin/brivel-store-dev" put-lambda --db "$db" hello "$work/root/usr/share/doc/brivel-lambda-server-new/examples/hello.lua"
harness_start_store "$bin/brivel-store-dev" "$db"
harness_start_service "$bin/brivel_lambda_server_new" "$bin/brivel-invoke" ADMIN_PORT=0 SHUTDOWN_GRACE_SECONDS=5
answer="$("$bin/brivel-invoke" --server "127.0.0.1:$port" hello --json '{"name":"Ada"}')"
[ "$answer" = '{"message":"Hello, Ada!"}' ] || { echo "unexpected answer: $answer" >&2; cat "$work/service.log" >&2; exit 1; }
kill -TERM "$service_pid"
status=0; wait "$service_pid" || status=$?
[ "$status" -eq 0 ] || { echo "service exited $status after SIGTERM" >&2; cat "$work/service.log" >&2; exit 1; }
echo "package check: ok (installed binaries start and serve; drained exit 0)"
