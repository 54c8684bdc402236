/*
 * Forks and execs a binary with its stdout and stderr on pipes, and gives each pipe a reader
 * thread that appends to a string under the shared mutex. Callers poll those strings and the
 * child's exit from their own thread. Whichever wait reaps the child records the exit status, and
 * the later waits and the destructor go by that record.
 */
#include "service_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace brivel::testing {

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env) {
  int err_pipe[2];
  int out_pipe[2];
  if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Never outlive the test that started us, even if it crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(err_pipe[0]);
    ::close(out_pipe[0]);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  // A reader ends only when no write end of its pipe is left open, so the parent drops its own two
  // copies before starting them.
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, &stderr_); });
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, &stdout_); });
}

ServiceProcess::~ServiceProcess() {
  // A recorded status means the child was already reaped, and its pid may since belong to another
  // process.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
}

void ServiceProcess::pump(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool ServiceProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stderr_.find(text) != std::string::npos) return true;
    }
    // Tested after the search, so output that arrived around a just noticed exit gets one more
    // look before giving up.
    if (exit_status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // exit(3) gives 3; death by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_ && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joining the readers here makes the collected output complete before the status is returned. On
  // a timeout they keep running.
  if (exit_status_) {
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (stdout_reader_.joinable()) stdout_reader_.join();
  }
  return exit_status_;
}

std::string ServiceProcess::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

std::string ServiceProcess::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

}  // namespace brivel::testing
