#pragma once
// A Store server for tests: answers every path through one programmable
// function and records every call it receives.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace brivel::testing {

struct StoreCall {
  std::string path;
  std::vector<std::string> messages;  // raw request messages in order
};

struct StoreReply {
  grpc::Status status = grpc::Status::OK;
  std::optional<std::string> message;  // raw response bytes; nullopt sends none
  std::chrono::milliseconds delay{0};
};

// PEM texts for a store that speaks TLS; with client_ca, it also demands a
// client certificate that chains to it.
struct FakeStoreTls {
  std::string cert;
  std::string key;
  std::string client_ca;
};

class FakeStore {
 public:
  using Handler = std::function<StoreReply(const StoreCall&)>;

  FakeStore();  // binds 127.0.0.1 on a free port
  explicit FakeStore(const std::optional<FakeStoreTls>& tls);
  ~FakeStore();

  int port() const { return port_; }
  std::string url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }

  // Lambdas served by the default FindLambda answer.
  void put_lambda(const std::string& id, const std::string& script);
  // Replaces the default behaviour for one path ("/brivel.store.v1.Store/X").
  void on(const std::string& path, Handler handler);

  std::vector<StoreCall> calls() const;
  std::vector<StoreCall> calls_to(const std::string& path) const;
  void clear_calls();

  // Used by the server's reactors.
  StoreReply handle(const StoreCall& call);

 private:
  StoreReply default_reply(const StoreCall& call);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> lambdas_;
  std::map<std::string, Handler> handlers_;
  std::vector<StoreCall> calls_;
  int next_file_id_ = 1;

  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool tls_ = false;
};

// A port that was free a moment ago on 127.0.0.1 (subprocess.h has the
// helpers for processes and ports; this is their name in the service tests).
inline int pick_free_port() { return free_loopback_port(); }

}  // namespace brivel::testing
