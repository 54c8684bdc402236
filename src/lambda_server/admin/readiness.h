#pragma once
// Whether this replica should get calls: the store answers Noop and the
// process is not draining.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "store/store_client.h"

namespace brivel::admin {

struct ReadinessAnswer {
  bool ready = false;
  std::string reason;  // one line; "ready" when ready
};

class Readiness {
 public:
  // The store is asked at most once per `interval`; a Noop that takes longer
  // than `interval` counts as a failure. The answer turns not-ready once
  // the store has failed for `hold` without a success in between.
  explicit Readiness(store::StoreChannel channel,
                     std::chrono::milliseconds interval = std::chrono::seconds(1),
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0));

  // Callers within one interval share the last answer; concurrent callers
  // past it wait for the one check that runs.
  ReadinessAnswer check();
  void start_draining() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  ReadinessAnswer ask_store();
  // The store's answer, held as ready while its failure is younger than hold_.
  ReadinessAnswer held(ReadinessAnswer store, std::chrono::steady_clock::time_point now);

  store::StoreClient client_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds hold_;
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  std::atomic<bool> draining_{false};
  std::mutex mutex_;
  bool checked_ = false;
  std::chrono::steady_clock::time_point checked_at_;
  ReadinessAnswer last_;
};

}  // namespace brivel::admin
