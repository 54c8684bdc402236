// The transports the watches read from the library's channelz records, with
// more connections than one page of them holds.
#include "lambda_server/v1/reset_watch.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brivel {
namespace {

// A plain-text HTTP/2 client that sends the connection preface and an empty
// SETTINGS frame, which is all the transport needs to serve it.
int open_http2_connection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  if (write(fd, kPreface, sizeof kPreface - 1) != static_cast<ssize_t>(sizeof kPreface - 1)) return -1;
  return fd;
}

TEST(TransportPeers, ListsEveryConnectionPastOnePage) {
  // Both ends of each connection are in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kConnections = 700;  // the library renders 500 a page
  ASSERT_GE(files.rlim_cur, 2 * kConnections + 64);

  int port = 0;
  grpc::CallbackGenericService no_methods;  // a server needs a service
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&no_methods);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  std::vector<int> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    int fd = open_http2_connection(port);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  std::size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((seen = transport_peers().size()) < kConnections && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, kConnections);
  for (int fd : clients) close(fd);
  server->Shutdown();
}

}  // namespace
}  // namespace brivel
