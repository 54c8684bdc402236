#include "server.h"

namespace brivel::dev_store {

RunningServer start_server(StoreService& service, const std::string& listen, std::size_t max_file_size) {
  RunningServer running;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &running.port);
  // Without this a second server would silently share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The upload limit is ours to enforce with a clear message; the transport
  // must let every upload within it through.
  builder.SetMaxReceiveMessageSize(StoreService::receive_limit_for(max_file_size));
  builder.RegisterService(&service);
  running.server = builder.BuildAndStart();
  if (running.port == 0) running.server.reset();
  return running;
}

}  // namespace brivel::dev_store
