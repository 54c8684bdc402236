#!/usr/bin/env bash
# Lambdas of a realistic size, beside hello, in one run against the SQLite
# dev store: a 2,000-line lambda (400 small functions, then hello's handler)
# and a chart lambda that renders four templates against a few hundred
# values and writes the four files. Prints calls per second and the
# service's CPU per call for each kind (median over the rounds, with the
# min and max), and the ratios to hello.
#   [ROUNDS=4] [BREAKDOWN=1] [KINDS="hello chart"] bench/service/real_lambdas.sh [BUILD_DIR] [REQUESTS] [VAR=VALUE...]
# REQUESTS calls of each kind (default 20,000), split over ROUNDS rounds in
# which the kinds take turns; VAR=VALUE settings go to the service (for
# example CODE_CACHE_LIMIT=0 or TEMPLATE_CACHE_LIMIT=0 to see the calls
# without a cache).
#
# BREAKDOWN=1 runs, instead of long, variants of the chart handler that stop
# at each step, so that the differences show where a chart call goes:
#   values   builds the values table and returns
#   fail     values, then four template calls over an empty table whose
#            template fails at once (what a failing call costs: the error
#            raised through Lua and caught)
#   convert  fail, with the values in place of the empty table (the table
#            converted four times, nothing rendered or stored)
#   render   convert with the four real templates, each failing only after
#            its last line (rendered in full, nothing stored)
#   writes   hello's work plus four generateFileFromContents of fixed texts
#            (found by the store's duplicate check after the first call, as
#            the chart's files are)
# KINDS picks the kinds to run (any of hello long chart values convert
# fail render writes), for example to profile one of them alone.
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

local templates = { { deployment, "deployment" }, { service, "service" },
                    { configmap, "configmap" }, { ingress, "ingress" } }
-- Fails after rendering everything before it, before the store is asked.
local fail_here = "{{ .no_such_key.field }}"

local steps = {
  values = function(event)
    values(event.name)
    return { step = "values" }
  end,
  fail = function(event, context)
    values(event.name)
    for _ = 1, #templates do
      assert(not pcall(context.generateFileFromHelmTemplate, context, fail_here, {}, "x"))
    end
    return { step = "fail" }
  end,
  convert = function(event, context)
    local v = values(event.name)
    for _ = 1, #templates do
      assert(not pcall(context.generateFileFromHelmTemplate, context, fail_here, v, "x"))
    end
    return { step = "convert" }
  end,
  render = function(event, context)
    local v = values(event.name)
    for _, t in ipairs(templates) do
      assert(not pcall(context.generateFileFromHelmTemplate, context, t[1] .. fail_here, v, "x"))
    end
    return { step = "render" }
  end,
  writes = function(event, context)
    local sizes = {}
    for _, t in ipairs(templates) do
      sizes[t[2]] = context:generateFileFromContents(event.name .. "-" .. t[2] .. ".txt", t[1]).size
    end
    return sizes
  end,
}

return { handler = function(event, context)
  if event.step then return steps[event.step](event, context) end
  local v = values(event.name or "app")
  local sizes = {}
  for _, t in ipairs(templates) do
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

# Each kind: the lambda it calls and the event it sends.
declare -A lambda_of event_of
if [ -n "${KINDS:-}" ]; then
  read -ra kinds <<<"$KINDS"
elif [ "${BREAKDOWN:-0}" = 1 ]; then
  kinds=(hello values fail convert render writes chart)
else
  kinds=(hello long chart)
fi
for kind in "${kinds[@]}"; do
  case "$kind" in
    hello | long | chart) lambda_of[$kind]=$kind event_of[$kind]='{"name":"bench"}' ;;
    *) lambda_of[$kind]=chart event_of[$kind]="{\"name\":\"bench\",\"step\":\"$kind\"}" ;;
  esac
  run_request_frame "${lambda_of[$kind]}" "${event_of[$kind]}" >"$work/$kind.grpc"
  "$invoke" --server "127.0.0.1:$port" "${lambda_of[$kind]}" --json "${event_of[$kind]}" >/dev/null
done
echo "lines: hello 1, long $(wc -l <"$work/long.lua"), chart $(wc -l <"$work/chart.lua")"

hz="$(getconf CLK_TCK)"
declare -A seconds per_call_us
measure() { # kind calls
  local kind="$1" calls="$2" out r service0 service1 us
  service0=$(cpu_ticks "$service_pid")
  out="$(h2load -n "$calls" -c 8 -m 16 -d "$work/$kind.grpc" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/brivel.lambda.v1.Lambda/RunLambda")"
  service1=$(cpu_ticks "$service_pid")
  r="$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  if ! grep -q "^status codes: $calls 2xx" <<<"$out"; then
    echo "$kind: not every call succeeded:" >&2
    grep -E '^(requests:|status codes:)' <<<"$out" >&2
    exit 1
  fi
  us=$(awk -v s=$((service1 - service0)) -v n="$calls" -v hz="$hz" 'BEGIN { print s * 1e6 / hz / n }')
  printf '  %-8s %9.0f calls/s, service CPU per call %7.1f us\n' "$kind" "$r" "$us"
  seconds[$kind]=$(awk -v t="${seconds[$kind]:-0}" -v n="$calls" -v r="$r" 'BEGIN { print t + n / r }')
  per_call_us[$kind]="${per_call_us[$kind]:-} $us"
}

rounds="${ROUNDS:-4}"
per_round=$(( requests / rounds ))
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds ($per_round calls each, 8 connections x 16 streams)"
  for kind in "${kinds[@]}"; do measure "$kind" "$per_round"; done
done

# min, median and max of the numbers given
spread() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -g | awk '
  { v[NR] = $1 }
  END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'; }

total=$(( per_round * rounds ))
echo "== totals ($total calls of each kind; service CPU per call: median [min - max] over $rounds rounds)"
declare -A median
for kind in "${kinds[@]}"; do
  read -r lo mid hi <<<"$(spread ${per_call_us[$kind]})"
  median[$kind]=$mid
done
for kind in "${kinds[@]}"; do
  read -r lo mid hi <<<"$(spread ${per_call_us[$kind]})"
  awk -v kind="$kind" -v n="$total" -v t="${seconds[$kind]}" -v lo="$lo" -v mid="$mid" -v hi="$hi" \
      -v h="${median[hello]:-}" 'BEGIN {
    printf "%-8s %7.0f calls/s, service CPU per call %7.1f us [%6.1f - %6.1f]",
           kind, n / t, mid, lo, hi
    if (h != "") printf " (%.2fx hello)", mid / h  # KINDS may leave hello out
    printf "\n" }'
done
if [ "${BREAKDOWN:-0}" = 1 ] && [ -z "${KINDS:-}" ]; then
  echo "== where a chart call goes (differences of the medians, us per call)"
  step() { awk -v a="${median[$2]}" -v b="${median[$3]}" -v what="$1" \
             'BEGIN { printf "  %-40s %+8.1f\n", what, a - b }'; }
  step "building the values (values - hello)" values hello
  step "four failed calls (fail - values)" fail values
  step "four conversions (convert - fail)" convert fail
  step "four renderings (render - convert)" render convert
  step "four file writes (writes - hello)" writes hello
  # The chart writes its rendered files where render fails: what that swap
  # costs, beside the fixed-text writes above.
  step "rendered files written (chart - render)" chart render
fi
