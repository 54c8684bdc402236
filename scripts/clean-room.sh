#!/usr/bin/env bash
# Tries the install steps as a new operator would, on a Debian 12 that has
# never seen the project: makes a fresh root with mmdebstrap, clones the
# current commit into it, and there runs the README's two commands (the
# service, which must answer `brivel-invoke hello`, then the tests) and the
# package check. A package that only a used machine happens to have shows up
# here as a failed step.
#
#   sudo nice bash scripts/clean-room.sh
#
# Needs root (mmdebstrap, chroot, mounts) and the Debian archive. Uncommitted
# changes are not in the clone: commit first. Takes long (a full build and
# the tests on this machine's cores), so it is not part of .ci/run. Prints
# each step's result and time, goes on after a failed step, and exits
# non-zero if any failed. Everything it
# makes (the root, its mounts and processes) is gone when it exits.
# Settings (environment): JOBS (build jobs, default 2), CLEAN_ROOM_DIR (where
# the root is made, default /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

[ "$(id -u)" -eq 0 ] || { echo "clean-room: run as root (mmdebstrap, chroot and mounts need it)" >&2; exit 1; }
if ! command -v mmdebstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "clean-room: uncommitted changes are not tested (the clone has $(git rev-parse --short HEAD) only)" >&2
fi

started=$(date +%s)
root="$(mktemp -d "${CLEAN_ROOM_DIR:-/var/tmp}/brivel-clean-room.XXXXXX")"
cleanup() {
  local status=$?
  # Interrupted: unshare's death kills the namespace's first process, and
  # the kernel then every process in the namespace (a TERM would only be
  # passed on, and the steps' shell would go on with its next command).
  if [ -n "${steps_pid:-}" ] && kill -0 "$steps_pid" 2>/dev/null; then
    kill -KILL "$steps_pid" 2>/dev/null || true
    wait "$steps_pid" 2>/dev/null || true
  fi
  # The mounts live in a mount namespace of their own, invisible here, and
  # end with it; this is a second guard, so that the removal below can
  # never reach into /dev, /proc or /sys.
  local m
  for m in sys dev proc; do
    mountpoint -q "$root/$m" 2>/dev/null && umount -R "$root/$m" 2>/dev/null || true
  done
  rm -rf --one-file-system "$root"
  echo "== clean-room: $( [ $status -eq 0 ] && echo ok || echo "FAILED (exit $status)" ) after $(( $(date +%s) - started ))s"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step_start=$(date +%s)
mmdebstrap --variant=apt --quiet bookworm "$root"
echo "== clean-room: mmdebstrap --variant=apt bookworm: $(( $(date +%s) - step_start ))s"

git clone --quiet --no-hardlinks "$repo" "$root/src/brivel"
git -C "$root/src/brivel" checkout --quiet --detach "$(git rev-parse HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Every installed machine and container has these lines (the installer or
# the container runtime writes them); a bare mmdebstrap root has no
# /etc/hosts, and "localhost" would then go to DNS.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# The steps inside the root, as root there (install-deps.sh then needs no
# sudo). The ports are random so as not to meet a service already running
# on this machine's defaults.
cat >"$root/clean-room-steps.sh" <<'STEPS'
set -euo pipefail
cd /src/brivel
export JOBS HOME=/root
# A failed step is reported and the next one still runs (a run takes long;
# it should show every problem at once); the exit status says whether any
# failed.
failed=()
step() {
  local name="$1" t0=$(date +%s) status=0; shift
  echo "== clean-room: $name"
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "== clean-room: $name: ok, $(( $(date +%s) - t0 ))s"
  else
    echo "== clean-room: $name: FAILED (exit $status), $(( $(date +%s) - t0 ))s"
    failed+=("$name")
  fi
}

# 1. The quick start: bash scripts/install-deps.sh; bash scripts/run.sh
step "install-deps.sh" bash scripts/install-deps.sh
store_port=$(( 20000 + RANDOM % 10000 )); port=$(( 30000 + RANDOM % 10000 ))
# run.sh in the background until its service answers hello, then stopped
# by its PID (its trap stops the store and the service).
run_service() {
  PORT=$port STORE_PORT=$store_port bash scripts/run.sh >/tmp/run.log 2>&1 &
  local run_pid=$! answer="" status=0
  while kill -0 "$run_pid" 2>/dev/null; do
    if [ -x build/tools/invoke/brivel-invoke ] &&
       answer="$(build/tools/invoke/brivel-invoke --server "127.0.0.1:$port" hello --json '{"name":"Ada"}' 2>/dev/null)"; then
      break
    fi
    sleep 2
  done
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" || status=$?
  if [ "$answer" != '{"message":"Hello, Ada!"}' ]; then
    echo "clean-room: run.sh never answered hello (run.sh exit $status); its output:" >&2
    tail -50 /tmp/run.log >&2
    return 1
  fi
  echo "clean-room: run.sh answered $answer; stopped, it exited $status"
}
step "run.sh (PORT=$port STORE_PORT=$store_port) answers hello" run_service

# 2. The tests: bash scripts/install-deps.sh && bash scripts/test.sh
step "install-deps.sh && test.sh" bash -c 'bash scripts/install-deps.sh && bash scripts/test.sh'

# 3. The package, built and checked.
step "check-package.sh" bash deploy/debian/check-package.sh build

[ ${#failed[@]} -eq 0 ] || { echo "== clean-room: failed steps: ${failed[*]}"; exit 1; }
STEPS

# A mount and PID namespace of its own: the mounts, and any process the
# steps leave behind, end with it. In the background, so that a signal to
# this script is handled at once (cleanup ends the namespace).
JOBS="${JOBS:-2}" unshare --mount --pid --fork --kill-child --propagation private bash -c '
  set -euo pipefail
  root="$1"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -o remount,bind,ro "$root/sys"
  trap "umount -R \"$root/sys\" \"$root/dev\" \"$root/proc\" 2>/dev/null || true" EXIT
  chroot "$root" /bin/bash /clean-room-steps.sh
' clean-room "$root" &
steps_pid=$!
wait "$steps_pid"
