#pragma once
// One HTTP GET through libcurl, with the body decoded to UTF-8 text.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lua_modules/host/counted_bytes.h"
#include "util/status.h"

namespace brivel::lua_modules {

struct HttpResponse {
  CountedBytes body;  // UTF-8, charged to HttpOptions::memory
  long status = 0;
};

struct HttpOptions {
  // Limit for the whole transfer, redirects included.
  long timeout_seconds = 60;
  long max_redirects = 10;
  // Counts the body as it arrives and its decoded copy; past the account's
  // bound the transfer stops with kNotEnoughMemory. Null: not counted.
  MemoryAccount* memory = nullptr;
  // The transfer also stops here, or once `stopped` says so (it is asked
  // about once a second at least), failing with lua::kRunTimeExceeded.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> stopped;
};

// GETs `url` (http or https only, redirects followed within those schemes).
// A failed transfer gives the client's error text; any HTTP status is a
// successful response.
Result<HttpResponse> http_get(std::string_view url, const HttpOptions& options = {});

// What a test double answers in place of a server.
struct StubbedHttpAnswer {
  long status = 200;
  std::string content_type;  // its charset decodes the body, as a server's would
  std::string body;
};

// A test double for the network (the local runner's test mode): asked about
// every http_get on the thread where it is installed. An answer stands for
// the server's; a failure is the transfer's failure; nullopt lets the
// request go out to the network.
using HttpStubs =
    std::function<std::optional<Result<StubbedHttpAnswer>>(std::string_view method, std::string_view url)>;

// Installs `stubs` on this thread for the scope's life.
class ScopedHttpStubs {
 public:
  explicit ScopedHttpStubs(const HttpStubs* stubs);
  ~ScopedHttpStubs();
  ScopedHttpStubs(const ScopedHttpStubs&) = delete;
  ScopedHttpStubs& operator=(const ScopedHttpStubs&) = delete;

 private:
  const HttpStubs* previous_;
};

// The charset parameter of a Content-Type value, lower-cased; empty when
// there is none.
std::string charset_of(std::string_view content_type);

// The body as UTF-8: decoded from `charset` (UTF-8 when empty or unknown).
// Bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view charset);
// The same in place, the decoded copy charged to the body's account; valid
// UTF-8 is kept without a copy. False when the copy did not fit (the body is
// then unchanged).
[[nodiscard]] bool decode_body_in_place(CountedBytes& body, std::string_view charset);

}  // namespace brivel::lua_modules
