#include "lua_modules/host/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>

#include "util/utf8.h"

namespace brivel::lua_modules {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Web content declares Latin-1 and ASCII but means windows-1252; decode
// those labels the way browsers do.
bool is_windows_1252_label(std::string_view label) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",    "cp1252",          "cp819",    "csisolatin1",
      "ibm819",         "iso-8859-1", "iso-ir-100",    "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",       "latin1",   "us-ascii",
      "windows-1252",   "x-cp1252",
  };
  return std::find(std::begin(kLabels), std::end(kLabels), label) != std::end(kLabels);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto err = check_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, err->valid_up_to));
    out.append(kReplacement);
    // error_len 0: the input ends inside a sequence.
    std::size_t skip = err->error_len == 0 ? bytes.size() - err->valid_up_to : err->error_len;
    bytes.remove_prefix(err->valid_up_to + skip);
  }
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

bool iconv_decode(std::string_view bytes, const char* charset, std::string& out) {
  iconv_t raw = iconv_open("UTF-8", charset);
  if (raw == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, IconvCloser> cd(raw);
  out.clear();
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[4096];
  while (in_left > 0) {
    char* dst = chunk;
    std::size_t dst_left = sizeof chunk;
    std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
    out.append(chunk, dst - chunk);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out.append(kReplacement);
    if (errno == EILSEQ) {
      ++in;
      --in_left;
    } else {  // EINVAL: the input ends inside a sequence
      break;
    }
  }
  return true;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return lower(trim(value));
    }
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
  std::string label(charset);
  if (is_windows_1252_label(label)) label = "WINDOWS-1252";
  std::string out;
  if (iconv_decode(body, label.c_str(), out)) return out;
  return utf8_lossy(body);  // an unknown label: read as UTF-8
}

Result<HttpResponse> http_get(std::string_view url, const HttpOptions& options) {
  if (!curl_ready()) return Status(StatusCode::kInternal, "failed to initialise libcurl");
  if (url.find('\0') != std::string_view::npos) {
    return Status(StatusCode::kInvalidArgument, curl_easy_strerror(CURLE_URL_MALFORMAT));
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status(StatusCode::kInternal, "failed to initialise libcurl");
  std::string url_text(url);
  std::string raw_body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on worker threads
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &raw_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = error_text[0] ? error_text : curl_easy_strerror(rc);
    return Status(StatusCode::kUnavailable, std::move(message));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  response.body = decode_body(raw_body, content_type ? charset_of(content_type) : std::string());
  return response;
}

}  // namespace brivel::lua_modules
