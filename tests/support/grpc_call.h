#pragma once
// A raw gRPC call for tests: any path, any number of request messages,
// optional deadline and metadata.
#include <grpcpp/channel.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivel::testing {

struct RawReply {
  grpc::Status status;
  std::optional<std::string> message;
  std::multimap<std::string, std::string> trailers;
};

struct RawCallOptions {
  std::optional<std::chrono::milliseconds> timeout;
  std::map<std::string, std::string> metadata;
  bool gzip = false;
};

std::shared_ptr<grpc::Channel> local_channel(int port);

RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::vector<std::string>& messages, const RawCallOptions& options = {});

}  // namespace brivel::testing
