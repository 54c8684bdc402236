// socket.http.request against a local HTTP server, and the charset decoding
// behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "lua_fixture.h"
#include "lua_modules/host/http_client.h"
#include "peers.h"

namespace brivel::lua_modules::testing {
namespace {

// The local server must be reached directly, whatever proxy the machine
// running the tests is configured with.
HttpPeer make_server() {
  // Unsetting a variable changes the whole process, so it must come before the first transfer.
  // Both spellings are listed because a client may read either one.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  // An entry pairs a path with the raw bytes to send back. /garbage lacks a status line, and the
  // empty reply of /silent is what the timeout and deadline tests wait on.
  return HttpPeer({
      {"/ok", http_response("200 OK", "text/plain", "hello")},
      {"/utf8", http_response("200 OK", "text/plain; charset=utf-8", "h\xC3\xA9")},
      {"/latin1", http_response("200 OK", "text/html; charset=ISO-8859-1", "caf\xE9 \x80")},
      {"/quoted", http_response("200 OK", "text/plain; format=flowed; charset=\"koi8-r\"", "\xC1")},
      {"/bad-utf8", http_response("200 OK", "text/plain", "a\xFF" "b")},
      {"/unknown-charset", http_response("200 OK", "text/plain; charset=x-nothing", "plain")},
      {"/missing", http_response("404 Not Found", "text/plain", "gone")},
      {"/error", http_response("503 Service Unavailable", "", "")},
      {"/redirect", http_response("302 Found", "text/plain", "", "Location: /ok\r\n")},
      {"/to-ftp", http_response("302 Found", "text/plain", "", "Location: ftp://127.0.0.1/x\r\n")},
      {"/garbage", "this is not http\r\n\r\n"},
      {"/silent", ""},
  });
}

struct RequestCase {
  const char* path;
  const char* expected;  // "<body>|<status>" or "error: <message>"
};

// An error status is a result here and not a raised error: /missing gives gone|404, and /error
// leaves nothing before the bar. /redirect reports the 200 of the page it ends at, not the 302.
TEST(HttpRequest, BodiesAndStatuses) {
  HttpPeer server = make_server();
  const RequestCase cases[] = {
      {"/ok", "hello|200"},
      {"/utf8", "h\xC3\xA9|200"},
      {"/latin1", "caf\xC3\xA9 \xE2\x82\xAC|200"},  // windows-1252 as browsers read Latin-1
      {"/quoted", "\xD0\xB0|200"},                   // koi8-r 0xC1 is U+0430
      {"/bad-utf8", "a\xEF\xBF\xBD" "b|200"},        // undecodable bytes become U+FFFD
      {"/unknown-charset", "plain|200"},
      {"/missing", "gone|404"},
      {"/error", "|503"},
      {"/redirect", "hello|200"},
  };
  LuaFixture lua;
  for (const RequestCase& c : cases) {
    // The address is pasted into a single-quoted Lua literal, so a path must hold no quote or
    // backslash. A nil body would make the concatenation raise, and eval would then return a text
    // starting with "error: ".
    std::string code = "local body, status = require('socket.http').request('" + server.url(c.path) +
                       "') return body .. '|' .. status";
    EXPECT_EQ(lua.eval(code), c.expected) << c.path;
  }
}

TEST(HttpRequest, FailuresRaiseTheClientText) {
  HttpPeer server = make_server();
  LuaFixture lua;
  // Here arg is Lua source and not a value: 42 is passed as a number, and an address needs its own
  // quotes. select(2, ...) picks the error text; had the request succeeded, it would pick the
  // body.
  auto error_of = [&](const std::string& arg) {
    std::string code = "return select(2, pcall(require('socket.http').request, ";
    code.append(arg).append("))");
    return lua.eval(code);
  };
  auto quoted = [](std::string url) {
    url.insert(url.begin(), '\'');
    url.push_back('\'');
    return url;
  };
  // A number is refused like a table or nil, although Lua's own string functions would accept 42
  // as text.
  EXPECT_EQ(error_of("{url = 'http://127.0.0.1/'}"), "Non-string request argument is not yet supported");
  EXPECT_EQ(error_of("42"), "Non-string request argument is not yet supported");
  EXPECT_EQ(error_of("nil"), "Non-string request argument is not yet supported");
  EXPECT_NE(error_of("'ftp://127.0.0.1/'").find("ftp"), std::string::npos);
  EXPECT_NE(error_of("'file:///etc/passwd'").find("file"), std::string::npos);
  // The limit on schemes must hold for redirect targets too: the first address is plain http, and
  // ftp appears only in the Location header.
  EXPECT_NE(error_of(quoted(server.url("/to-ftp"))).find("ftp"), std::string::npos);
  EXPECT_NE(error_of("'http://'").find("URL"), std::string::npos);
  // Lua turns the escape into a zero byte. Cutting the string there would leave a valid loopback
  // address, so the request must be refused as a whole.
  EXPECT_NE(error_of("'http://127.0.0.1\\0/'").find("URL"), std::string::npos);
  EXPECT_NE(error_of(quoted(server.url("/garbage"))).find("HTTP"), std::string::npos);
  EXPECT_NE(error_of("'http://127.0.0.1:1/'").find("onnect"), std::string::npos);
  EXPECT_NE(error_of("'http://bad..name/'").find("resolve"), std::string::npos);
}

TEST(HttpRequest, SilentServerTimesOut) {
  HttpPeer server = make_server();
  HttpOptions options;
  options.timeout_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  auto result = http_get(server.url("/silent"), options);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.status().message.find("imed out"), std::string::npos) << result.status().message;
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A request in flight ends with the call's run time, not with its own.
TEST(HttpRequest, StopsAtTheCallDeadline) {
  HttpPeer server = make_server();
  LuaFixture lua;
  // The deadline is an absolute time, so it is set after the fixture has prepared the state. pcall
  // hands the error to the script, which returns it as its result, so no "error: " prefix appears.
  lua::set_deadline(lua.state(), std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(lua.eval("return select(2, pcall(require('socket.http').request, '" +
                     server.url("/silent") + "'))"),
            lua::kRunTimeExceeded);
}

TEST(HttpCharset, ParsesContentType) {
  EXPECT_EQ(charset_of("text/html"), "");
  EXPECT_EQ(charset_of("text/html; charset=UTF-8"), "utf-8");
  EXPECT_EQ(charset_of("text/html;CharSet = \"Shift_JIS\" ; q=1"), "shift_jis");
  EXPECT_EQ(charset_of("text/html; format=flowed"), "");
  EXPECT_EQ(decode_body("\x82\xA0", "shift_jis"), "\xE3\x81\x82");  // HIRAGANA A
  // E2 82 opens a three-byte sequence whose last byte is missing; the two bytes together become
  // one U+FFFD.
  EXPECT_EQ(decode_body("ab\xE2\x82", "utf-8"), "ab\xEF\xBF\xBD");  // cut-off sequence
}

}  // namespace
}  // namespace brivel::lua_modules::testing
