#pragma once
// Start-up: the store channel, the listeners, and serving.
#include "lambda_server/settings.h"
#include "lambda_server/worker_pool.h"
#include "store/store_client.h"
#include "util/status.h"

namespace brivel::startup {

// The store the settings name, connected and answering its Noop.
Result<store::StoreChannel> connect_store(const settings::StoreSettings& store);

// Runs the start-up sequence and serves until the server stops. Returns the
// error that ended start-up, or OK when serving ended.
Status run(const settings::Settings& settings, WorkerPool& workers);

}  // namespace brivel::startup
