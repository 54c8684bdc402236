/*
 * Sends protobuf requests to the store as raw bytes and decodes the replies itself. A typed method
 * encodes its request, typed_call adds the decoding step to the callback, and call adds timing and
 * picks a unary or a streaming call object by the number of messages. That object lives on the
 * heap, owns the buffers gRPC works on, and deletes itself after passing on the result. The
 * blocking forms start the same asynchronous calls and wait on a Completion until the callback has
 * stored its result.
 */
#include "store/store_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <chrono>
#include <optional>

#include "brivel_proto/byte_buffer.h"
#include "brivel_proto/decode.h"
#include "metrics/metrics.h"
#include "scheduler/completion.h"
#include "util/grpc_status.h"

namespace brivel::store {

namespace {

// Each path serves twice: gRPC dials it, and timed derives the method for the metrics from it.
const std::string kNoopPath = "/brivel.store.v1.Store/Noop";
const std::string kFindLambdaPath = "/brivel.store.v1.Store/FindLambda";
const std::string kFindFileInfosPath = "/brivel.store.v1.Store/FindFileInfos";
const std::string kStreamUploadedFilePath = "/brivel.store.v1.Store/StreamUploadedFile";

using proto::to_byte_buffer;
using proto::to_string;

// One store call: writes the request messages, half-closes, reads the first
// response message and the final status. Deletes itself when done.
class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(std::vector<std::string> messages, std::function<void(Result<std::string>)> done)
      : done_(std::move(done)) {
    // The buffers are all built before the first write and the vector never grows afterwards, so
    // the pointers given to StartWrite stay valid.
    requests_.reserve(messages.size());
    for (auto& m : messages) requests_.push_back(to_byte_buffer(std::move(m)));
  }

  // PrepareBidiStreamingCall has to come first, as it binds this reactor to the stream. The write
  // and the read are queued before StartCall sends them off. Once the call is started, OnDone may
  // delete the object at any time, so nothing may touch it after StartCall.
  void start(grpc::GenericStub& stub, const std::string& path) {
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    write_next();
    StartRead(&response_);
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return;  // the stream broke; OnDone brings the status
    write_next();
  }

  // False means that the stream ended without a message; result turns that into an error if the
  // status is OK.
  void OnReadDone(bool ok) override { got_response_ = ok; }

  // gRPC's last reaction for the call, so no operation still uses the buffers when the object goes
  // away.
  void OnDone(const grpc::Status& status) override {
    done_(result(status));
    delete this;
  }

 private:
  // Only one write may be outstanding, so each OnWriteDone starts the next. With three messages, 0
  // and 1 go out by StartWrite and 2 by StartWriteLast, which also half-closes; the call after
  // that finds next_ at 3 and does nothing. With no messages, the stream is half-closed at once.
  void write_next() {
    if (next_ < requests_.size()) {
      bool last = next_ + 1 == requests_.size();
      if (last) {
        StartWriteLast(&requests_[next_++], grpc::WriteOptions());
      } else {
        StartWrite(&requests_[next_++]);
      }
    } else if (requests_.empty() && !closed_) {
      closed_ = true;
      StartWritesDone();
    }
  }

  // The call's own status comes first, since a failed call often has no message either. The size
  // is checked before the bytes are put into a string.
  Result<std::string> result(const grpc::Status& status) {
    if (!status.ok()) return from_grpc_status(status);
    if (!got_response_) return Status::Internal("Missing response message.");
    if (Status size = proto::check_message_size(response_.Length()); !size.ok()) return size;
    return to_string(response_);
  }

  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_ = 0;
  bool closed_ = false;
  grpc::ByteBuffer response_;
  bool got_response_ = false;
  std::function<void(Result<std::string>)> done_;
};

// A call with exactly one request message: on the wire a unary call and a
// client stream of one message are the same, and the unary form needs a
// single batch of operations.
class UnaryRawCall {
 public:
  static void start(grpc::GenericStub& stub, const std::string& path, std::string message,
                    std::function<void(Result<std::string>)> done,
                    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
    auto* call = new UnaryRawCall(std::move(message), std::move(done));
    // The context takes a deadline only before the call starts.
    if (deadline) call->context_.set_deadline(*deadline);
    // The callback owns the call object from here on. It may run and delete the object before this
    // function returns, so `call` must not be used below.
    stub.UnaryCall(&call->context_, path, grpc::StubOptions(), &call->request_, &call->response_,
                   [call](grpc::Status status) {
                     call->done_(call->result(status));
                     delete call;
                   });
  }

 private:
  // The message's bytes move into the request buffer without a copy.
  UnaryRawCall(std::string message, std::function<void(Result<std::string>)> done)
      : request_(to_byte_buffer(std::move(message))), done_(std::move(done)) {}

  Result<std::string> result(const grpc::Status& status) {
    if (!status.ok()) return from_grpc_status(status);
    // No message leaves the buffer untouched (invalid); an empty one is valid.
    if (!response_.Valid()) return Status::Internal("Missing response message.");
    if (Status size = proto::check_message_size(response_.Length()); !size.ok()) return size;
    return to_string(response_);
  }

  // gRPC holds pointers to the context and both buffers until the callback runs, which is why they
  // live in the heap object.
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::function<void(Result<std::string>)> done_;
};

// Wraps `done` so that the call's time reaches the store histogram; the
// clock is read only when metrics are recorded.
std::function<void(Result<std::string>)> timed(const std::string& path,
                                               std::function<void(Result<std::string>)> done) {
  // Checked once per call, at its start. The time is recorded before `done` runs, so decoding the
  // reply is not counted.
  if (!metrics::enabled()) return done;
  return [method = metrics::store_method_from_path(path), started = std::chrono::steady_clock::now(),
          done = std::move(done)](Result<std::string> result) {
    metrics::observe_store_call(method, std::chrono::steady_clock::now() - started);
    done(std::move(result));
  };
}

template <typename Msg>
std::string encode(const Msg& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

}  // namespace

// The stub is built from the member, as the parameter has been moved from; this relies on channel_
// being declared before stub_.
StoreClient::StoreClient(StoreChannel channel)
    : channel_(std::move(channel)), stub_(std::make_shared<grpc::GenericStub>(channel_)) {}

void StoreClient::call(const std::string& path, std::vector<std::string> messages,
                       std::function<void(Result<std::string>)> done) {
  done = timed(path, std::move(done));
  // Zero messages or several take the streaming form below.
  if (messages.size() == 1) {
    UnaryRawCall::start(*stub_, path, std::move(messages[0]), std::move(done));
    return;
  }
  auto* raw = new RawCall(std::move(messages), std::move(done));
  raw->start(*stub_, path);
}

template <typename Resp>
void StoreClient::typed_call(const std::string& path, std::vector<std::string> messages,
                             Callback<Resp> done) {
  // Runs when the raw call ends. `done` is called once on every path: with the call's status, the
  // decoding error or the decoded message.
  call(path, std::move(messages), [done = std::move(done)](Result<std::string> bytes) {
    if (!bytes.ok()) return done(std::move(bytes).status());
    Resp response;
    if (Status s = proto::decode_message(*bytes, &response); !s.ok()) return done(std::move(s));
    done(std::move(response));
  });
}

void StoreClient::noop(const pb::NoopRequest& request, Callback<pb::NoopResponse> done) {
  typed_call<pb::NoopResponse>(kNoopPath, {encode(request)}, std::move(done));
}

void StoreClient::noop_until(std::chrono::system_clock::time_point deadline,
                             std::function<void(Status)> done) {
  // Goes around call, which takes no deadline, and so adds the timing itself. The reply is decoded
  // only to check it; the caller gets just the status.
  UnaryRawCall::start(*stub_, kNoopPath, encode(pb::NoopRequest()),
                      timed(kNoopPath, [done = std::move(done)](Result<std::string> bytes) {
                        pb::NoopResponse response;
                        if (!bytes.ok()) return done(std::move(bytes).status());
                        done(proto::decode_message(*bytes, &response));
                      }),
                      deadline);
}

void StoreClient::find_lambda(const pb::FindLambdaRequest& request,
                              Callback<pb::FindLambdaResponse> done) {
  typed_call<pb::FindLambdaResponse>(kFindLambdaPath, {encode(request)}, std::move(done));
}

void StoreClient::find_file_infos(const pb::FindFileInfosRequest& request,
                                  Callback<pb::FindFileInfosResponse> done) {
  typed_call<pb::FindFileInfosResponse>(kFindFileInfosPath, {encode(request)}, std::move(done));
}

void StoreClient::stream_uploaded_file(std::vector<pb::StreamUploadedFileRequest> requests,
                                       Callback<pb::StreamUploadedFileResponse> done) {
  std::vector<std::string> messages;
  messages.reserve(requests.size());
  for (const auto& r : requests) messages.push_back(encode(r));
  // The encoded strings are all that is needed now, so the messages are released before the call
  // starts.
  requests.clear();
  typed_call<pb::StreamUploadedFileResponse>(kStreamUploadedFilePath, std::move(messages),
                                             std::move(done));
}

// The callback writes to this function's locals by reference. That holds because wait returns only
// after notify, and the result is stored before notify.
template <typename Resp, typename Starter>
Result<Resp> StoreClient::wait_for(Starter start) {
  std::optional<Result<Resp>> result;
  Completion answered;
  start([&](Result<Resp> r) {
    result.emplace(std::move(r));
    answered.notify();
  });
  answered.wait();
  return std::move(*result);
}

Result<pb::NoopResponse> StoreClient::noop_blocking(const pb::NoopRequest& request) {
  return wait_for<pb::NoopResponse>([&](auto cb) { noop(request, std::move(cb)); });
}

Result<pb::FindFileInfosResponse> StoreClient::find_file_infos_blocking(
    const pb::FindFileInfosRequest& request) {
  // The request may be captured by reference: it is encoded before find_file_infos returns.
  return wait_for<pb::FindFileInfosResponse>(
      [&](auto cb) { find_file_infos(request, std::move(cb)); });
}

Result<pb::StreamUploadedFileResponse> StoreClient::stream_uploaded_file_blocking(
    std::vector<pb::StreamUploadedFileRequest> requests) {
  // Moving out of the captured vector is fine because wait_for runs the starter exactly once.
  return wait_for<pb::StreamUploadedFileResponse>(
      [&](auto cb) { stream_uploaded_file(std::move(requests), std::move(cb)); });
}

}  // namespace brivel::store
