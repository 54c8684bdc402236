#include "lambda_server/v1/service.h"

#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>

#include "brivel_proto/byte_buffer.h"
#include "brivel_proto/decode.h"
#include "logging/logging.h"
#include "lambda_server/v1/noop.h"
#include "lambda_server/v1/run_lambda.h"
#include "metrics/metrics.h"
#include "util/grpc_status.h"

namespace brivel {

namespace {

using lambda::v1::NoopRequest;
using lambda::v1::RunLambdaRequest;
using lambda::v1::RunLambdaResponse;

// How long before the caller's deadline we answer "Timeout expired", so that
// our status reaches the caller before its own deadline timer (or the
// library's DEADLINE_EXCEEDED) fires: a tenth of the time left, within
// 2..50 ms.
std::chrono::milliseconds deadline_margin(std::chrono::system_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::system_clock::now());
  return std::clamp(left / 10, std::chrono::milliseconds(2), std::chrono::milliseconds(50));
}

class LambdaCallReactor;

// What outlives the reactor: the finished flag that decides which of the
// handler, the deadline timer and a cancellation answers the call. Only the
// party that flips the flag may touch the reactor, and the reactor cannot
// be deleted before it has answered.
// Call labels go into every JSON log line of the call: bounded, printable.
constexpr std::size_t kLabelLimit = 128;

bool is_request_id(std::string_view id) {
  if (id.empty() || id.size() > kLabelLimit) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// 128 random bits as 32 hex digits.
std::string new_request_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

struct CallShared {
  std::atomic<bool> finished{false};
  LambdaCallReactor* reactor = nullptr;
  // The status code sent; written only by the party that claimed the call,
  // read when the reactor is done.
  int answered_code = 0;

  bool claim() { return !finished.exchange(true, std::memory_order_acq_rel); }
};

class LambdaCallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  LambdaCallReactor(grpc::GenericCallbackServerContext* context,
                    std::shared_ptr<const LambdaGrpcServerV1> implementation,
                    LambdaServer::CallTally* tally)
      : context_(context), implementation_(std::move(implementation)), tally_(tally),
        shared_(std::make_shared<CallShared>()) {
    shared_->reactor = this;
    const std::string& method = context->method();
    if (method == kNoopPath) {
      kind_ = Kind::kNoop;
    } else if (method == kRunLambdaPath) {
      kind_ = Kind::kRunLambda;
    }
    count_start();
    if (kind_ == Kind::kUnknown) {
      // Unknown method: no message, no body, the request left unread.
      finish_if_first(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish_if_first(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (Status size = proto::check_message_size(request_.Length()); !size.ok()) {
      finish_if_first(to_grpc_status(size));
      return;
    }
    std::string bytes = proto::to_string(request_);
    request_.Clear();
    if (kind_ == Kind::kNoop) {
      serve_noop(bytes);
    } else {
      serve_run_lambda(bytes);
    }
  }

  void OnCancel() override {
    // The caller went away or its deadline passed; the library has answered
    // already, but the reactor must still be finished.
    finish_if_first(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
  }

  void OnDone() override {
    count_finish();
    if (tally_->draining.load(std::memory_order_relaxed)) {
      bool cut_off = shared_->answered_code == static_cast<int>(grpc::StatusCode::CANCELLED);
      (cut_off ? tally_->cancelled : tally_->finished).fetch_add(1, std::memory_order_relaxed);
    }
    delete this;
  }

 private:
  enum class Kind { kNoop, kRunLambda, kUnknown };

  metrics::Method metrics_method() const {
    switch (kind_) {
      case Kind::kNoop: return metrics::Method::kNoop;
      case Kind::kRunLambda: return metrics::Method::kRunLambda;
      default: return metrics::Method::kUnknown;
    }
  }

  void count_start() {
    if (!metrics::enabled()) return;
    started_ = std::chrono::steady_clock::now();
    metrics::call_started(metrics_method());
  }

  void count_finish() {
    if (!metrics::enabled()) return;
    metrics::call_finished(metrics_method(), shared_->answered_code,
                           std::chrono::steady_clock::now() - started_, lambda_id_);
  }

  void serve_noop(const std::string& bytes) {
    NoopRequest request;
    if (Status s = proto::decode_message(bytes, &request); !s.ok()) {
      finish_if_first(to_grpc_status(s));
      return;
    }
    respond_if_first(shared_, noop::handle(request).SerializeAsString());
  }

  void serve_run_lambda(const std::string& bytes) {
    RunLambdaRequest request;
    if (Status s = proto::decode_message(bytes, &request); !s.ok()) {
      finish_if_first(to_grpc_status(s));
      return;
    }
    if (metrics::labels_lambda_ids()) lambda_id_ = request.lambda_id();
    arm_deadline();
    run_lambda::Caller caller;
    caller.deadline = context_->deadline();
    caller.answered = std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->finished);
    if (logging::labels_calls()) caller.labels = call_labels(request.lambda_id());
    run_lambda::handle(*implementation_, std::move(request), std::move(caller),
                       [shared = shared_](Result<RunLambdaResponse> result) {
                         if (!result.ok()) {
                           finish_if_first(shared, to_grpc_status(result.status()));
                         } else {
                           respond_if_first(shared, result->SerializeAsString());
                         }
                       });
  }

  // The caller's x-request-id when it is a plausible id, else a new one.
  std::shared_ptr<const logging::CallLabels> call_labels(const std::string& lambda_id) const {
    auto labels = std::make_shared<logging::CallLabels>();
    labels->lambda_id = lambda_id.substr(0, kLabelLimit);
    const auto& metadata = context_->client_metadata();
    auto given = metadata.find("x-request-id");
    if (given != metadata.end() && is_request_id(std::string_view(given->second.data(), given->second.size()))) {
      labels->request_id.assign(given->second.data(), given->second.size());
    } else {
      labels->request_id = new_request_id();
    }
    return labels;
  }

  void arm_deadline() {
    auto deadline = context_->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) return;
    deadline_timer_ = std::make_unique<grpc::Alarm>();
    deadline_timer_->Set(deadline - deadline_margin(deadline), [shared = shared_](bool fired) {
      if (fired) finish_if_first(shared, grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
    });
  }

  void finish_if_first(const grpc::Status& status) { finish_if_first(shared_, status); }

  static void finish_if_first(const std::shared_ptr<CallShared>& shared, const grpc::Status& status) {
    if (!shared->claim()) return;
    shared->answered_code = static_cast<int>(status.error_code());
    shared->reactor->Finish(status);
  }

  static void respond_if_first(const std::shared_ptr<CallShared>& shared, std::string bytes) {
    if (!shared->claim()) return;
    LambdaCallReactor* self = shared->reactor;
    self->response_ = proto::to_byte_buffer(std::move(bytes));
    self->StartWriteAndFinish(&self->response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<const LambdaGrpcServerV1> implementation_;
  LambdaServer::CallTally* tally_;
  std::shared_ptr<CallShared> shared_;
  Kind kind_ = Kind::kUnknown;
  std::chrono::steady_clock::time_point started_;
  std::string lambda_id_;  // only when metrics label calls by lambda id
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::unique_ptr<grpc::Alarm> deadline_timer_;  // only for calls with a deadline
};

}  // namespace

LambdaServer::LambdaServer(LambdaGrpcServerV1 implementation)
    : implementation_(std::make_shared<const LambdaGrpcServerV1>(std::move(implementation))) {}

grpc::ServerGenericBidiReactor* LambdaServer::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new LambdaCallReactor(context, implementation_, &tally_);
}

}  // namespace brivel
