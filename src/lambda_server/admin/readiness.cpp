/*
 * Decides whether the process reports ready, from the draining flag and a cached Noop call to the
 * store. check() returns the cached answer or runs ask_store() and passes the result through
 * held(), which can mask a recent failure. The cache and the failure start time are touched under
 * mutex_; the draining flag is atomic and read without it.
 */
#include "lambda_server/admin/readiness.h"

#include <future>
#include <memory>

namespace brivel::admin {

namespace {

constexpr std::size_t kReasonLimit = 200;

// Store messages may span lines; a probe's reason must not.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (text.size() > kReasonLimit) text.resize(kReasonLimit);
  return text;
}

}  // namespace

Readiness::Readiness(store::StoreChannel channel, std::chrono::milliseconds interval,
                     std::chrono::milliseconds hold)
    : client_(std::move(channel)), interval_(interval), hold_(hold) {}

ReadinessAnswer Readiness::check() {
  // Tested before the lock, so a draining answer does not wait behind a store call in progress.
  if (draining()) return {false, "draining: the service is shutting down"};
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // checked_ keeps the default last_ from being served before the first check.
  if (checked_ && now - checked_at_ < interval_) return last_;
  checked_ = true;
  checked_at_ = now;
  last_ = held(ask_store(), now);
  return last_;
}

ReadinessAnswer Readiness::held(ReadinessAnswer store, std::chrono::steady_clock::time_point now) {
  if (store.ready) {
    failing_since_.reset();
    return store;
  }
  // Set only by the first failure of a streak, so later failures measure from there; with hold_ at
  // 0 even that first one is returned as not ready.
  if (!failing_since_) failing_since_ = now;
  auto failing = now - *failing_since_;
  if (failing >= hold_) return store;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(failing).count();
  return {true, one_line("ready (store failing for " + std::to_string(seconds) + "s: " +
                         store.reason + ")")};
}

ReadinessAnswer Readiness::ask_store() {
  // Shared with the callback: it may outlive this wait when the call
  // finishes just as the future is dropped.
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> result = answer->get_future();
  client_.noop_until(std::chrono::system_clock::now() + interval_,
                     [answer](Status status) { answer->set_value(std::move(status)); });
  // Blocks with mutex_ held by check(); the deadline given to the call is what bounds this wait.
  Status status = result.get();
  if (status.ok()) return {true, "ready"};
  return {false, one_line("store Noop failed: " + std::string(status_code_upper_name(status.code)) +
                          ": " + status.message)};
}

}  // namespace brivel::admin
