/*
 * Runs an in-process gRPC server that accepts any method name and treats messages as raw bytes.
 * For each call the service makes a reactor, which reads until the client stops sending and then
 * asks FakeStore::handle for the reply on a separate thread. handle records the call and picks
 * either a handler set by the test or the built-in answer. Server threads and the test thread
 * share the recorded calls, lambdas and handlers, so these are touched only under mutex_.
 */
#include "fake_store.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <thread>

#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/file_ops.pb.h"
#include "brivel/store/v1/lambda_ops.pb.h"
#include "grpc_anchor.h"

namespace brivel::testing {

namespace {

namespace pb = ::brivel::store::v1;

// A buffer may be split into several slices, so they are joined in order. Each is appended by
// length, which keeps zero bytes inside a message.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)buffer.Dump(&slices);
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Lives on the heap and owns itself: CreateReactor makes it with new and OnDone deletes it.
class StoreReactor final : public grpc::ServerGenericBidiReactor {
 public:
  StoreReactor(FakeStore& store, const std::string& path) : store_(store) {
    call_.path = path;
    StartRead(&in_);
  }

  // Reads are chained, one at a time into in_, so its bytes must be copied out before the next
  // StartRead reuses it. ok is false once no further message will come.
  void OnReadDone(bool ok) override {
    if (ok) {
      call_.messages.push_back(bytes_of(in_));
      StartRead(&in_);
      return;
    }
    // The request stream has ended: answer (maybe after a delay, off the
    // library's thread).
    std::thread([this] { reply(); }).detach();
  }

  // gRPC calls this last, after all operations of the call have ended, so nothing uses the object
  // afterwards.
  void OnDone() override { delete this; }

 private:
  void reply() {
    StoreReply r = store_.handle(call_);
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (r.message) {
      grpc::Slice slice(*r.message);
      // The write goes on after reply() returns, so the buffer has to be a member and not a local.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), r.status);
    } else {
      Finish(r.status);
    }
  }

  FakeStore& store_;
  StoreCall call_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

class StoreService final : public grpc::CallbackGenericService {
 public:
  explicit StoreService(FakeStore& store) : store_(store) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new StoreReactor(store_, ctx->method());
  }

 private:
  FakeStore& store_;
};

}  // namespace

FakeStore::FakeStore() : FakeStore(std::nullopt) {}

FakeStore::FakeStore(const std::optional<FakeStoreTls>& tls)
    : service_(std::make_unique<StoreService>(*this)), tls_(tls.has_value()) {
  keep_grpc_callback_queue();
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    // An empty client_ca means clients are not asked for a certificate; otherwise the handshake
    // fails without one that verifies against it.
    grpc::SslServerCredentialsOptions options(
        tls->client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls->client_ca;
    options.pem_key_cert_pairs.push_back({tls->key, tls->cert});
    credentials = grpc::SslServerCredentials(options);
  }
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the chosen number is written to port_ during BuildAndStart, so
  // url() is of use only after that.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  // -1 lifts the size limit; by default gRPC refuses received messages above 4 MB.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
}

FakeStore::~FakeStore() {
  // Calls still open after two seconds are cancelled, so a stuck one cannot hold up the end of a
  // test for good.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void FakeStore::put_lambda(const std::string& id, const std::string& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  lambdas_[id] = script;
}

void FakeStore::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<StoreCall> FakeStore::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<StoreCall> FakeStore::calls_to(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoreCall> out;
  for (const auto& c : calls_) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

void FakeStore::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// The call is recorded before its answer is made, so a client that has its reply will find the
// call in calls(). The handler is copied and run with the mutex released: it may use put_lambda()
// or calls() itself, and a slow one does not block other calls.
StoreReply FakeStore::handle(const StoreCall& call) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    auto it = handlers_.find(call.path);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(call);
  std::lock_guard<std::mutex> lock(mutex_);
  return default_reply(call);
}

// The caller must hold mutex_, since this reads lambdas_ and advances next_file_id_. It must not
// lock again, as std::mutex is not recursive.
StoreReply FakeStore::default_reply(const StoreCall& call) {
  const std::string prefix = "/brivel.store.v1.Store/";
  // "/brivel.store.v1.Store/Noop" gives "Noop"; a path outside the prefix gives an empty name and
  // ends at UNIMPLEMENTED.
  std::string method = call.path.substr(0, prefix.size()) == prefix ? call.path.substr(prefix.size()) : "";
  // An empty string still sends a message, of zero length, which protobuf parses as one with
  // default fields; nullopt would send none.
  if (method == "Noop") return {grpc::Status::OK, std::string(), {}};
  if (method == "FindLambda") {
    pb::FindLambdaRequest request;
    if (!call.messages.empty()) request.ParseFromString(call.messages[0]);
    auto it = lambdas_.find(request.id());
    if (it == lambdas_.end()) {
      return {grpc::Status(grpc::StatusCode::NOT_FOUND, "lambda " + request.id() + " not found"),
              std::nullopt, {}};
    }
    pb::FindLambdaResponse response;
    response.mutable_lambda()->set_id(it->first);
    response.mutable_lambda()->set_script(it->second);
    return {grpc::Status::OK, response.SerializeAsString(), {}};
  }
  if (method == "FindFileInfos") return {grpc::Status::OK, std::string(), {}};
  if (method == "StreamUploadedFile") {
    pb::StreamUploadedFileResponse response;
    pb::StreamUploadedFileRequest first;
    std::size_t size = 0;
    for (const auto& m : call.messages) {
      pb::StreamUploadedFileRequest r;
      r.ParseFromString(m);
      // The first message that carries file_info names the file, while chunks are counted from
      // every message: chunks of 3 and 4 bytes give size 7.
      if (r.has_file_info() && !first.has_file_info()) first = r;
      size += r.chunk().size();
    }
    auto* info = response.mutable_file_info();
    info->set_id("file-" + std::to_string(next_file_id_++));
    info->set_filename(first.file_info().filename());
    info->set_size(static_cast<uint32_t>(size));
    info->mutable_created_at()->set_seconds(1700000000);
    return {grpc::Status::OK, response.SerializeAsString(), {}};
  }
  return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), std::nullopt, {}};
}

}  // namespace brivel::testing
