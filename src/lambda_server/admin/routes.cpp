/*
 * Builds the handler that maps a request path to a page by exact match, with 404 for the rest.
 * Readiness is held by reference and the sample source is moved into the handler.
 */
#include "lambda_server/admin/routes.h"

namespace brivel::admin {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";

HttpResponse readiness_page(Readiness& readiness) {
  ReadinessAnswer answer = readiness.check();
  return {answer.ready ? 200u : 503u, kText, answer.reason + "\n"};
}

HttpResponse metrics_page(const Readiness& readiness, const SampleSource& samples) {
  // An empty std::function would throw when called, so without a source the page carries just the
  // draining gauge.
  std::vector<metrics::Sample> sampled = samples ? samples() : std::vector<metrics::Sample>();
  // Read from the flag alone, so a scrape never triggers a store check.
  sampled.push_back({&metrics::family::kDraining, "", readiness.draining() ? 1.0 : 0.0});
  return {200, kPrometheusText, metrics::render(sampled)};
}

}  // namespace

HttpHandler routes(Readiness& readiness, SampleSource samples) {
  return [&readiness, samples = std::move(samples)](std::string_view path) -> HttpResponse {
    if (path == "/healthz") return {200, kText, "ok\n"};
    if (path == "/readyz") return readiness_page(readiness);
    if (path == "/metrics") return metrics_page(readiness, samples);
    return {404, kText, "not found\n"};
  };
}

}  // namespace brivel::admin
