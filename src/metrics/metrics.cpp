/*
 * Counts calls, store calls, errors and uploads in process-wide atomics and renders them as
 * Prometheus text. Recording functions return at once until enable has run; after that they add to
 * the one Registry without a lock, except for finding a lambda's series in a map that a mutex
 * guards. Methods, status codes and error kinds become array indexes, and matching name tables
 * supply the label values when render prints. A scrape alongside recording can see part of an
 * observation, since counters are read one at a time.
 */
#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace brivel::metrics {

namespace {

// `text` as a Prometheus label value (without the quotes).
std::string escape_label_value(std::string_view text) {
  // Working one character at a time keeps the added backslashes from being escaped again: a"b
  // comes out as a\"b.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::size_t kCodeCount = 17;  // gRPC status codes 0..16
constexpr std::array<const char*, kCodeCount> kCodeNames = {
    "OK",           "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS",   "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
    "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",
    "UNAUTHENTICATED"};
constexpr int kNotFound = 5;

// Positions follow the numeric values of Method, which call_started and call_finished use as
// indexes; reordering one without the other would mislabel the counts.
constexpr std::array<const char*, 3> kMethodNames = {"Noop", "RunLambda", "unknown"};
// The last entry is the catch-all and must stay last: store_method_from_path leaves it out of its
// search.
constexpr std::array<const char*, 5> kStoreMethodNames = {"Noop", "FindLambda", "FindFileInfos",
                                                          "StreamUploadedFile", "other"};
// brivel_lambda_errors_total's kinds; a state that could not be prepared
// counts as a runtime error.
constexpr std::array<const char*, 5> kErrorKindNames = {"syntax", "runtime", "conversion", "store",
                                                        "not_found"};

std::size_t error_kind_index(FailureKind kind) {
  switch (kind) {
    case FailureKind::kSyntax:
      return 0;
    case FailureKind::kPreparation:
    case FailureKind::kRuntime:
      return 1;
    case FailureKind::kConversion:
      return 2;
    case FailureKind::kStore:
      return 3;
    case FailureKind::kNotFound:
      return 4;
  }
  return 1;
}

// Upper bounds in seconds. Calls span a Noop-sized lambda (tens of
// microseconds) to store-bound ones that take seconds.
constexpr std::array<double, 17> kCallBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                1,      2.5,     5,      10,    30};
constexpr std::array<double, 12> kPreparationBounds = {0.00001, 0.000025, 0.00005, 0.0001,
                                                       0.00025, 0.0005,   0.001,   0.0025,
                                                       0.005,   0.01,     0.025,   0.1};

using Counter = std::atomic<std::uint64_t>;

// Relaxed order is enough because no other data is published through these counters; the additions
// themselves are still not lost.
void add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// A negative span becomes 0; cast to unsigned it would wrap to nearly 2^64 and ruin the sum.
std::uint64_t to_nanoseconds(Duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Buckets are counted one by one and summed when rendered, so that an
// observation is two relaxed additions and one more for the bucket.
template <std::size_t N>
class Histogram {
 public:
  // Keeps a reference to the bounds, so the array must outlive the histogram.
  explicit Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {}

  void observe(Duration elapsed) {
    std::uint64_t ns = to_nanoseconds(elapsed);
    double seconds = static_cast<double>(ns) / 1e9;
    // Bounds are inclusive: 3 ms passes 0.0025 and, with kCallBounds, stops at index 5, bound
    // 0.005. Above the last bound i ends at N, the +Inf bucket.
    std::size_t i = 0;
    while (i < N && seconds > bounds_[i]) ++i;
    add(buckets_[i]);
    add(sum_ns_, ns);
    add(count_);
  }

  void render(std::string& out, std::string_view family_name, const std::string& labels) const {
    const std::string name(family_name);
    std::string prefix = labels.empty() ? "" : labels + ",";
    // Prometheus wants each bucket to include the smaller ones, so stored counts 2, 3, 1 print as
    // 2, 5, 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= N; ++i) {
      cumulative += read(buckets_[i]);
      std::string le = i < N ? format_bound(bounds_[i]) : "+Inf";
      out += name + "_bucket{" + prefix + "le=\"" + le + "\"} " + std::to_string(cumulative) + "\n";
    }
    std::string braces = labels.empty() ? "" : "{" + labels + "}";
    out += name + "_sum" + braces + " " + seconds_text(read(sum_ns_)) + "\n";
    out += name + "_count" + braces + " " + std::to_string(read(count_)) + "\n";
  }

  static std::string format_bound(double bound) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", bound);
    return text;
  }

  // Nine decimals show whole nanoseconds: 1500000 becomes 0.001500000. Past 2^53 ns, about 104
  // days of summed time, the double starts to round.
  static std::string seconds_text(std::uint64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9f", static_cast<double>(ns) / 1e9);
    return text;
  }

 private:
  const std::array<double, N>& bounds_;
  std::array<Counter, N + 1> buckets_{};
  Counter sum_ns_{0};
  Counter count_{0};
};

using CallHistogram = Histogram<kCallBounds.size()>;

struct LambdaSeries {
  std::array<Counter, kCodeCount> calls{};
  Counter duration_ns{0};
  Counter count{0};
};

constexpr const char* kOtherLambdaId = "__other__";

struct Registry {
  std::atomic<bool> enabled{false};
  std::size_t lambda_id_limit = 0;

  std::array<std::array<Counter, kCodeCount>, kMethodNames.size()> calls{};
  std::array<Counter, kMethodNames.size()> in_progress{};
  CallHistogram run_lambda{kCallBounds};
  // Held by pointer because a histogram needs its bounds at construction and its atomics make it
  // impossible to copy or move.
  std::array<std::unique_ptr<CallHistogram>, kStoreMethodNames.size()> store_calls;
  Histogram<kPreparationBounds.size()> preparation{kPreparationBounds};
  std::array<Counter, kErrorKindNames.size()> lambda_errors{};
  Counter uploads{0};
  Counter deduplicated_uploads{0};

  // Guards the shape of the map, not the counters in it, which are atomic and are updated after
  // the lock is gone.
  std::mutex lambdas_mutex;
  // Map nodes do not move and nothing erases them, so a reference returned by lambda_series stays
  // valid. std::less<> lets find take a string_view without building a string.
  std::map<std::string, LambdaSeries, std::less<>> lambdas;

  Registry() {
    for (auto& h : store_calls) h = std::make_unique<CallHistogram>(kCallBounds);
  }

  // The series for `id`, or the shared one once the limit is reached.
  LambdaSeries& lambda_series(std::string_view id, bool may_take_slot) {
    // With a limit of 2, ids a and b get series and c goes to the shared one. The map then holds 3
    // entries; taking the shared one off leaves 2, so there is still no room.
    std::lock_guard<std::mutex> lock(lambdas_mutex);
    // An id that already has a series keeps it, whatever may_take_slot says.
    if (auto it = lambdas.find(id); it != lambdas.end()) return it->second;
    // The shared series does not count towards the limit.
    bool room = lambdas.size() - lambdas.count(kOtherLambdaId) < lambda_id_limit;
    // call_finished withholds the slot from NOT_FOUND calls, so ids that do not exist cannot use
    // up the limit; they are counted as shared even while there is room.
    std::string key = room && may_take_slot ? std::string(id) : kOtherLambdaId;
    return lambdas[key];
  }
};

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: recorded from any thread
  return *instance;
}

bool on() { return registry().enabled.load(std::memory_order_relaxed); }

// Keeps the index inside the code arrays: -1 and 17 both count as UNKNOWN.
std::size_t code_index(int grpc_code) {
  return grpc_code >= 0 && static_cast<std::size_t>(grpc_code) < kCodeCount
             ? static_cast<std::size_t>(grpc_code)
             : 2;  // UNKNOWN
}

// The text format wants these lines once per family, ahead of its samples.
void header(std::string& out, const Family& f) {
  out += "# HELP ";
  out += f.name;
  out += " ";
  out += f.help;
  out += "\n# TYPE ";
  out += f.name;
  out += " ";
  out += f.type;
  out += "\n";
}

void render_calls(std::string& out, const Registry& r) {
  header(out, family::kGrpcCalls);
  for (std::size_t m = 0; m < kMethodNames.size(); ++m) {
    for (std::size_t c = 0; c < kCodeCount; ++c) {
      std::uint64_t n = read(r.calls[m][c]);
      // Skips combinations not seen yet; otherwise 3 methods times 17 codes would print 51 lines
      // on each scrape.
      if (n == 0) continue;
      out += std::string(family::kGrpcCalls.name) + "{method=\"" + kMethodNames[m] + "\",code=\"" +
             kCodeNames[c] + "\"} " + std::to_string(n) + "\n";
    }
  }
  header(out, family::kGrpcCallsInProgress);
  for (std::size_t m = 0; m < kMethodNames.size(); ++m) {
    out += std::string(family::kGrpcCallsInProgress.name) + "{method=\"" + kMethodNames[m] + "\"} " +
           std::to_string(read(r.in_progress[m])) + "\n";
  }
  header(out, family::kRunLambdaDuration);
  r.run_lambda.render(out, family::kRunLambdaDuration.name, "");
}

void render_lambda_series(std::string& out, Registry& r) {
  if (r.lambda_id_limit == 0) return;
  // Held for both loops, so a RunLambda call that finishes meanwhile waits in lambda_series until
  // this text is built.
  std::lock_guard<std::mutex> lock(r.lambdas_mutex);
  header(out, family::kRunLambdaById);
  for (const auto& [id, series] : r.lambdas) {
    std::string label = "lambda_id=\"" + escape_label_value(id) + "\"";
    for (std::size_t c = 0; c < kCodeCount; ++c) {
      std::uint64_t n = read(series.calls[c]);
      if (n == 0) continue;
      out += std::string(family::kRunLambdaById.name) + "{" + label + ",code=\"" + kCodeNames[c] + "\"} " +
             std::to_string(n) + "\n";
    }
  }
  // A second pass over the map, because the samples of one family must stand together under its
  // header.
  header(out, family::kRunLambdaByIdDuration);
  for (const auto& [id, series] : r.lambdas) {
    std::string labels = "{lambda_id=\"" + escape_label_value(id) + "\"}";
    out += std::string(family::kRunLambdaByIdDuration.name) + "_sum" + labels + " " +
           CallHistogram::seconds_text(read(series.duration_ns)) + "\n";
    out += std::string(family::kRunLambdaByIdDuration.name) + "_count" + labels + " " +
           std::to_string(read(series.count)) + "\n";
  }
}

void render_store_and_lua(std::string& out, const Registry& r) {
  header(out, family::kStoreCallDuration);
  for (std::size_t m = 0; m < kStoreMethodNames.size(); ++m) {
    r.store_calls[m]->render(out, family::kStoreCallDuration.name,
                             std::string("method=\"") + kStoreMethodNames[m] + "\"");
  }
  header(out, family::kStatePreparation);
  r.preparation.render(out, family::kStatePreparation.name, "");
  header(out, family::kLambdaErrors);
  for (std::size_t k = 0; k < kErrorKindNames.size(); ++k) {
    out += std::string(family::kLambdaErrors.name) + "{kind=\"" + kErrorKindNames[k] + "\"} " +
           std::to_string(read(r.lambda_errors[k])) + "\n";
  }
  header(out, family::kUploads);
  out += std::string(family::kUploads.name) + " " + std::to_string(read(r.uploads)) + "\n";
  header(out, family::kUploadsDeduplicated);
  out += std::string(family::kUploadsDeduplicated.name) + " " + std::to_string(read(r.deduplicated_uploads)) + "\n";
}

void render_samples(std::string& out, const std::vector<Sample>& samples) {
  const Family* last = nullptr;
  for (const Sample& s : samples) {
    // Compares addresses, so samples of one family must be adjacent or its header is printed
    // again.
    if (last != s.family) {
      header(out, *s.family);
      last = s.family;
    }
    char value[40];
    // 17 significant digits are enough to read back the same double; whole numbers such as 3 still
    // print as 3.
    std::snprintf(value, sizeof value, "%.17g", s.value);
    out += s.family->name;
    // Labels are pasted in as given, so the caller must have quoted and escaped the values.
    if (!s.labels.empty()) out += "{" + s.labels + "}";
    out += " ";
    out += value;
    out += "\n";
  }
}

}  // namespace

// Run this before any call is recorded: the limit is a plain field, and a call that began while
// recording was off would be subtracted from the in-progress gauge without having been added.
void enable(std::size_t lambda_id_limit) {
  Registry& r = registry();
  r.lambda_id_limit = lambda_id_limit;
  r.enabled.store(true, std::memory_order_release);
}

bool enabled() { return on(); }

// Tells a caller whether passing a lambda id to call_finished has any effect.
bool labels_lambda_ids() { return on() && registry().lambda_id_limit > 0; }

void call_started(Method method) {
  if (on()) add(registry().in_progress[static_cast<std::size_t>(method)]);
}

void call_finished(Method method, int grpc_code, Duration elapsed, std::string_view lambda_id) {
  if (!on()) return;
  Registry& r = registry();
  auto m = static_cast<std::size_t>(method);
  r.in_progress[m].fetch_sub(1, std::memory_order_relaxed);
  std::size_t code = code_index(grpc_code);
  add(r.calls[m][code]);
  if (method != Method::kRunLambda) return;
  r.run_lambda.observe(elapsed);
  if (r.lambda_id_limit == 0) return;
  LambdaSeries& series = r.lambda_series(lambda_id, grpc_code != kNotFound);
  add(series.calls[code]);
  add(series.duration_ns, to_nanoseconds(elapsed));
  add(series.count);
}

StoreMethod store_method_from_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/brivel.store.v1.Store/";
  // substr clamps to the length, so a path shorter than the prefix compares unequal instead of
  // throwing.
  if (path.substr(0, kPrefix.size()) != kPrefix) return StoreMethod::kOther;
  std::string_view name = path.substr(kPrefix.size());
  for (std::size_t i = 0; i + 1 < kStoreMethodNames.size(); ++i) {
    if (name == kStoreMethodNames[i]) return static_cast<StoreMethod>(i);
  }
  return StoreMethod::kOther;
}

void observe_store_call(StoreMethod method, Duration elapsed) {
  if (on()) registry().store_calls[static_cast<std::size_t>(method)]->observe(elapsed);
}

void observe_state_preparation(Duration elapsed) {
  if (on()) registry().preparation.observe(elapsed);
}

void count_lambda_error(FailureKind kind) {
  if (on()) add(registry().lambda_errors[error_kind_index(kind)]);
}

void count_upload() {
  if (on()) add(registry().uploads);
}

void count_deduplicated_upload() {
  if (on()) add(registry().deduplicated_uploads);
}

// Does not look at the enabled switch: before enable it still prints headers and zero counts,
// followed by the caller's samples.
std::string render(const std::vector<Sample>& samples) {
  Registry& r = registry();
  std::string out;
  out.reserve(16384);
  render_calls(out, r);
  render_lambda_series(out, r);
  render_store_and_lua(out, r);
  render_samples(out, samples);
  return out;
}

}  // namespace brivel::metrics
