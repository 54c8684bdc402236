#pragma once
// Start-up: connecting to the store, the listeners, and serving.
#include "lambda_server/settings.h"
#include "lambda_server/worker_pool.h"
#include "util/status.h"

namespace brivel::startup {

// Runs the start-up sequence and serves until the server stops. Returns the
// error that ended start-up, or OK when serving ended.
Status run(const settings::Settings& settings, WorkerPool& workers);

}  // namespace brivel::startup
