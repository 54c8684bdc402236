#include "lambda_server/v1/reset_watch.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "json/reader.h"

namespace brivel {

namespace {

constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
// Without resets seen lately the watch still looks now and then: under a
// flood the adapter may be too far behind to see any.
constexpr auto kQuietPeriod = std::chrono::seconds(1);
// How long the watch keeps looking often after the adapter last saw a reset.
constexpr auto kArmedFor = std::chrono::seconds(5);
constexpr int kArmedPauseFactor = 4;
constexpr int kQuietPauseFactor = 50;
constexpr int kSocketsPerPage = 500;
constexpr int kMaxPages = 200;

// A channelz answer (JSON text the library allocated), read and freed.
std::optional<json::Object> channelz(char* text) {
  if (text == nullptr) return std::nullopt;
  json::ParseResult<json::Object> parsed = json::parse_object(text);
  gpr_free(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

const json::Object* object_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// Counters are 64-bit, which the JSON mapping writes as strings; absent
// means zero.
std::uint64_t count_at(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return 0;
  if (v->is_number()) return static_cast<std::uint64_t>(v->number_as_double());
  if (!v->is_string()) return 0;
  std::uint64_t n = 0;
  for (char c : v->as_string()) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The server's channelz id and the calls it has started: one for every
// stream a client opened, reset or not.
struct ServerRecord {
  std::int64_t id = 0;
  std::uint64_t calls_started = 0;
};

std::optional<ServerRecord> server_record(const json::Object& server) {
  const json::Object* ref = object_at(server, "ref");
  if (ref == nullptr) return std::nullopt;
  const json::Object* data = object_at(server, "data");
  return ServerRecord{static_cast<std::int64_t>(count_at(*ref, "serverId")),
                      data != nullptr ? count_at(*data, "callsStarted") : 0};
}

// The process's server. Its id is kept once found: the library's list of
// servers is found by walking every channelz entity, sockets included,
// while one server is looked up by its id.
std::optional<ServerRecord> first_server() {
  static std::atomic<std::int64_t> known_id{0};
  if (std::int64_t id = known_id.load(std::memory_order_relaxed); id != 0) {
    std::optional<json::Object> found = channelz(grpc_channelz_get_server(id));
    const json::Object* server = found ? object_at(*found, "server") : nullptr;
    if (server != nullptr) return server_record(*server);
  }
  std::optional<json::Object> servers = channelz(grpc_channelz_get_servers(0));
  if (!servers) return std::nullopt;
  const json::Value* list = servers->find("server");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return std::nullopt;
  const json::Value& server = list->as_array().front();
  if (!server.is_object()) return std::nullopt;
  std::optional<ServerRecord> record = server_record(server.as_object());
  if (record) known_id.store(record->id, std::memory_order_relaxed);
  return record;
}

// A socket's channelz name is the transport's name and the peer,
// "chttp2 ipv4:127.0.0.1:5000".
std::string peer_of(const json::Object& ref) {
  const json::Value* name = ref.find("name");
  if (name == nullptr || !name->is_string()) return {};
  const std::string& text = name->as_string();
  std::size_t space = text.find(' ');
  return space == std::string::npos ? std::string() : text.substr(space + 1);
}

// Calls `visit(ref, id)` for each of the server's transports (channelz
// socket references), page by page.
void for_each_server_socket(std::int64_t server_id,
                            const std::function<void(const json::Object& ref, std::int64_t id)>& visit) {
  std::int64_t start = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    std::optional<json::Object> sockets =
        channelz(grpc_channelz_get_server_sockets(server_id, start, kSocketsPerPage));
    if (!sockets) break;
    const json::Value* refs = sockets->find("socketRef");
    if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) break;
    const std::int64_t page_start = start;
    for (const json::Value& ref : refs->as_array()) {
      if (!ref.is_object()) continue;
      auto id = static_cast<std::int64_t>(count_at(ref.as_object(), "socketId"));
      start = std::max(start, id + 1);
      visit(ref.as_object(), id);
    }
    // The library marks only the last page, with "end": true.
    const json::Value* end = sockets->find("end");
    if ((end != nullptr && end->is_bool() && end->as_bool()) || start == page_start) break;
  }
}

}  // namespace

std::vector<std::string> transport_peers() {
  std::vector<std::string> peers;
  std::optional<ServerRecord> server = first_server();
  if (!server) return peers;
  for_each_server_socket(server->id, [&](const json::Object& ref, std::int64_t) {
    std::string peer = peer_of(ref);
    if (!peer.empty()) peers.push_back(std::move(peer));
  });
  return peers;
}

ResetWatch::ResetWatch(std::size_t max_failed_per_second, std::size_t max_open_streams,
                       std::function<void(const std::string& peer)> close)
    : max_failed_per_second_(max_failed_per_second), max_open_streams_(max_open_streams),
      close_(std::move(close)),
      thread_([this] { run(); }) {}

ResetWatch::~ResetWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ResetWatch::arm() {
  armed_until_.store((Clock::now() + kArmedFor).time_since_epoch().count(), std::memory_order_relaxed);
}

void ResetWatch::run() {
  auto last_sweep = Clock::now();
  Clock::duration last_took{};
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kSweepPeriod, [this] { return stopping_; })) {
    auto now = Clock::now();
    bool armed = now.time_since_epoch().count() < armed_until_.load(std::memory_order_relaxed);
    // A sweep reads every connection's record: with many connections the
    // pause after one grows with its length, so that the watch takes at most
    // a fifth of a core while armed and a fiftieth otherwise.
    auto pause = armed ? std::max<Clock::duration>(kSweepPeriod, kArmedPauseFactor * last_took)
                       : std::max<Clock::duration>(kQuietPeriod, kQuietPauseFactor * last_took);
    if (now - last_sweep < pause) continue;
    lock.unlock();
    if (sweep(std::chrono::duration<double>(now - last_sweep).count())) {
      last_took = Clock::now() - now;
      last_sweep = now;
    }
    lock.lock();
  }
}

// Compares each connection's failed and succeeded streams with the last
// sweep's.
bool ResetWatch::sweep(double seconds) {
  // No stream opened since the last look: no connection can be churning,
  // and the connections' records need not be read (idle connections cost
  // nothing).
  std::optional<ServerRecord> server = first_server();
  if (!server || server->calls_started == last_calls_started_) return false;
  last_calls_started_ = server->calls_started;
  std::map<std::int64_t, Counts> seen;
  for_each_server_socket(server->id, [&](const json::Object& ref, std::int64_t id) {
    std::optional<json::Object> socket = channelz(grpc_channelz_get_socket(id));
    const json::Object* body = socket ? object_at(*socket, "socket") : nullptr;
    const json::Object* data = body ? object_at(*body, "data") : nullptr;
    if (data == nullptr) return;
    Counts now{count_at(*data, "streamsFailed"), count_at(*data, "streamsSucceeded")};
    seen[id] = now;
    // Streams opened whose calls are not gone yet: a client that keeps
    // to the stream limit never has many more, but streams reset at once
    // leave the limit's count while their calls still wait in the library.
    std::uint64_t started = count_at(*data, "streamsStarted");
    bool piled_up = started > now.failed + now.succeeded + max_open_streams_;
    bool churning = false;
    auto before = last_.find(id);
    if (before != last_.end()) {
      std::uint64_t failed = now.failed - before->second.failed;
      std::uint64_t succeeded = now.succeeded - before->second.succeeded;
      // A rate over less than a second would close a client that
      // cancels one burst of parallel calls.
      churning = failed > max_failed_per_second_ * std::max(seconds, 1.0) && failed > succeeded;
    }
    if (piled_up || churning) {
      std::string peer = peer_of(ref);
      if (!peer.empty()) close_(peer);
    }
  });
  last_ = std::move(seen);
  return true;
}

}  // namespace brivel
