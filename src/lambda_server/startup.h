#pragma once
// Start-up: the settings, the store channel, the listeners, and serving.
#include "lambda_server/worker_pool.h"
#include "util/status.h"

namespace brivel::startup {

// CPU_SLOTS: how many lambdas may run at once; 0 when unset (one per CPU
// the process may use). An error names a value that is not a count.
Result<std::size_t> read_cpu_slots();

// Runs the start-up sequence and serves until the server stops. Returns the
// error that ended start-up, or OK when serving ended.
Status run(WorkerPool& workers);

}  // namespace brivel::startup
