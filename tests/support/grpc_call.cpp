/*
 * Makes one gRPC call with raw bytes and turns its callbacks into a blocking function. raw_call
 * creates a Call, which sends the requests one after another while a single read waits for the
 * response. When the call ends, status, message and trailers go through a promise to the waiting
 * thread, and the Call deletes itself.
 */
#include "grpc_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <future>

#include "grpc_anchor.h"

namespace brivel::testing {

namespace {

class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Call(const std::vector<std::string>& messages, const RawCallOptions& options) {
    // All buffers are built before the call starts: writes take pointers into requests_, so the
    // vector must not grow afterwards.
    for (const auto& m : messages) {
      grpc::Slice s(m);
      requests_.emplace_back(&s, 1);
    }
    if (options.timeout) context_.set_deadline(std::chrono::system_clock::now() + *options.timeout);
    for (const auto& [k, v] : options.metadata) context_.AddMetadata(k, v);
    if (options.gzip) context_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }

  std::future<RawReply> start(grpc::GenericStub& stub, const std::string& path) {
    // Take the future first: once started, the call may finish and delete
    // itself at any moment.
    std::future<RawReply> reply = promise_.get_future();
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    // The first write and the read are requested before StartCall; gRPC holds them until the call
    // starts.
    next();
    StartRead(&response_);
    StartCall();
    return reply;
  }

  void OnWriteDone(bool ok) override {
    if (ok) next();
  }
  // Only one read is made, so at most one response message is taken; got_ stays false if the call
  // ends without one.
  void OnReadDone(bool ok) override { got_ = ok; }
  // Runs once all operations have ended, so got_ and response_ no longer change, and the trailers
  // can be read.
  void OnDone(const grpc::Status& status) override {
    RawReply reply;
    reply.status = status;
    if (got_) {
      std::vector<grpc::Slice> slices;
      (void)response_.Dump(&slices);
      std::string bytes;
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      reply.message = bytes;
    }
    for (const auto& [k, v] : context_.GetServerTrailingMetadata()) {
      reply.trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    promise_.set_value(std::move(reply));
    delete this;
  }

 private:
  // gRPC allows one write at a time, so OnWriteDone asks for the next. With two requests, the
  // first goes by StartWrite and the second by StartWriteLast, which also ends the sending side; a
  // further call then does nothing. With no requests, StartWritesDone ends it instead.
  void next() {
    if (index_ < requests_.size()) {
      if (index_ + 1 == requests_.size()) {
        StartWriteLast(&requests_[index_++], grpc::WriteOptions());
      } else {
        StartWrite(&requests_[index_++]);
      }
    } else if (requests_.empty() && !closed_) {
      closed_ = true;
      StartWritesDone();
    }
  }

  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t index_ = 0;
  bool closed_ = false;
  grpc::ByteBuffer response_;
  bool got_ = false;
  std::promise<RawReply> promise_;
};

}  // namespace

std::shared_ptr<grpc::Channel> local_channel(int port) {
  keep_grpc_callback_queue();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// Blocks until the call has ended. Without a timeout in the options, a server that never answers
// keeps it waiting.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages, const RawCallOptions& options) {
  grpc::GenericStub stub(channel);
  auto* call = new Call(messages, options);
  return call->start(stub, path).get();
}

}  // namespace brivel::testing
