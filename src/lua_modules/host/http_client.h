#pragma once
// One HTTP GET through libcurl, with the body decoded to UTF-8 text.
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel::lua_modules {

struct HttpResponse {
  std::string body;  // UTF-8
  long status = 0;
};

struct HttpOptions {
  // Limit for the whole transfer, redirects included.
  long timeout_seconds = 60;
  long max_redirects = 10;
};

// GETs `url` (http or https only, redirects followed within those schemes).
// A failed transfer gives the client's error text; any HTTP status is a
// successful response.
Result<HttpResponse> http_get(std::string_view url, const HttpOptions& options = {});

// The charset parameter of a Content-Type value, lower-cased; empty when
// there is none.
std::string charset_of(std::string_view content_type);

// The body as UTF-8: decoded from `charset` (UTF-8 when empty or unknown).
// Bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view charset);

}  // namespace brivel::lua_modules
