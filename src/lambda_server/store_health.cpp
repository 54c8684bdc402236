/*
 * Copies the readiness answer into gRPC's health service, once during construction, then about
 * every second on its own thread until destruction.
 */
#include "lambda_server/store_health.h"

#include <chrono>

namespace brivel {

StoreHealth::StoreHealth(grpc::HealthCheckServiceInterface& service, admin::Readiness& readiness)
    : service_(service), readiness_(readiness) {
  service_.SetServingStatus(readiness_.check().ready);
  thread_ = std::thread([this] { run(); });
}

StoreHealth::~StoreHealth() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StoreHealth::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    // A stop requested while the check runs unlocked is not lost: wait_for tests the flag before
    // it sleeps.
    lock.unlock();
    // After a drain's Shutdown the service ignores this and stays NOT_SERVING.
    service_.SetServingStatus(readiness_.check().ready);
    lock.lock();
  }
}

}  // namespace brivel
