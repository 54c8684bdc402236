#include "logging/logging.h"

#include <grpc/support/log.h>
#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace brivel::logging {

namespace {

struct State {
  std::string prefix;
  std::atomic<int> level{0};  // 0: nothing written yet (logger not installed)
  bool timestamps = true;
  bool color = false;
};
State g_state;

std::mutex g_library_error_mutex;
std::string g_library_error;

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN ";
    case Level::kInfo: return "INFO ";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "TRACE";
}

constexpr std::string_view level_color(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[36m";
  }
  return "";
}

constexpr std::string_view kMuted = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

void append_timestamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out.append(buf, n);
}

// Appends text, indenting every line after the first by four blanks.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void grpc_log_sink(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR && args->message != nullptr) {
    std::lock_guard<std::mutex> lock(g_library_error_mutex);
    g_library_error = args->message;
  }
  Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::kError
                : args->severity == GPR_LOG_SEVERITY_INFO ? Level::kInfo
                                                          : Level::kDebug;
  BRIVEL_LOG(level, "grpc", args->message ? args->message : "");
}

void protobuf_log_sink(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                       const std::string& message) {
  Level ours = level >= google::protobuf::LOGLEVEL_ERROR     ? Level::kError
               : level == google::protobuf::LOGLEVEL_WARNING ? Level::kWarn
                                                             : Level::kInfo;
  BRIVEL_LOG(ours, "protobuf", message);
}

}  // namespace

Config config_from_directive(std::string_view directive) {
  Config config;
  auto eq = directive.find('=');
  config.prefix = std::string(directive.substr(0, eq));
  std::string_view level = eq == std::string_view::npos ? "info" : directive.substr(eq + 1);
  if (level == "error") config.level = Level::kError;
  else if (level == "warn") config.level = Level::kWarn;
  else if (level == "debug") config.level = Level::kDebug;
  else if (level == "trace") config.level = Level::kTrace;
  else config.level = Level::kInfo;
  return config;
}

void init(const Config& config) {
  g_state.prefix = config.prefix;
  g_state.timestamps = config.timestamps;
  g_state.color = config.color;
  g_state.level.store(static_cast<int>(config.level), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  int max = g_state.level.load(std::memory_order_acquire);
  return static_cast<int>(level) <= max && target.substr(0, g_state.prefix.size()) == g_state.prefix;
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          KeyValues kvs, bool timestamps, bool color) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (color) out += kMuted;
  out += '[';
  if (color) out += kReset;
  if (timestamps) {
    append_timestamp(out);
    out += ' ';
  }
  if (color) out += level_color(level);
  out += level_name(level);
  if (color) out += kReset;
  out += ' ';
  out += target;
  if (color) out += kMuted;
  out += ']';
  if (color) out += kReset;
  out += ' ';
  append_indented(out, message);
  for (const auto& [key, value] : kvs) {
    out += ' ';
    out += key;
    out += '=';
    append_indented(out, value);
  }
  out += '\n';
  return out;
}

void write(Level level, std::string_view target, std::string_view message, KeyValues kvs) {
  if (!enabled(level, target)) return;
  write_all(STDERR_FILENO,
            format_record(level, target, message, kvs, g_state.timestamps, g_state.color));
}

void capture_library_logs() {
  gpr_set_log_function(grpc_log_sink);
  google::protobuf::SetLogHandler(protobuf_log_sink);
}

std::string last_library_error() {
  std::lock_guard<std::mutex> lock(g_library_error_mutex);
  return g_library_error;
}

}  // namespace brivel::logging
