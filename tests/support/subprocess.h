#pragma once
// Running the project's binaries from tests: one-shot commands with their
// output, and long-running processes whose stdout and stderr are collected in
// the background (so a chatty process never blocks on a full pipe). Every
// child is killed when the thread that started it ends, so a crashed test
// leaves no server behind.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brivel::testing {

// Changes to the test's own environment: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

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

// A long-running child with stdin on /dev/null.
class Server {
 public:
  // env: extra entries "K=V".
  Server(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Server(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Kills the process (SIGKILL) if it still runs, and reaps it.
  ~Server();

  pid_t pid() const { return pid_; }
  // The first stderr line containing `needle`, waiting at most `timeout`;
  // nullopt once stderr is closed without it.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
  // Whether stderr comes to contain `text` within `timeout`.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Sends `sig` to this process only.
  void signal(int sig);
  // Waits for exit (at most `timeout`) and for the last of its output: the
  // exit code, 128 + the signal's number when a signal ended it, or nullopt
  // on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void start(const std::vector<std::string>& argv, const EnvChanges& env);
  void pump(int fd, std::string* sink, bool* closed);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::string out_;
  bool err_closed_ = false;
  bool out_closed_ = false;
  std::thread err_reader_;
  std::thread out_reader_;
};

// A port on 127.0.0.1 that was free a moment ago (for servers that cannot
// report the port they chose).
int free_loopback_port();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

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

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes `text` as the whole file.
void write_file(const std::string& path, const std::string& text);

}  // namespace brivel::testing
