#pragma once
// The Lambda service: LambdaGrpcServerV1 (the handlers' shared state) and
// LambdaServer, the raw-bytes adapter that owns dispatch by path, message
// decoding, the 4 MiB request limit, deadlines and every status text.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lambda_server/v1/connection_guard.h"
#include "lambda_server/worker_pool.h"
#include "lua/code_cache.h"
#include "runtime/runtime.h"
#include "store/store_client.h"

namespace brivel {

inline constexpr const char* kLambdaServicePrefix = "/brivel.lambda.v1.Lambda/";
inline constexpr const char* kNoopPath = "/brivel.lambda.v1.Lambda/Noop";
inline constexpr const char* kRunLambdaPath = "/brivel.lambda.v1.Lambda/RunLambda";

// What one run may use: the runtime's limits.
using RunLimits = runtime::RunLimits;

struct LambdaGrpcServerV1 {
  store::StoreChannel store_channel;
  RunLimits limits;
  // The threads that run lambdas (the service's runtime, not state of its
  // own: shared by every call and never changed).
  WorkerPool* workers = nullptr;
  // Compiled scripts shared by every call; null when the cache is off.
  lua::CodeCache* code_cache = nullptr;
  // Parsed templates shared by every call; null when the cache is off.
  helmish::TemplateCache* template_cache = nullptr;
};

// Calls answered since a drain began: run to their end, or cut off
// (CANCELLED) when the grace period ran out or the caller gave up.
struct DrainCounts {
  std::uint64_t finished = 0;
  std::uint64_t cancelled = 0;
};

// What one client may ask of the adapter: the per-connection bounds, and
// the largest request metadata (headers) a call may carry, counted as the
// transport counts it (name, value and 32 bytes per entry).
struct ClientLimits {
  ConnectionBounds connection;
  std::size_t max_metadata_bytes = 16384;
};

class LambdaServer final : public grpc::CallbackGenericService {
 public:
  explicit LambdaServer(LambdaGrpcServerV1 implementation, ClientLimits limits = {});

  // The port the server listens on, once bound: the guard closes only
  // connections accepted there.
  void set_listen_port(uint16_t port) { guard_.set_listen_port(port); }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  void start_draining() { tally_.draining.store(true, std::memory_order_relaxed); }
  DrainCounts drain_counts() const {
    return {tally_.finished.load(std::memory_order_relaxed),
            tally_.cancelled.load(std::memory_order_relaxed)};
  }

  struct CallTally {
    std::atomic<bool> draining{false};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> cancelled{0};
  };

 private:
  std::shared_ptr<const LambdaGrpcServerV1> implementation_;
  CallTally tally_;
  std::size_t max_metadata_bytes_;
  ConnectionGuard guard_;
};

}  // namespace brivel
