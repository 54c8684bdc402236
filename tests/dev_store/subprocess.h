#pragma once
// Running the project's binaries from tests: one-shot commands with their
// output, and long-running servers whose stderr is collected in the
// background (so a chatty server never blocks on a full pipe).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivel::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with `input` on stdin, extra environment entries ("K=V"),
// and waits at most `timeout` (then kills it and reports exit_code -1).
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Kills the process (SIGKILL) if it still runs, and reaps it.
  ~Server();

  pid_t pid() const { return pid_; }
  // The first stderr line containing `needle`, waiting at most `timeout`.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
  std::string stderr_text();
  // Sends `sig` to this process only.
  void signal(int sig);
  // Waits for exit (at most `timeout`); the exit code, or nullopt on timeout
  // or when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
};

// A port on 127.0.0.1 that was free a moment ago (for servers that cannot
// report the port they chose).
int free_loopback_port();

// A fresh directory under the system's temp dir, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brivel::testing
