#include "server.h"

#include <optional>
#include <string_view>

#include "wire.h"

namespace brivel::dev_store {

namespace {

// Calls accepted ahead, so that a burst of new calls does not wait for the
// serving thread to ask for each one.
constexpr int kCallsRequestedAhead = 8;

using UnaryHandler = Result<grpc::ByteBuffer> (StoreService::*)(const grpc::ByteBuffer&);

UnaryHandler unary_handler(std::string_view method) {
  if (method == "/brivel.store.v1.Store/Noop") return &StoreService::noop;
  if (method == "/brivel.store.v1.Store/FindLambda") return &StoreService::find_lambda;
  if (method == "/brivel.store.v1.Store/FindFileInfos") return &StoreService::find_file_infos;
  return nullptr;
}

constexpr std::string_view kUploadMethod = "/brivel.store.v1.Store/StreamUploadedFile";

}  // namespace

// One call from acceptance to its final status. It has at most one operation
// outstanding at a time, and `this` is that operation's tag, so when the tag
// comes back nothing else refers to the call.
class Call {
 public:
  explicit Call(RunningServer& server) : server_(server) {
    server_.generic_.RequestCall(&context_, &stream_, server_.cq_.get(), server_.cq_.get(), this);
  }

  // The outstanding operation has completed (`ok`: successfully).
  void proceed(bool ok) {
    switch (step_) {
      case Step::kAccepted: return accepted(ok);
      case Step::kReadRequest: return answer_unary(ok);
      case Step::kReadUploadMessage: return upload_read(ok);
      case Step::kUploadStillWanted: return upload_store(ok);
      case Step::kFinished: delete this; return;
    }
  }

 private:
  enum class Step { kAccepted, kReadRequest, kReadUploadMessage, kUploadStillWanted, kFinished };

  void accepted(bool ok) {
    if (!ok) {  // the server is shutting down
      delete this;
      return;
    }
    new Call(server_);
    const std::string& method = context_.method();
    if ((unary_ = unary_handler(method)) != nullptr) {
      read(Step::kReadRequest);
    } else if (method == kUploadMethod) {
      upload_.emplace(server_.service_.start_upload());
      read(Step::kReadUploadMessage);
    } else {
      finish(Status::Unimplemented("the dev store does not serve " + method));
    }
  }

  void answer_unary(bool ok) {
    if (!ok) {  // cancelled, or ended without a message
      finish(Status::InvalidArgument("the call carried no request message"));
      return;
    }
    respond((server_.service_.*unary_)(incoming_));
  }

  void upload_read(bool ok) {
    if (!ok) {
      // The client has ended its stream, or given up on the call. Only the
      // first is a complete file: sending the response headers fails on a
      // cancelled call, so that decides.
      step_ = Step::kUploadStillWanted;
      stream_.SendInitialMetadata(this);
      return;
    }
    if (Status s = upload_->absorb(incoming_); !s.ok()) {
      finish(s);
      return;
    }
    incoming_.Clear();
    read(Step::kReadUploadMessage);
  }

  void upload_store(bool ok) {
    if (!ok) {
      finish(Status::Cancelled("upload cancelled; nothing stored"));
      return;
    }
    respond(upload_->finish());
  }

  void read(Step next) {
    step_ = next;
    stream_.Read(&incoming_, this);
  }

  void respond(Result<grpc::ByteBuffer> answer) {
    if (!answer.ok()) {
      finish(answer.status());
      return;
    }
    outgoing_ = std::move(answer).value();
    step_ = Step::kFinished;
    stream_.WriteAndFinish(outgoing_, grpc::WriteOptions(), grpc::Status::OK, this);
  }

  void finish(const Status& status) {
    step_ = Step::kFinished;
    stream_.Finish(to_grpc_status(status), this);
  }

  RunningServer& server_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Step step_ = Step::kAccepted;
  UnaryHandler unary_ = nullptr;
  std::optional<StoreService::Upload> upload_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
};

std::unique_ptr<RunningServer> start_server(StoreService& service, const std::string& listen,
                                            std::size_t max_file_size) {
  std::unique_ptr<RunningServer> running(new RunningServer(service));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &running->port_);
  // Without this a second server would silently share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The upload limit is ours to enforce with a clear message; the transport
  // must let every upload within it through.
  builder.SetMaxReceiveMessageSize(StoreService::receive_limit_for(max_file_size));
  builder.RegisterAsyncGenericService(&running->generic_);
  running->cq_ = builder.AddCompletionQueue();
  running->server_ = builder.BuildAndStart();
  if (!running->server_ || running->port_ == 0) {
    if (running->server_) running->server_->Shutdown();
    running->cq_->Shutdown();
    void* tag;
    bool ok;
    while (running->cq_->Next(&tag, &ok)) {
    }
    return nullptr;
  }
  for (int i = 0; i < kCallsRequestedAhead; ++i) new Call(*running);
  running->thread_ = std::thread([r = running.get()] { r->serve(); });
  return running;
}

void RunningServer::serve() {
  void* tag;
  bool ok;
  while (cq_->Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      delete call;  // its one operation is over; starting another is not allowed now
    } else {
      call->proceed(ok);
    }
  }
}

void RunningServer::shutdown(std::chrono::system_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  server_->Shutdown(deadline);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cq_->Shutdown();
  thread_.join();
}

RunningServer::~RunningServer() { shutdown(); }

}  // namespace brivel::dev_store
