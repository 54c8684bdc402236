#pragma once
// Start-up: the settings, the store channel, the listeners, and serving.
#include <string>

#include "lambda_server/worker_pool.h"
#include "store/store_client.h"
#include "util/status.h"

namespace brivel::startup {

// CPU_SLOTS: how many lambdas may run at once; 0 when unset (one per CPU
// the process may use). An error names a value that is not a count.
Result<std::size_t> read_cpu_slots();

// The store at `store_url` (STORE_URL's syntax), connected and answering
// its Noop.
Result<store::StoreChannel> connect_store(const std::string& store_url);

// Runs the start-up sequence and serves until the server stops. Returns the
// error that ended start-up, or OK when serving ended.
Status run(WorkerPool& workers);

}  // namespace brivel::startup
