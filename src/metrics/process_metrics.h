#pragma once
// The standard process metrics every Prometheus client library exports
// (CPU time, memory, file descriptors, start time), read from /proc at
// scrape time, and the build's version as brivel_build_info.
#include <vector>

#include "metrics/metrics.h"

namespace brivel::metrics {

void add_process_samples(std::vector<Sample>& samples);

}  // namespace brivel::metrics
