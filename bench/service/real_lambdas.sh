#!/usr/bin/env bash
# Lambdas of a realistic size, beside hello, in one run against the SQLite
# dev store: a 2,000-line lambda (400 small functions, then hello's handler)
# and a chart lambda that renders four templates against a few hundred
# values and writes the four files. Prints calls per second and the
# service's CPU per call for each, and the ratios to hello.
#   [ROUNDS=4] bench/service/real_lambdas.sh [BUILD_DIR] [REQUESTS] [VAR=VALUE...]
# REQUESTS calls of each kind (default 20,000), split over ROUNDS rounds in
# which the kinds take turns; VAR=VALUE settings go to the service (for
# example CODE_CACHE_LIMIT=0 to see the calls without the code cache).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/harness.sh
build_dir="${1:-build}"
requests="${2:-20000}"
shift $(( $# < 2 ? $# : 2 ))
harness_binaries "$build_dir"
harness_workdir

cat >"$work/hello.lua" <<'LUA'
return { handler = function(event, context) return { greeting = "hello " .. tostring(event.name) } end }
LUA

# 400 functions of five lines each, then the same handler as hello.
{
  echo "local M = {}"
  for i in $(seq 400); do
    echo "function M.step$i(x)"
    echo "  local y = x * $i + 1"
    echo "  if y > 1000 then y = y % 997 end"
    echo "  return y"
    echo "end"
  done
  echo 'M.handler = function(event, context) return { greeting = "hello " .. tostring(event.name) } end'
  echo "return M"
} >"$work/long.lua"

cat >"$work/chart.lua" <<'LUA'
local deployment = [[
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .name }}
  labels:
{{- range $k, $v := .labels }}
    {{ $k }}: {{ $v | quote }}
{{- end }}
spec:
  replicas: {{ .replicas | default 1 }}
  template:
    spec:
      containers:
{{- range .containers }}
        - name: {{ .name }}
          image: "{{ .image }}:{{ .tag | default "latest" }}"
          env:
{{- range $k, $v := .env }}
            - name: {{ $k | upper }}
              value: {{ $v | quote }}
{{- end }}
{{- end }}
]]
local service = [[
apiVersion: v1
kind: Service
metadata:
  name: {{ .name }}
spec:
  ports:
{{- range .ports }}
    - name: {{ .name }}
      port: {{ .port }}
      targetPort: {{ .target | default .port }}
{{- end }}
]]
local configmap = [[
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .name }}-config
data:
{{- range $k, $v := .settings }}
  {{ $k }}: {{ $v | quote }}
{{- end }}
]]
local ingress = [[
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata:
  name: {{ .name }}
spec:
  rules:
{{- range .hosts }}
    - host: {{ . | lower | trunc 63 }}
{{- end }}
]]

local function values(name)
  local v = { name = name, replicas = 3, labels = {}, containers = {}, ports = {}, settings = {}, hosts = {} }
  for i = 1, 20 do v.labels["label" .. i] = "value-" .. i end
  for c = 1, 4 do
    local env = {}
    for i = 1, 25 do env["var_" .. c .. "_" .. i] = "setting " .. i end
    v.containers[c] = { name = "c" .. c, image = "registry.local/app" .. c, tag = "1." .. c, env = env }
  end
  for i = 1, 10 do v.ports[i] = { name = "p" .. i, port = 8000 + i } end
  for i = 1, 100 do v.settings["key" .. i] = i * 3 end
  for i = 1, 10 do v.hosts[i] = "Host" .. i .. ".Example.COM" end
  return v
end

return { handler = function(event, context)
  local v = values(event.name or "app")
  local sizes = {}
  for _, t in ipairs({ { deployment, "deployment" }, { service, "service" },
                       { configmap, "configmap" }, { ingress, "ingress" } }) do
    local file = context:generateFileFromHelmTemplate(t[1], v, v.name .. "-" .. t[2] .. ".yaml")
    sizes[t[2]] = file.size
  end
  return sizes
end }
LUA

db="$work/store.db"
for name in hello long chart; do
  "$store_dev" put-lambda --db "$db" "$name" "$work/$name.lua" 2>/dev/null
done
harness_start_store "$store_dev" "$db"
harness_start_service "$service" "$invoke" "$@"

json='{"name":"bench"}'
for name in hello long chart; do
  run_request_frame "$name" "$json" >"$work/$name.grpc"
  "$invoke" --server "127.0.0.1:$port" "$name" --json "$json" >/dev/null
done
echo "lines: hello 1, long $(wc -l <"$work/long.lua"), chart $(wc -l <"$work/chart.lua")"

declare -A seconds service_ticks
measure() { # name calls
  local name="$1" calls="$2" out r service0 service1
  service0=$(cpu_ticks "$service_pid")
  out="$(h2load -n "$calls" -c 8 -m 16 -d "$work/$name.grpc" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda")"
  service1=$(cpu_ticks "$service_pid")
  r="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  if ! grep -q "^status codes: $calls 2xx" <<<"$out"; then
    echo "$name: not every call succeeded:" >&2
    grep -E '^(requests:|status codes:)' <<<"$out" >&2
    exit 1
  fi
  printf '  %-6s %9.0f calls/s\n' "$name" "$r"
  seconds[$name]=$(awk -v t="${seconds[$name]:-0}" -v n="$calls" -v r="$r" 'BEGIN { print t + n / r }')
  service_ticks[$name]=$(( ${service_ticks[$name]:-0} + service1 - service0 ))
}

rounds="${ROUNDS:-4}"
per_round=$(( requests / rounds ))
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds ($per_round calls each, 8 connections x 16 streams)"
  for name in hello long chart; do measure "$name" "$per_round"; done
done

total=$(( per_round * rounds ))
hz="$(getconf CLK_TCK)"
echo "== totals ($total calls of each kind)"
hello_us=$(awk -v s="${service_ticks[hello]}" -v n="$total" -v hz="$hz" 'BEGIN { print s * 1e6 / hz / n }')
for name in hello long chart; do
  awk -v name="$name" -v s="${service_ticks[$name]}" -v n="$total" -v hz="$hz" \
      -v t="${seconds[$name]}" -v h="$hello_us" 'BEGIN {
    us = s * 1e6 / hz / n
    printf "%-6s %7.0f calls/s, service CPU per call %7.1f us (%.2fx hello)\n", name, n / t, us, us / h }'
done
