#pragma once
// The admin endpoints: /healthz, /readyz and /metrics.
#include <functional>
#include <vector>

#include "lambda_server/admin/http_listener.h"
#include "lambda_server/admin/readiness.h"
#include "metrics/metrics.h"

namespace brivel::admin {

// Values read at each scrape, besides the recorded families.
using SampleSource = std::function<std::vector<metrics::Sample>()>;

// `readiness` must outlive the handler.
HttpHandler routes(Readiness& readiness, SampleSource samples);

}  // namespace brivel::admin
