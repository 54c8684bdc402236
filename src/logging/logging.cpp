/*
 * Turns log calls into lines on standard error or into a thread's capture string. A record passes
 * the filter in enabled(), then write() picks the capture sink, the JSON layout or the text
 * layout. The settings sit in one global state that init() fills and publishes through its atomic
 * level, so init() has to come before any output. Call labels and the capture sink are instead
 * kept per fiber or per thread, and scope objects set and restore them. The gRPC and protobuf
 * sinks feed the same path.
 */
#include "logging/logging.h"

#include <grpc/support/log.h>
#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "json/writer.h"
#include "scheduler/fiber.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brivel::logging {

namespace {

// Only the level is atomic. The other fields are plain and rely on being written before the level
// is stored and read after it is loaded.
struct State {
  std::string prefix;
  std::atomic<int> level{0};  // 0: nothing written yet (logger not installed)
  bool timestamps = true;
  bool color = false;
  Format format = Format::kText;
};
State g_state;

// The labels of the call a thread off the worker fibers works for.
thread_local const CallLabels* t_labels = nullptr;

// A fiber can resume on another thread, so its labels are kept on the fiber itself; the thread's
// own pointer serves only code running outside any fiber.
const CallLabels* current_labels() {
  if (Fiber* fiber = Fiber::current()) return static_cast<const CallLabels*>(fiber->log_labels());
  return t_labels;
}

void set_current_labels(const CallLabels* labels) {
  if (Fiber* fiber = Fiber::current()) {
    fiber->set_log_labels(labels);
  } else {
    t_labels = labels;
  }
}

// A JSON string of `text`; invalid UTF-8 sequences (records may quote what
// a client or a lambda sent) become U+FFFD so that every line parses.
void append_json_text(std::string& out, std::string_view text) {
  std::optional<Utf8Error> bad = check_utf8(text);
  if (!bad) {
    json::append_string(out, text);
    return;
  }
  // Each pass copies the valid run, adds one U+FFFD and checks what remains. For the bytes 'a',
  // FF, 'b', valid_up_to is 1 and error_len 1, so two bytes are dropped and 'b' goes through the
  // next check.
  std::string clean;
  clean.reserve(text.size() + 8);
  while (bad) {
    clean.append(text.substr(0, bad->valid_up_to));
    clean += "\xEF\xBF\xBD";
    // Counting at least one bad byte makes every pass shorten the text, so the loop ends even when
    // error_len is 0.
    std::size_t skip = bad->valid_up_to + std::max<std::size_t>(bad->error_len, 1);
    // remove_prefix past the end is undefined behaviour, hence the cap at the text's size.
    text.remove_prefix(std::min(skip, text.size()));
    bad = check_utf8(text);
  }
  clean.append(text);
  json::append_string(out, clean);
}

// The leading comma is unconditional, so the object must already hold a member; format_json_record
// writes time and level first.
void append_json_member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  append_json_text(out, key);
  out += ':';
  append_json_text(out, value);
}

void append_json_field(std::string& out, const Field& field) {
  if (field.type != Field::Type::kNumber) {
    append_json_member(out, field.key, field.value);
    return;
  }
  out += ',';
  append_json_text(out, field.key);
  out += ':';
  json::append_signed(out, field.number);
}

// The records of this thread go here instead of to standard error.
thread_local std::string* t_capture = nullptr;

std::mutex g_library_error_mutex;
std::string g_library_error;

// Names are padded to five characters so that text lines align; format_json_record cuts the blank
// off again.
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

// A short write continues from where it stopped and an interrupted one is retried. Any other error
// drops the rest of the record, since there is nowhere left to report it.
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
  // Kept before filtering, so last_library_error() can return the message even when the filter
  // drops the record. The lock is released before the record is logged.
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
  // Without '=', eq is npos, so the whole directive becomes the prefix and the level is info.
  // Level names are matched exactly, and an unknown one also means info.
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
  g_state.format = config.format;
  g_state.timestamps = config.timestamps;
  g_state.color = config.color;
  // Stored last, with release order: a thread whose acquire load in enabled() sees this level also
  // sees the fields set above.
  g_state.level.store(static_cast<int>(config.level), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  int max = g_state.level.load(std::memory_order_acquire);
  // Larger numbers are more verbose: with the filter at info (3), warn (2) passes and debug (4)
  // does not. Before init() the maximum is 0, below even error (1). A target shorter than the
  // prefix simply compares unequal.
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
  for (const Field& field : kvs) {
    out += ' ';
    out += field.key;
    out += '=';
    switch (field.type) {
      // Plain strings keep their line breaks, indented as continuation lines, while quoted ones go
      // through debug_quote.
      case Field::Type::kString: append_indented(out, field.value); break;
      case Field::Type::kQuoted: out += debug_quote(field.value); break;
      case Field::Type::kNumber: out += std::to_string(field.number); break;
    }
  }
  out += '\n';
  return out;
}

std::string format_json_record(Level level, std::string_view target, std::string_view message,
                               KeyValues kvs, const CallLabels* labels) {
  std::string out;
  out.reserve(96 + target.size() + message.size());
  out += "{\"time\":\"";
  append_timestamp(out);
  out += "\",\"level\":\"";
  std::string_view name = level_name(level);
  // "WARN " is cut at its blank to "WARN"; "ERROR" has none, so find gives npos and the whole name
  // is kept.
  out += name.substr(0, name.find(' '));
  out += '"';
  append_json_member(out, "target", target);
  append_json_member(out, "message", message);
  if (labels != nullptr) {
    append_json_member(out, "lambda_id", labels->lambda_id);
    append_json_member(out, "request_id", labels->request_id);
  }
  for (const Field& field : kvs) append_json_field(out, field);
  out += "}\n";
  return out;
}

void write(Level level, std::string_view target, std::string_view message, KeyValues kvs) {
  // Checked here as well as in BRIVEL_LOG, so direct callers are filtered too.
  if (!enabled(level, target)) return;
  // Capture comes before the format choice, so captured records are text, without call labels,
  // even when JSON is configured.
  if (t_capture != nullptr) {
    *t_capture += format_record(level, target, message, kvs, false, false);
    return;
  }
  if (g_state.format == Format::kJson) {
    write_all(STDERR_FILENO, format_json_record(level, target, message, kvs, current_labels()));
    return;
  }
  write_all(STDERR_FILENO,
            format_record(level, target, message, kvs, g_state.timestamps, g_state.color));
}

bool labels_calls() { return g_state.format == Format::kJson; }

// The previous labels are read before the new ones are set, so scopes nest and must end in reverse
// order. Only the pointer is stored: the labels must outlive the scope.
CallScope::CallScope(const CallLabels* labels) : previous_(current_labels()) {
  set_current_labels(labels);
}

CallScope::~CallScope() { set_current_labels(previous_); }

// The sink is borrowed and must outlive the scope. An inner scope hands capture back to the outer
// one, and the outermost restores output to standard error.
CaptureScope::CaptureScope(std::string* sink) : previous_(t_capture) { t_capture = sink; }

CaptureScope::~CaptureScope() { t_capture = previous_; }

void capture_library_logs() {
  gpr_set_log_function(grpc_log_sink);
  google::protobuf::SetLogHandler(protobuf_log_sink);
}

// Returns a copy made under the lock, because a gRPC thread may replace the string at any moment.
std::string last_library_error() {
  std::lock_guard<std::mutex> lock(g_library_error_mutex);
  return g_library_error;
}

}  // namespace brivel::logging
