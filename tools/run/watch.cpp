/*
 * Waits for files to be saved and reports which case files they affect. Each round asks for the
 * dependencies, watches their folders, blocks until a burst of saves ends and then matches the
 * saved paths against the dependencies. Both sides go through full_path, so they compare as plain
 * strings.
 */
#include "run/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace brivel::run {

namespace {

namespace fs = std::filesystem;

// Saves that come within this long of each other are one change.
constexpr int kSettleMs = 50;

// The weak form also accepts a path that does not exist, as may happen for a moment while an
// editor replaces a file.
std::string full_path(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return full.string();
}

class Inotify {
 public:
  // Non-blocking, because read_events reads until nothing is left; a blocking read would hang
  // there.
  Inotify() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~Inotify() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns the descriptor, and a copy would close it a second time.
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Watches the folder (once); false when it cannot be watched.
  bool watch_folder(const std::string& folder) {
    for (const auto& [wd, known] : folders_) {
      if (known == folder) return true;
    }
    int wd = inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    if (wd < 0) return false;
    folders_[wd] = folder;
    return true;
  }

  // The paths saved until the burst settles; blocks until the first.
  std::set<std::string> wait_for_saves() {
    std::set<std::string> saved;
    // No time limit until something is saved; then each new event restarts the 50 ms. Events at 0,
    // 30 and 70 ms return at about 120.
    int timeout = -1;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return saved;
      read_events(saved);
      if (!saved.empty()) timeout = kSettleMs;
    }
  }

 private:
  void read_events(std::set<std::string>& saved) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        auto folder = folders_.find(event->wd);
        // An event without a name concerns no file in the folder, and one with an unknown
        // descriptor has no folder to join.
        if (folder != folders_.end() && event->len > 0) {
          saved.insert(full_path(fs::path(folder->second) / event->name));
        }
        // Events vary in size: `len` counts the name with its padding.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  int fd_;
  std::map<int, std::string> folders_;
};

}  // namespace

Status watch_files(const std::function<Dependencies()>& dependencies,
                   const std::function<void(const std::vector<std::string>&)>& rerun,
                   const std::function<void()>& waiting) {
  Inotify inotify;
  if (!inotify.ok()) return Status::Internal(std::string("cannot watch files: ") + std::strerror(errno));
  for (;;) {
    // Asked anew each round, since a saved case file may now depend on other files. Folders
    // already watched stay watched.
    Dependencies depends = dependencies();
    for (const auto& [case_file, files] : depends) {
      for (const std::string& file : files) {
        std::string folder = fs::path(full_path(file)).parent_path().string();
        if (!inotify.watch_folder(folder)) {
          return Status::Internal("cannot watch " + folder + ": " + std::strerror(errno));
        }
      }
    }
    waiting();
    // Saves made during a rerun wait in the inotify queue and are picked up here.
    std::set<std::string> saved = inotify.wait_for_saves();
    std::vector<std::string> affected;
    for (const auto& [case_file, files] : depends) {
      for (const std::string& file : files) {
        if (saved.contains(full_path(file))) {
          affected.push_back(case_file);
          // One saved file is enough, and stopping here lists each case file once.
          break;
        }
      }
    }
    if (!affected.empty()) rerun(affected);
  }
}

}  // namespace brivel::run
