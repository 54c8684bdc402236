#pragma once
// The process-wide logger.
//
// Record layout (one line, continuation lines indented by four blanks):
//   [2026-01-02T03:04:05Z INFO  brivel_lambda_server_new] message key=value
// The timestamp is left out in systemd mode; colours only when stderr is a
// terminal. Every record is formatted into one buffer and written with one
// write(2), so concurrent records never interleave within a line.
//
// Filtering: a record is written when its target starts with the filter's
// prefix and its level is at least as severe as the filter's level. Library
// output (gRPC, protobuf) is routed here under its own targets and therefore
// never passes the filter.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace brivel::logging {

enum class Level : int { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// The targets that log lines name. A run's own lines (the event, the
// script's failures) keep the target they have always had, the adapter's,
// wherever the run is made: log filters and dashboards select on it.
inline constexpr std::string_view kTargetMain = "brivel_lambda_server_new";
inline constexpr std::string_view kTargetRunLambda = "brivel_lambda_server_new::v1::run_lambda";
inline constexpr std::string_view kTargetPreload = "brivel_lambda_server_new::preload";

// Text: the line layout above. Json (LOG_FORMAT=json): one object per
// line with "time", "level", "target", "message", the labels of the call
// that wrote it, and the record's key-values.
enum class Format { kText, kJson };

struct Config {
  std::string prefix = "brivel_lambda_server";
  Level level = Level::kInfo;
  bool timestamps = true;
  bool color = false;
  Format format = Format::kText;
};

// What JSON lines written on behalf of one RunLambda call carry.
struct CallLabels {
  std::string lambda_id;
  std::string request_id;
};

// True when lines carry call labels (JSON format): only then are labels
// worth making.
bool labels_calls();

// Labels the lines written in its scope with `labels` (may be null): on a
// worker fiber for the fiber, wherever it runs; elsewhere for the thread.
class CallScope {
 public:
  explicit CallScope(const CallLabels* labels);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const CallLabels* previous_;
};

// Parses a directive such as "brivel_lambda_server=debug".
Config config_from_directive(std::string_view directive);

// Installs the filter and output settings; called once at start-up. Before
// it is called nothing is written.
void init(const Config& config);

bool enabled(Level level, std::string_view target);

// One key-value of a record, with the type its JSON line gives it. Text
// lines write key=value; a quoted value (an error's message, which may hold
// blanks and line breaks) is written there as a quoted, escaped string.
// JSON lines write each value once: a string, or a number.
struct Field {
  enum class Type { kString, kQuoted, kNumber };

  Field(std::string_view field_key, std::string_view text, Type field_type = Type::kString)
      : key(field_key), value(text), type(field_type) {}
  template <std::integral Number>
  Field(std::string_view field_key, Number n)
      : key(field_key), number(static_cast<std::int64_t>(n)), type(Type::kNumber) {}

  std::string_view key;
  std::string_view value;  // unless a number
  std::int64_t number = 0;
  Type type;
};

// A key-value shown quoted in text lines, a plain string in JSON lines.
inline Field quoted(std::string_view key, std::string_view text) {
  return Field(key, text, Field::Type::kQuoted);
}

using KeyValues = std::initializer_list<Field>;

// Writes one record if the filter admits it.
void write(Level level, std::string_view target, std::string_view message, KeyValues kvs = {});

// Formats a record as write() writes it to standard error.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          KeyValues kvs, bool timestamps, bool color);
std::string format_json_record(Level level, std::string_view target, std::string_view message,
                               KeyValues kvs, const CallLabels* labels);

// While one is in scope, the records written on its thread are appended to
// `sink` (in the text layout, without timestamps) instead of going to
// standard error: the local runner shows them under the case that wrote them.
class CaptureScope {
 public:
  explicit CaptureScope(std::string* sink);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::string* previous_;
};

// Routes gRPC's and protobuf's own log output into this logger. Must run
// before any gRPC object exists.
void capture_library_logs();

// The most recent error-level message that gRPC logged (used to explain a
// failed bind); empty if none.
std::string last_library_error();

}  // namespace brivel::logging

#define BRIVEL_LOG(level, target, ...)                                 \
  do {                                                                 \
    if (::brivel::logging::enabled(level, target))                     \
      ::brivel::logging::write(level, target, __VA_ARGS__);            \
  } while (0)
