#pragma once
// Runs the real service binary for integration tests and collects its log.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivel::testing {

class ServiceProcess {
 public:
  // env: variables to set (a value of nullopt unsets the variable).
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env);
  ~ServiceProcess();  // kills the process if it still runs

  // Waits until the log contains `text`; false on timeout or exit.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to exit; its status, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string log() const;
  std::string stdout_text() const;
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::string stderr_;
  std::string stdout_;
  std::thread stderr_reader_;
  std::thread stdout_reader_;
};

}  // namespace brivel::testing
