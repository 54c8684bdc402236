/*
 * Starts child processes with posix_spawn and gathers their output for tests. Both run_command and
 * Server go through spawn, which wires pipe ends or /dev/null to descriptors 0 to 2 and lays extra
 * environment entries over the inherited ones. run_command serves all three pipes from one poll
 * loop and reaps the child before it returns. Server leaves stderr to a reader thread, which
 * shares err_ and eof_ with callers under mu_ and wakes them through cv_. The fields pid_, reaped_
 * and status_ are used without that lock, so signal, wait_exit and the destructor belong on one
 * thread.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace brivel::testing {

namespace {

// The result points into the strings of v, so v must outlive it and stay unchanged. The closing
// null ends the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Only the part before '=' counts: with "PORT=8080" in extra, an inherited "PORT=1" is
    // dropped, so the child never sees both.
    for (const auto& x : extra) overridden |= x.substr(0, x.find('=')) == key;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the parent's pipe ends out of other children, where a stray write end
  // would hold back EOF. The dup2 copies made in spawn do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Spawns argv with the given fds as stdin, stdout, stderr (-1: /dev/null).
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  auto env_strings = environment_with(env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env_strings);
  pid_t pid = -1;
  // There is no PATH search, so argv[0] must be a path. The error number is the return value, not
  // errno.
  int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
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
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends: out[0] and err[0] reach EOF only when no
  // write end is left open.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  CommandResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores entries with a negative descriptor, so finished streams drop out while the
    // indexes stay fixed.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so it is read like POLLIN until read
      // returns 0.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte gives the child EOF on stdin; a child that reads to the end
      // would otherwise wait until the deadline.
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
  int err[2];
  make_pipe(err);
  pid_ = spawn(argv, env, -1, -1, err[1]);
  close(err[1]);
  int fd = err[0];
  reader_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Locked only after the blocking read, so callers can get at err_ while the server is
      // silent.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        break;
      }
      err_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  });
}

Server::~Server() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  reader_.join();
}

std::optional<std::string> Server::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t at = err_.find(needle);
    if (at != std::string::npos) {
      std::size_t begin = err_.rfind('\n', at);
      // With "a\nb on x\n" and needle "on", at is 4, begin becomes 2 and end is 8, which gives "b
      // on x".
      begin = begin == std::string::npos ? 0 : begin + 1;
      std::size_t end = err_.find('\n', at);
      if (end == std::string::npos) return false;  // line not complete yet
      found = err_.substr(begin, end - begin);
      return true;
    }
    // After EOF no more text can come, so the wait ends early with found still empty.
    return eof_;
  });
  return found;
}

std::string Server::stderr_text() {
  std::lock_guard lock(mu_);
  return err_;
}

void Server::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::optional<int> Server::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    // Tried before the deadline check, so even a zero timeout looks once. The status is kept, and
    // later calls return the same result without waiting.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back.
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

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brivel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace brivel::testing
