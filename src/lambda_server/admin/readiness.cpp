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

Readiness::Readiness(store::StoreChannel channel, std::chrono::milliseconds interval)
    : client_(std::move(channel)), interval_(interval) {}

ReadinessAnswer Readiness::check() {
  if (draining()) return {false, "draining: the service is shutting down"};
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (checked_ && now - checked_at_ < interval_) return last_;
  checked_ = true;
  checked_at_ = now;
  last_ = ask_store();
  return last_;
}

ReadinessAnswer Readiness::ask_store() {
  // Shared with the callback: it may outlive this wait when the call
  // finishes just as the future is dropped.
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> result = answer->get_future();
  client_.noop_until(std::chrono::system_clock::now() + interval_,
                     [answer](Status status) { answer->set_value(std::move(status)); });
  Status status = result.get();
  if (status.ok()) return {true, "ready"};
  return {false, one_line("store Noop failed: " + std::string(status_code_upper_name(status.code)) +
                          ": " + status.message)};
}

}  // namespace brivel::admin
