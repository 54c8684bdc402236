/*
 * Fetches a URL with one GET and returns the body as UTF-8 together with the status. http_get
 * first asks the thread's stubs, then checks the URL and the deadline, sets up a curl handle and
 * passes it to perform_transfer, while the write callback fills a BodySink. On success the charset
 * from the content type picks the decoder: a UTF-8 check with replacements, or iconv. Raw and
 * decoded bytes are both charged to options.memory, so a refused growth in either step ends in the
 * same out-of-memory status.
 */
#include "lua_modules/host/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <limits>
#include <memory>

#include "lua/state.h"
#include "lua_modules/host/curl_agent.h"
#include "scheduler/io_loop.h"
#include "util/utf8.h"

namespace brivel::lua_modules {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// libcurl's own bound on string options (CURL_MAX_INPUT_LENGTH).
constexpr std::size_t kMaxUrlBytes = 8000000;

bool curl_ready() {
  // Runs once, even when several threads arrive together; a failure is remembered, not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What the write callback fills; `out_of_memory` tells a refused growth
// apart from other write failures.
struct BodySink {
  CountedBytes body;
  bool out_of_memory = false;
};

// A count short of what curl offers stops the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (!sink->body.append(std::string_view(data, n))) {
    // curl reports a short count as a mere write error, so the reason is kept here for
    // transfer_failure.
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

// A non-zero result aborts the transfer.
int check_stopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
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
  // Matched exactly, so the label must already be in lower case, as charset_of returns it.
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",    "cp1252",          "cp819",    "csisolatin1",
      "ibm819",         "iso-8859-1", "iso-ir-100",    "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",       "latin1",   "us-ascii",
      "windows-1252",   "x-cp1252",
  };
  return std::find(std::begin(kLabels), std::end(kLabels), label) != std::end(kLabels);
}

// Copies valid runs and puts one U+FFFD for each bad sequence. If check_utf8 reports valid_up_to 1
// and error_len 1 for the bytes a, 0xFF, b, this appends a and U+FFFD, and b follows on the next
// pass. False means that `out` refused to grow.
bool utf8_lossy(std::string_view bytes, CountedBytes& out) {
  while (!bytes.empty()) {
    auto err = check_utf8(bytes);
    if (!err) return out.append(bytes);
    if (!out.append(bytes.substr(0, err->valid_up_to)) || !out.append(kReplacement)) return false;
    // error_len 0: the input ends inside a sequence.
    std::size_t skip = err->error_len == 0 ? bytes.size() - err->valid_up_to : err->error_len;
    bytes.remove_prefix(err->valid_up_to + skip);
  }
  return true;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

enum class Decoded { kDone, kUnknownCharset, kOutOfMemory };

// Each round converts what fits in the chunk and appends it; iconv advances `in` and lowers
// in_left itself, so the next round goes on from there. An empty body skips the loop and is kDone.
Decoded iconv_decode(std::string_view bytes, const char* charset, CountedBytes& out) {
  iconv_t raw = iconv_open("UTF-8", charset);
  if (raw == reinterpret_cast<iconv_t>(-1)) return Decoded::kUnknownCharset;
  std::unique_ptr<void, IconvCloser> cd(raw);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[4096];
  while (in_left > 0) {
    char* dst = chunk;
    std::size_t dst_left = sizeof chunk;
    std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
    // Saved before append, whose allocation could overwrite errno.
    int err = io::last_errno();
    if (!out.append(std::string_view(chunk, dst - chunk))) return Decoded::kOutOfMemory;
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (err == E2BIG) continue;
    if (!out.append(kReplacement)) return Decoded::kOutOfMemory;
    if (err == EILSEQ) {
      // Skips a single byte, so decoding can pick up again at the next one; each rejected byte
      // gets its own replacement.
      ++in;
      --in_left;
    } else {  // EINVAL: the input ends inside a sequence
      break;
    }
  }
  return Decoded::kDone;
}

Status out_of_memory() { return Status::ResourceExhausted(kNotEnoughMemory); }

// The transfer's time limit: the request's own, or what is left until the
// deadline when that is less. nullopt when the deadline has passed already.
struct TimeLimit {
  long ms;
  bool set_by_deadline;
};

// With timeout_seconds 30 and 1200 ms to the deadline the result is {1200, true}; with 45000 ms
// left it is {30000, false}.
std::optional<TimeLimit> transfer_time_limit(const HttpOptions& options) {
  long own = options.timeout_seconds * 1000;
  if (!options.deadline) return TimeLimit{own, false};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *options.deadline - std::chrono::steady_clock::now());
  // The cast truncates, so less than a millisecond left also counts as passed. That keeps 0, which
  // libcurl reads as no timeout, from coming out of the deadline.
  if (left.count() <= 0) return std::nullopt;
  if (left.count() >= own) return TimeLimit{own, false};
  return TimeLimit{static_cast<long>(left.count()), true};
}

Status transfer_failure(CURLcode rc, const char* error_text, const BodySink& sink,
                        const HttpOptions& options, const TimeLimit& limit) {
  // Tested first: a refused append arrives as a write error and a declared length over the limit
  // as CURLE_FILESIZE_EXCEEDED, yet both mean the memory bound.
  if (sink.out_of_memory || rc == CURLE_FILESIZE_EXCEEDED) return out_of_memory();
  bool stopped = rc == CURLE_ABORTED_BY_CALLBACK && options.stopped && options.stopped();
  // curl may time out a millisecond before the deadline: trust the limit.
  if (stopped || (rc == CURLE_OPERATION_TIMEDOUT && limit.set_by_deadline)) {
    return Status::DeadlineExceeded(lua::kRunTimeExceeded);
  }
  return Status::Unavailable(error_text[0] ? error_text : curl_easy_strerror(rc));
}

}  // namespace

// Returns the first charset parameter, trimmed, unquoted and in lower case, or an empty string
// when there is none: text/html; Charset="UTF-8" gives utf-8.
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
    // `next` counts from just after the semicolon. In a;b;charset=x the first semicolon is at 1
    // and next is 1, so 1 + 1 + 1 = 3 is the second.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return {};
}

bool decode_body_in_place(CountedBytes& body, std::string_view charset) {
  bool as_utf8 = charset.empty() || charset == "utf-8" || charset == "utf8";
  if (as_utf8 && !check_utf8(body.view())) return true;  // nothing to replace: no copy
  // Charged to the same account as the raw body, and both exist until the move below, so a body
  // that fitted as received can still run out here.
  CountedBytes decoded(body.account());
  if (as_utf8) {
    if (!utf8_lossy(body.view(), decoded)) return false;
  } else {
    std::string label(charset);
    if (is_windows_1252_label(label)) label = "WINDOWS-1252";
    switch (iconv_decode(body.view(), label.c_str(), decoded)) {
      case Decoded::kDone:
        break;
      case Decoded::kOutOfMemory:
        return false;
      case Decoded::kUnknownCharset:  // read as UTF-8
        return decode_body_in_place(body, "utf-8");
    }
  }
  body = std::move(decoded);
  return true;
}

// Works without an account. A failed append or decode yields an empty string, which a caller can't
// tell from an empty body.
std::string decode_body(std::string_view body, std::string_view charset) {
  CountedBytes bytes;
  if (!bytes.append(body) || !decode_body_in_place(bytes, charset)) return {};
  return std::string(bytes.view());
}

namespace {

// Per thread, so stubs set on one thread do not affect requests made on another.
thread_local const HttpStubs* t_stubs = nullptr;

Result<HttpResponse> stubbed_response(Result<StubbedHttpAnswer> answer, const HttpOptions& options) {
  if (!answer.ok()) return answer.status();
  HttpResponse response{CountedBytes(options.memory), answer->status};
  if (!response.body.append(answer->body) ||
      !decode_body_in_place(response.body, charset_of(answer->content_type))) {
    return out_of_memory();
  }
  return response;
}

}  // namespace

// Keeps only the pointer, so `stubs` must outlive this object. Scopes nest: each puts back what it
// found, which needs them to end in reverse order on the same thread.
ScopedHttpStubs::ScopedHttpStubs(const HttpStubs* stubs) : previous_(t_stubs) { t_stubs = stubs; }

ScopedHttpStubs::~ScopedHttpStubs() { t_stubs = previous_; }

Result<HttpResponse> http_get(std::string_view url, const HttpOptions& options) {
  if (t_stubs != nullptr) {
    // An empty answer falls through to a real transfer; a stubbed one skips the URL and deadline
    // checks below.
    if (auto answer = (*t_stubs)("GET", url)) return stubbed_response(std::move(*answer), options);
  }
  if (!curl_ready()) return Status::Internal("failed to initialise libcurl");
  // Longer URLs curl refuses anyway; refusing them first saves the copy.
  if (url.find('\0') != std::string_view::npos || url.size() > kMaxUrlBytes) {
    // c_str() would end the URL at an embedded zero, and curl would fetch a different address.
    return Status::InvalidArgument(curl_easy_strerror(CURLE_URL_MALFORMAT));
  }
  std::optional<TimeLimit> limit = transfer_time_limit(options);
  if (!limit) return Status::DeadlineExceeded(lua::kRunTimeExceeded);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Internal("failed to initialise libcurl");
  std::string url_text(url);
  BodySink sink{CountedBytes(options.memory)};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  if (curl_easy_setopt(h, CURLOPT_URL, url_text.c_str()) != CURLE_OK) {
    return Status::InvalidArgument(curl_easy_strerror(CURLE_URL_MALFORMAT));
  }
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set for redirects too, since libcurl's default for them also admits FTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit->ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on worker threads
  // Transfers share one multi handle: no connection outlives its call, and
  // none is looked for among the other calls' connections (a walk of every
  // open connection to the same host, per transfer).
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (options.stopped) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stopped);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options.stopped);
    // libcurl calls the progress function only once this is 0; by default it is 1.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.memory) {
    // A declared length that cannot fit fails before any of the body comes.
    auto left = static_cast<curl_off_t>(
        std::min<std::size_t>(options.memory->left(), std::numeric_limits<curl_off_t>::max()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, left);
  }

  CURLcode rc = perform_transfer(h, &options.stopped);
  if (rc != CURLE_OK) return transfer_failure(rc, error_text, sink, options, *limit);
  HttpResponse response{std::move(sink.body)};
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  // Copied out now, because content_type points into the handle's memory, which the reset below
  // frees.
  std::string charset = content_type ? charset_of(content_type) : std::string();
  curl.reset();  // the connection's buffers go before the decoded copy is made
  if (!decode_body_in_place(response.body, charset)) return out_of_memory();
  return response;
}

}  // namespace brivel::lua_modules
