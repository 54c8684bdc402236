#!/usr/bin/env bash
# Validates deploy/haproxy/haproxy.cfg exactly as shipped, the way an
# operator would before using it (haproxy -c), so that a change that only
# works with the replicas' names resolvable, or with a newer HAProxy, shows.
# Run by .ci/run; takes well under a second.
set -euo pipefail
cd "$(dirname "$0")"
command -v haproxy >/dev/null || { echo "haproxy is missing: bash scripts/install-deps.sh" >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! haproxy -c -f haproxy.cfg >"$log" 2>&1; then
  cat "$log" >&2
  echo "deploy/haproxy/haproxy.cfg: invalid" >&2
  exit 1
fi
echo "deploy/haproxy/haproxy.cfg: valid ($(haproxy -v | sed -n '1s/^HAProxy version \([^ ]*\).*/HAProxy \1/p'))"
