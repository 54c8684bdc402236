/*
 * Starts child processes through one fork and exec helper and collects what they print. A one-shot
 * command is driven by a single poll loop on the calling thread, while a long-running server gets
 * two pump threads that fill shared buffers under a mutex and wake waiters through a condition
 * variable. The exit status is recorded once, when the child is reaped, and guards against later
 * signals to its pid. Helpers for loopback ports, temporary directories and whole files complete
 * the set.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace brivel::testing {

namespace {

// The pointers lead into the strings of `v`, which must stay alive and unchanged while the result
// is used. The closing null is what execve needs to find the end.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Splits at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' becomes a variable
// with an empty value, and of two entries with one name the later wins.
EnvChanges env_changes(const std::vector<std::string>& entries) {
  EnvChanges changes;
  for (const auto& entry : entries) {
    const std::size_t eq = entry.find('=');
    changes[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return changes;
}

// Inherited entries whose name is in `changes` are dropped first and the new values appended
// after, so a changed name never appears twice. A nullopt value is simply not appended, which
// removes the variable.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Close-on-exec keeps the child from holding stray copies of the pipe ends. With its own copy of
// the stdin write end, for instance, it would never see end of file there.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Starts argv with the given fds as stdin, stdout and stderr (-1: /dev/null).
// All the child needs is made before fork, so that between fork and exec it
// calls only async-signal-safe functions. A program that cannot be started
// exits with 127.
pid_t spawn(std::vector<std::string> argv, const EnvChanges& env, int in, int out, int err) {
  auto env_strings = environment_with(env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env_strings);
  // Taken before the fork, so the child can tell whether it has been handed to another parent
  // since.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test ended before prctl
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
      int fd = fds[target];
      if (fd < 0) fd = open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      // The copy dup2 makes does not carry close-on-exec, so it survives the exec while the
      // original descriptor closes.
      if (fd < 0 || dup2(fd, target) < 0) _exit(127);
    }
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  return pid;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  pid_t pid = spawn(argv, env_changes(env), in[0], out[1], err[1]);
  // Without closing the child's ends here, the reads below would not reach end of file after the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  CommandResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, closing at once gives the child end of file on its first read.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // Recomputed on each pass, so steady output cannot extend the total time. Less than one
    // millisecond left is cut to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors and reports no events for them, so a finished stream keeps
    // its slot and the indexes below stay fixed.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hangup also leads to a read, since buffered data may remain and only a read of 0 marks
      // the stream closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take just part of the input. If 65536 of 200000 bytes go through, the next one
      // resumes at offset 65536; closing after the last byte gives the child end of file.
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

Server::Server(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  start(argv, env_changes(env));
}

Server::Server(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv, env);
}

// `pid_` is set before the pump threads start, and the parent's write ends are closed so that the
// pumps can see end of file.
void Server::start(const std::vector<std::string>& argv, const EnvChanges& env) {
  int err[2], out[2];
  make_pipe(err);
  make_pipe(out);
  pid_ = spawn(argv, env, -1, out[1], err[1]);
  close(err[1]);
  close(out[1]);
  err_reader_ = std::thread([this, fd = err[0]] { pump(fd, &err_, &err_closed_); });
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, &out_, &out_closed_); });
}

Server::~Server() {
  // Once the child is reaped its pid may be reused, so it must not be signalled again.
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  err_reader_.join();
  out_reader_.join();
}

// Data and the closed flag change under the same mutex the waiters test them with, so no wakeup is
// lost between a waiter's check and its sleep.
void Server::pump(int fd, std::string* sink, bool* closed) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      *closed = true;
      cv_.notify_all();
      break;
    }
    sink->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::optional<std::string> Server::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // With "a\nport 80 open\nb" collected and the needle "port", the match is at 2, the line runs
  // from 2 to the newline at 14, and "port 80 open" is returned.
  cv_.wait_for(lock, timeout, [&] {
    std::size_t at = err_.find(needle);
    if (at != std::string::npos) {
      std::size_t begin = err_.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      std::size_t end = err_.find('\n', at);
      if (end == std::string::npos) return false;  // line not complete yet
      found = err_.substr(begin, end - begin);
      return true;
    }
    return err_closed_;
  });
  return found;
}

bool Server::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool found = false;
  // Searches everything collected so far, so text printed before the call counts too, and unlike
  // wait_for_line it needs no finished line.
  cv_.wait_for(lock, timeout, [&] {
    found = err_.find(text) != std::string::npos;
    return found || err_closed_;
  });
  return found;
}

std::string Server::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Server::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Server::signal(int sig) {
  if (!exit_status_) kill(pid_, sig);
}

// waitpid has no timeout, so this polls it every 5 ms. The deadline is tested after the poll, so
// even a zero timeout checks once.
std::optional<int> Server::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // exit(2) gives 2 and SIGTERM (15) gives 143, whereas run_command reports -1 for any signal.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The last output may still be in the pipes.
  std::unique_lock lock(mu_);
  // Bound by the same deadline; if a pipe is still open by then, the exit status is returned all
  // the same.
  cv_.wait_until(lock, deadline, [&] { return err_closed_ && out_closed_; });
  return exit_status_;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before returning, so another process can take it before the caller binds.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Each try needs a fresh socket. The successful connection is closed at once, so the server sees
// one client that sends nothing.
bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brivel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is copied only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace brivel::testing
