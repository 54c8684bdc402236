#pragma once
// The standard gRPC health service's status, following the store: SERVING
// while the store answers (as readiness sees it, hold-down included),
// NOT_SERVING while it does not. A drain shuts the health service down,
// which answers NOT_SERVING from then on.
#include <grpcpp/health_check_service_interface.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lambda_server/admin/readiness.h"

namespace brivel {

class StoreHealth {
 public:
  // Checks `readiness` once a second and sets `service`'s status; both must
  // outlive this object.
  StoreHealth(grpc::HealthCheckServiceInterface& service, admin::Readiness& readiness);
  ~StoreHealth();
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

 private:
  void run();

  grpc::HealthCheckServiceInterface& service_;
  admin::Readiness& readiness_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brivel
