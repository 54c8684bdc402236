#!/usr/bin/env bash
# Builds the container image (deploy/Dockerfile) with podman where the
# debian:12 bases cannot be pulled, then checks it:
#   1. makes a Debian 12 base with mmdebstrap from the Debian archive and
#      imports it into podman (skipped when its tag is already there),
#   2. builds the image on that base,
#   3. runs it: --version, `brivel-run test` on examples/, and the service
#      with the bundled dev store, asked for /healthz, /readyz and a call,
#      then stopped (it drains and exits 0).
# Run as root from anywhere. Settings (environment):
#   IMAGE          image tag (default brivel-lambda-server-new)
#   BASE           base tag (default localhost/brivel-debian:12)
#   DEBIAN_MIRROR  mirror URL for mmdebstrap (default: its own,
#                  deb.debian.org with bookworm-updates and -security)
#   PODMAN_OPTS    global podman options (default below)
#   PODMAN_LIMITS  --ulimit options for build and run (default below)
#   ADMIN_PORT_HOST  127.0.0.1 port for the admin listener (default 13003)
#   SKIP_SERVE=1   skip the service check (where podman has no network)
set -euo pipefail
cd "$(dirname "$0")/../.."

image="${IMAGE:-brivel-lambda-server-new}"
base="${BASE:-localhost/brivel-debian:12}"
admin_port="${ADMIN_PORT_HOST:-13003}"

# crun, podman's default runtime, refuses cgroups in hybrid mode (v1
# controllers beside a v2 hierarchy that has controllers, as on some VMs):
# "cgroups in hybrid mode not supported". runc accepts them.
default_opts=""
grep -qs . /sys/fs/cgroup/unified/cgroup.controllers && default_opts="--runtime runc"
read -ra podman_opts <<<"${PODMAN_OPTS-$default_opts}"
# podman asks for open-file and process limits above what a sandbox without
# CAP_SYS_RESOURCE may raise to ("setrlimit ...: operation not permitted"):
# ask for this shell's hard limits instead, and at most 32768 processes,
# the limit podman sets for itself before it starts the runtime.
nofile=$(ulimit -Hn); nproc=$(ulimit -Hu)
[[ $nofile == unlimited ]] && nofile=1048576
[[ $nproc == unlimited || $nproc -gt 32768 ]] && nproc=32768
read -ra limits <<<"${PODMAN_LIMITS-"--ulimit nofile=$nofile:$nofile --ulimit nproc=$nproc:$nproc"}"
pm() { podman "${podman_opts[@]}" "$@"; }

# Each step's start time and length, for the log.
step_name="" step_start=$SECONDS
step() {
  if [[ -n $step_name ]]; then echo "== $step_name: $((SECONDS - step_start)) s"; fi
  step_name=$* step_start=$SECONDS
  if [[ -n $step_name ]]; then echo "== $step_name ($(date +%T))"; fi
}

# 1. One base for both stages: minbase is what Debian's own images hold
# (Essential, required and apt; useradd, which the runtime stage calls, is in
# the required package passwd), and the path excludes are the slim image's,
# so that the runtime stays small. They stay in the base's dpkg settings,
# so the build stage's toolchain also comes without docs: nothing there
# reads them. The merged-usr hook lays out /usr as debootstrap does and
# installs usr-is-merged; without it apt picks usrmerge, which brings perl
# (50 MB).
step "base $base"
if podman image exists "$base"; then
  echo "present; podman rmi $base to make it anew"
else
  mmdebstrap --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-include=/usr/share/locale/locale.alias' \
    bookworm - ${DEBIAN_MIRROR:+"$DEBIAN_MIRROR"} \
    | podman import --change 'CMD ["bash"]' - "$base"
fi

# 2. --format docker keeps the HEALTHCHECK (OCI images have no field for it);
# --pull=never: the base is local, nothing is to be fetched.
step "build $image"
pm build "${limits[@]}" --pull=never --format docker \
  --build-arg BUILD_BASE="$base" --build-arg RUNTIME_BASE="$base" \
  -f deploy/Dockerfile -t "$image" .
podman image ls "$image"

# 3. Checks, each bounded in time.
step "check: --version, brivel-run test"
# --no-healthcheck: podman schedules the HEALTHCHECK with a systemd timer and
# logs an error on machines without systemd.
run() { timeout 120 podman "${podman_opts[@]}" run --rm --pull=never --no-healthcheck "${limits[@]}" "$@"; }
run "$image" --version
cases=$(cd examples && echo *.cases.json)
# shellcheck disable=SC2086  # one argument per case file
run -v "$PWD/examples:/w:ro" -w /w --entrypoint brivel-run "$image" test $cases

[[ ${SKIP_SERVE:-} == 1 ]] && { step ""; echo "service check skipped"; exit 0; }
step "check: the service with the dev store, admin on 127.0.0.1:$admin_port"
name="brivel-image-check-$$"
trap 'timeout 30 podman "${podman_opts[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true' EXIT
# The store listens inside the container only; the service starts once it
# serves (it exits when the store is unreachable at start-up).
# shellcheck disable=SC2016  # expanded by the container's bash
pm run -d --pull=never --name "$name" "${limits[@]}" -p "127.0.0.1:$admin_port:3003" \
  -v "$PWD/examples:/w:ro" -e STORE_URL=http://127.0.0.1:3001 \
  --entrypoint bash "$image" -c '
    brivel-store-dev put-lambda --db /tmp/store.db hello /w/hello.lua
    brivel-store-dev serve --db /tmp/store.db --listen 127.0.0.1:3001 2>/tmp/store.log &
    for _ in $(seq 100); do grep -q serving /tmp/store.log && break; sleep 0.1; done
    exec brivel_lambda_server_new'
deadline=$((SECONDS + 30))
until curl -fsS --max-time 2 "http://127.0.0.1:$admin_port/healthz" >/dev/null 2>&1; do
  if (( SECONDS >= deadline )); then
    echo "build-image: /healthz did not answer 200 within 30 s" >&2
    timeout 10 podman logs "$name" >&2 || true
    exit 1
  fi
  sleep 0.5
done
for path in healthz readyz; do
  echo "/$path: $(curl -sS --max-time 2 -w ' (HTTP %{http_code})' "http://127.0.0.1:$admin_port/$path" | tr -d '\n')"
done
timeout 30 podman "${podman_opts[@]}" exec "$name" brivel-invoke hello --json '{"name":"Ada"}'
# The image's own HEALTHCHECK, run by hand (without systemd podman has no
# timer for it and says so in the log above).
timeout 30 podman "${podman_opts[@]}" healthcheck run "$name"
echo "HEALTHCHECK: healthy"
# SIGTERM drains (SHUTDOWN_GRACE_SECONDS=8 in the image) and exits 0.
timeout 30 podman "${podman_opts[@]}" stop -t 15 "$name" >/dev/null
code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
echo "stopped, exit code $code"
[[ $code == 0 ]]
step ""
