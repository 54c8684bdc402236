// Parse and execute a ~2 KB configuration template with 20 fields,
// conditionals and a few functions, from scratch on every iteration.
#include <benchmark/benchmark.h>

#include "file_generation/helmish.h"

namespace {

using brivel::gotmpl::Value;

// Times a template engine on one configuration text, both as a whole and in parts. The benchmarks
// share kTemplate; those that render also take their values from make_data, which runs before the
// timed loop so that building the values is not counted. Parsing is handed a function table and
// yields a template, and executing that template against the values yields the output.
// BM_GenerateConfig covers the whole path, BM_ParseConfig and BM_ExecuteConfig cover its halves,
// and BM_GenerateConfigFreshTable adds the building of the table.
const char* kTemplate = R"(# Generated configuration for {{ .service | quote }}
apiVersion: v1
kind: ServiceConfig
metadata:
  name: {{ .service }}
  namespace: {{ .namespace | default "default" }}
  labels:
    app: {{ .service | lower }}
    tier: {{ .tier | upper }}
    version: {{ .version | quote }}
settings:
  replicas: {{ .replicas }}
  image: "{{ .image.repository }}:{{ .image.tag }}"
  pullPolicy: {{ .image.pullPolicy | default "IfNotPresent" }}
  {{- if .debug }}
  logLevel: debug
  {{- else }}
  logLevel: {{ .logLevel | default "info" }}
  {{- end }}
  resources:
    limits:
      cpu: {{ .resources.cpu | quote }}
      memory: {{ .resources.memory | quote }}
  ports:
    - name: http
      containerPort: {{ .port }}
      protocol: TCP
    {{- if .metrics.enabled }}
    - name: metrics
      containerPort: {{ .metrics.port }}
      protocol: TCP
    {{- end }}
  env:
    - name: SERVICE_NAME
      value: {{ .service | quote }}
    - name: REGION
      value: {{ .region | quote }}
    - name: TIMEOUT_SECONDS
      value: {{ printf "%d" .timeout | quote }}
    - name: RATIO
      value: {{ .ratio | quote }}
    {{- if and .tls.enabled .tls.secret }}
    - name: TLS_SECRET
      value: {{ .tls.secret | quote }}
    {{- end }}
  probes:
    liveness: {{ .probes.liveness | default "/healthz" }}
    readiness: {{ .probes.readiness | default "/ready" }}
  {{- with .annotations }}
  annotations:
    owner: {{ .owner | quote }}
    team: {{ .team | trim | quote }}
  {{- end }}
  {{- if eq .tier "frontend" }}
  ingress:
    host: {{ printf "%s.%s.example.com" .service .region }}
    path: {{ .ingressPath | default "/" }}
  {{- else if eq .tier "backend" }}
  internal: true
  {{- end }}
  maxConnections: {{ .maxConnections }}
  features: {{ join "," (.features) }}
  checksum: {{ .service | base64encode | trunc 12 }}
# end of configuration: padding comment lines follow to bring this template
# to about two kilobytes, the size of a typical small service configuration,
# so that the figure reflects realistic text copying as well as actions.
# ------------------------------------------------------------------------
# ------------------------------------------------------------------------
)";

// The values decide which parts of the template run, so changing them changes the work measured.
// With debug false the else branch prints logLevel, with tier "frontend" the ingress branch is
// taken, and the enabled metrics and tls maps bring in their optional blocks.
Value make_data() {
  // image has no pullPolicy and probes has no readiness, so those two lines exercise the default
  // function and give IfNotPresent and /ready. The team value carries spaces for trim to remove.
  // The checksum line encodes the 8 bytes of "checkout" into 12 base64 characters, which is just
  // the length that trunc 12 keeps.
  return Value::map({
      {"service", Value::text("checkout")},
      {"namespace", Value::text("shop")},
      {"tier", Value::text("frontend")},
      {"version", Value::text("1.4.2")},
      {"replicas", Value::f64(3)},
      {"image", Value::map({{"repository", Value::text("registry.local/checkout")}, {"tag", Value::text("1.4.2")}})},
      {"debug", Value::boolean(false)},
      {"logLevel", Value::text("warn")},
      {"resources", Value::map({{"cpu", Value::text("500m")}, {"memory", Value::text("256Mi")}})},
      {"port", Value::f64(8080)},
      {"metrics", Value::map({{"enabled", Value::boolean(true)}, {"port", Value::f64(9090)}})},
      {"region", Value::text("eu-west")},
      {"timeout", Value::f64(30)},
      {"ratio", Value::f64(0.75)},
      {"tls", Value::map({{"enabled", Value::boolean(true)}, {"secret", Value::text("checkout-tls")}})},
      {"probes", Value::map({{"liveness", Value::text("/live")}})},
      {"annotations", Value::map({{"owner", Value::text("payments")}, {"team", Value::text("  core  ")}})},
      {"ingressPath", Value::text("/checkout")},
      {"maxConnections", Value::f64(1000)},
      {"features", Value::list({Value::text("a"), Value::text("b"), Value::text("c")})},
  });
}

void BM_GenerateConfig(benchmark::State& state) {
  Value data = make_data();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = brivel::helmish::generate(kTemplate, data);
    // SkipWithError marks the run as failed but does not end a range-based loop, so the break is
    // needed to stop iterating.
    if (!out.ok()) {
      state.SkipWithError(out.status().message.c_str());
      break;
    }
    // Read after the ok check, since a failed result holds no string to measure.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Counted after the loop, so walking the text for its length is not timed. The terminating null
  // is not included.
  state.counters["template_bytes"] = static_cast<double>(std::char_traits<char>::length(kTemplate));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateConfig);

// The two halves separately, to see where the time goes.
void BM_ParseConfig(benchmark::State& state) {
  // Parsing needs no values, so make_data is not called here.
  for (auto _ : state) {
    auto t = brivel::gotmpl::Template::parse(kTemplate, brivel::helmish::function_table());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseConfig);

void BM_ExecuteConfig(benchmark::State& state) {
  Value data = make_data();
  // Parsed once before the loop; the iterations then execute the same template, which leaves
  // parsing out of the figure.
  auto t = brivel::gotmpl::Template::parse(kTemplate, brivel::helmish::function_table());
  for (auto _ : state) {
    auto out = t->execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteConfig);

// The same with the function table built on every call, as a reference.
void BM_GenerateConfigFreshTable(benchmark::State& state) {
  Value data = make_data();
  for (auto _ : state) {
    // Declared inside the loop so that filling the table is timed, and before the template so that
    // it is destroyed after it.
    brivel::gotmpl::FunctionTable table;
    brivel::gotmpl::add_builtin_functions(table);
    brivel::gotmpl::add_sprig_functions(table);
    table.add("quote", brivel::helmish::quote);
    auto t = brivel::gotmpl::Template::parse(kTemplate, table);
    auto out = t->execute(data);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GenerateConfigFreshTable);

}  // namespace

// Supplies main, which runs the benchmarks registered above. It stands outside the unnamed
// namespace because main must be a global function.
BENCHMARK_MAIN();
