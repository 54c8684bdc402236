// Cost of turning a chart's service instance (a few hundred values in
// nested tables) into template data, and of rendering a chart template over
// it with and without the parsed-template cache.
#include <benchmark/benchmark.h>

#include "file_generation/helmish.h"
#include "file_generation/template_cache.h"
#include "lua/call.h"
#include "lua/state.h"
#include "runtime/context.h"

namespace brivel {
namespace {

// The same values as the chart lambda of bench/service/real_lambdas.sh.
constexpr const char* kChartValues = R"(
  local v = { name = "bench", replicas = 3, labels = {}, containers = {}, ports = {}, settings = {}, hosts = {} }
  for i = 1, 20 do v.labels["label" .. i] = "value-" .. i end
  for c = 1, 4 do
    local env = {}
    for i = 1, 25 do env["var_" .. c .. "_" .. i] = "setting " .. i end
    v.containers[c] = { name = "c" .. c, image = "registry.local/app" .. c, tag = "1." .. c, env = env }
  end
  for i = 1, 10 do v.ports[i] = { name = "p" .. i, port = 8000 + i } end
  for i = 1, 100 do v.settings["key" .. i] = i * 3 end
  for i = 1, 10 do v.hosts[i] = "Host" .. i .. ".Example.COM" end
  return v)";

constexpr const char* kDeployment = R"(apiVersion: apps/v1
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
)";

// A state holding the chart's values on top of its stack.
struct ChartValues {
  lua::State state;
  bool ok = false;
  ChartValues() {
    ok = lua::load_text(state.get(), kChartValues, "values").ok() && lua::pcall(state.get(), 0, 1).ok();
  }
};

void BM_ConvertChartValues(benchmark::State& st) {
  ChartValues values;
  if (!values.ok) st.SkipWithError("the values script failed");
  for (auto _ : st) {
    Result<gotmpl::Value> data = runtime::to_context_value(values.state.get(), -1);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ConvertChartValues);

// st.range(0): the template cache's limit (0: parse on every rendering).
void BM_RenderDeployment(benchmark::State& st) {
  ChartValues values;
  Result<gotmpl::Value> data = runtime::to_context_value(values.state.get(), -1);
  if (!values.ok || !data.ok()) st.SkipWithError("the values did not convert");
  helmish::TemplateCache cache(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    Result<std::string> out = helmish::generate(kDeployment, *data, &cache);
    if (!out.ok()) st.SkipWithError("the rendering failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderDeployment)->Arg(0)->Arg(helmish::kDefaultTemplateCacheLimit);

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
