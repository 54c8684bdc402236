#include "lambda_server/v1/service.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string_view>

#include "brivel_proto/byte_buffer.h"
#include "brivel_proto/decode.h"
#include "logging/logging.h"
#include "lambda_server/v1/noop.h"
#include "lambda_server/v1/run_lambda.h"
#include "metrics/metrics.h"
#include "util/grpc_status.h"

// The library's record of the last message's flags, which is how a server
// learns that a message came with the compressed flag set although the call
// names no compression: the library then hands the bytes on as they are.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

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

// The transport's flag for a message sent compressed (the gRPC frame's
// Compressed-Flag), as it reports it.
constexpr uint32_t kMessageCompressedFlag = 0x80000000u;

// Calls whose deadline passes this soon are not counted as cancelled by the
// client: their caller's own deadline, not a reset, ends them.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

// Request metadata as the transport counts it against its limit (RFC 7541,
// 4.1): each entry's name, value and 32 bytes.
std::size_t metadata_bytes(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::size_t total = 0;
  for (const auto& [name, value] : metadata) total += name.size() + value.size() + 32;
  return total;
}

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
                    LambdaServer::CallTally* tally, ConnectionGuard* guard,
                    std::size_t max_metadata_bytes)
      : context_(context), implementation_(std::move(implementation)), tally_(tally),
        guard_(guard), shared_(std::make_shared<CallShared>()) {
    shared_->reactor = this;
    const std::string& method = context->method();
    if (method == kNoopPath) {
      kind_ = Kind::kNoop;
    } else if (method == kRunLambdaPath) {
      kind_ = Kind::kRunLambda;
    }
    count_start();
    if (std::optional<grpc::Status> refused = admit(max_metadata_bytes)) {
      finish_if_first(*refused);
      return;
    }
    if (kind_ == Kind::kUnknown) {
      // Unknown method: no message, no body, the request left unread.
      finish_if_first(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    if (context_->IsCancelled()) {
      // Reset before its reactor was made: nothing to read or answer.
      finish_if_first(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      stream_ended_early_ = true;
      finish_if_first(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (Status size = proto::check_message_size(request_.Length()); !size.ok()) {
      finish_if_first(to_grpc_status(size));
      return;
    }
    if (grpc_call_test_only_get_message_flags(context_->c_call()) & kMessageCompressedFlag) {
      // Only "identity" is accepted, so a compressed message cannot be read.
      finish_if_first(grpc::Status(grpc::StatusCode::INTERNAL,
                                   "the request message is marked compressed, but the call names "
                                   "no compression in grpc-encoding"));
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
    if (admitted_) guard_->finished(peer_, cancelled_by_client());
    count_finish();
    if (tally_->draining.load(std::memory_order_relaxed)) {
      bool cut_off = shared_->answered_code == static_cast<int>(grpc::StatusCode::CANCELLED);
      (cut_off ? tally_->cancelled : tally_->finished).fetch_add(1, std::memory_order_relaxed);
    }
    delete this;
  }

 private:
  enum class Kind { kNoop, kRunLambda, kUnknown };

  // The bounds one connection's client may not pass, checked before any
  // work: a refusal status, or nullopt for a call that may go on.
  std::optional<grpc::Status> admit(std::size_t max_metadata_bytes) {
    peer_ = context_->peer();
    switch (guard_->admit(peer_)) {
      case ConnectionGuard::Admission::kTooManyStreams:
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "too many calls in progress on this connection");
      case ConnectionGuard::Admission::kConnectionClosed:
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "this connection cancels calls faster than the service allows");
      case ConnectionGuard::Admission::kAdmitted:
        break;
    }
    admitted_ = true;
    std::size_t bytes = metadata_bytes(context_->client_metadata());
    if (bytes > max_metadata_bytes) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "request metadata too large: " + std::to_string(bytes) +
                              " bytes, the limit is " + std::to_string(max_metadata_bytes) +
                              " bytes");
    }
    return std::nullopt;
  }

  // Whether the client reset the call before its answer went out, or ended
  // its stream without a request (valid once the call is done), leaving out
  // calls that their deadline or a drain ended.
  bool cancelled_by_client() const {
    if (!(stream_ended_early_ || context_->IsCancelled())) return false;
    if (tally_->draining.load(std::memory_order_relaxed)) return false;
    auto deadline = context_->deadline();
    return deadline == std::chrono::system_clock::time_point::max() ||
           std::chrono::system_clock::now() + kDeadlineSlack < deadline;
  }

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

  // Called once, by whoever answers the call.
  void free_stream_slot() {
    if (admitted_) guard_->answered(peer_);
  }

  void finish_if_first(const grpc::Status& status) { finish_if_first(shared_, status); }

  static void finish_if_first(const std::shared_ptr<CallShared>& shared, const grpc::Status& status) {
    if (!shared->claim()) return;
    shared->reactor->free_stream_slot();
    shared->answered_code = static_cast<int>(status.error_code());
    shared->reactor->Finish(status);
  }

  static void respond_if_first(const std::shared_ptr<CallShared>& shared, std::string bytes) {
    if (!shared->claim()) return;
    LambdaCallReactor* self = shared->reactor;
    self->free_stream_slot();
    self->response_ = proto::to_byte_buffer(std::move(bytes));
    self->StartWriteAndFinish(&self->response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<const LambdaGrpcServerV1> implementation_;
  LambdaServer::CallTally* tally_;
  ConnectionGuard* guard_;
  std::string peer_;
  bool admitted_ = false;  // counted in the guard, to be given back
  bool stream_ended_early_ = false;  // the stream ended (or was reset) before its message
  std::shared_ptr<CallShared> shared_;
  Kind kind_ = Kind::kUnknown;
  std::chrono::steady_clock::time_point started_;
  std::string lambda_id_;  // only when metrics label calls by lambda id
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::unique_ptr<grpc::Alarm> deadline_timer_;  // only for calls with a deadline
};

}  // namespace

LambdaServer::LambdaServer(LambdaGrpcServerV1 implementation, ClientLimits limits)
    : implementation_(std::make_shared<const LambdaGrpcServerV1>(std::move(implementation))),
      max_metadata_bytes_(limits.max_metadata_bytes),
      guard_(limits.connection) {}

grpc::ServerGenericBidiReactor* LambdaServer::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  return new LambdaCallReactor(context, implementation_, &tally_, &guard_, max_metadata_bytes_);
}

}  // namespace brivel
