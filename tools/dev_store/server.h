#pragma once
// Serving the Store over gRPC: shared by `brivel-store-dev serve` and the
// tests, so both run with the same transport settings.
//
// One thread takes every call from one completion queue and answers it
// there: it polls the sockets, reads the request, asks SQLite and writes the
// answer, with no hand-off between threads. On a small machine that costs
// about half of what gRPC's callback API does per call, and SQLite lookups
// take microseconds. An upload is stored on the same thread, so a large one
// holds other calls up while it is written; for a development store that is
// a fair trade for the simplicity.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store_service.h"

namespace brivel::dev_store {

class RunningServer {
 public:
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // The bound port (the chosen one when asked for port 0).
  int port() const { return port_; }

  // Takes no new calls, lets calls under way finish until `deadline`,
  // cancels the rest, and returns once the serving thread has ended.
  void shutdown(std::chrono::system_clock::time_point deadline = std::chrono::system_clock::now());

 private:
  friend std::unique_ptr<RunningServer> start_server(StoreService&, const std::string&, std::size_t);
  friend class Call;
  explicit RunningServer(StoreService& service) : service_(service) {}
  void serve();

  StoreService& service_;
  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread thread_;
  // Held while a call moves on; once stopping_ is set no call starts another
  // operation, so the queue can be shut down.
  std::mutex mutex_;
  bool stopping_ = false;
};

// Null when the address cannot be bound.
std::unique_ptr<RunningServer> start_server(StoreService& service, const std::string& listen,
                                            std::size_t max_file_size);

}  // namespace brivel::dev_store
