#pragma once
// The service binary as the lambda_server tests run it: a Server
// (subprocess.h) under the names those tests use, with their default
// timeouts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace brivel::testing {

class ServiceProcess : public Server {
 public:
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env)
      : Server(binary, args, env) {}

  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for_text(text, timeout);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return Server::wait_exit(timeout);
  }
  std::string log() const { return stderr_text(); }
};

}  // namespace brivel::testing
