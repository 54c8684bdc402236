#pragma once
// Starting the Store gRPC server: shared by `brivel-store-dev serve` and the
// tests, so both run with the same transport settings.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "store_service.h"

namespace brivel::dev_store {

struct RunningServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the bound port (the chosen one when asked for port 0)
};

// Null server when the address cannot be bound.
RunningServer start_server(StoreService& service, const std::string& listen, std::size_t max_file_size);

}  // namespace brivel::dev_store
