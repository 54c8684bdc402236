// crc16, mime, socket.headers, socket.dns, socket.except and the time
// functions of socket.core.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "lua_fixture.h"
#include "util/base64.h"
#include "lua_modules/host/crc16.h"

namespace brivel::lua_modules::testing {
namespace {

// One row of a table test: a Lua chunk and the text that lua.eval must give for it. Results are
// compared as text, so the number 12739 is expected as "12739" and a missing value as "nil". Rows
// that check an error return select(2, pcall(...)), which turns the error message into an ordinary
// result.
struct EvalCase {
  const char* code;
  const char* expected;
};

// Runs every row in one shared Lua state, so a row that set a global or altered a module table
// would affect the rows after it; keep rows to locals. The ASSERT returns only from this helper,
// not from the calling test.
void expect_all(const EvalCase* begin, const EvalCase* end) {
  LuaFixture lua;
  ASSERT_TRUE(lua.entry_points_ok());
  // EXPECT keeps going after a mismatch, and the streamed chunk tells which row failed.
  for (const EvalCase* c = begin; c != end; ++c) EXPECT_EQ(lua.eval(c->code), c->expected) << c->code;
}

TEST(Crc16, ComputesXmodem) {
  // 0x31C3 is 12739 in decimal, the value the Lua rows below expect for the same digits.
  EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);
  EXPECT_EQ(crc16_xmodem(""), 0);
  // The explicit length is needed: a plain "\0" literal would convert to an empty string. The
  // register starts at 0, so a zero byte leaves it at 0, the same result as no input.
  EXPECT_EQ(crc16_xmodem(std::string(1, '\0')), 0);
  EXPECT_EQ(crc16_xmodem("A"), 0x58E5);
}

TEST(Crc16, LuaArguments) {
  // The doubled backslashes leave the decimal escapes to Lua: \195\169 is the two-byte UTF-8 form
  // of one letter, so that checksum covers three bytes. A lone \255 is not valid UTF-8 and must be
  // refused during argument conversion, before any checksum is made.
  const EvalCase cases[] = {
      {"return require('crc16').compute('123456789')", "12739"},
      {"return require('crc16').compute('')", "0"},
      {"return require('crc16').compute(123456789)", "12739"},  // number -> its string form
      {"return require('crc16').compute(1.5) == require('crc16').compute('1.5')", "true"},
      {"return require('crc16').compute('h\\195\\169')", "21774"},
      {"return select(2, pcall(require('crc16').compute, {}))",
       "bad argument #1 to `compute`: error converting Lua table to String (expected string or number)"},
      {"return select(2, pcall(require('crc16').compute))",
       "bad argument #1 to `compute`: error converting Lua nil to String (expected string or number)"},
      {"return select(2, pcall(require('crc16').compute, '\\255'))",
       "bad argument #1 to `compute`: error converting Lua string to String "
       "(invalid utf-8 sequence of 1 bytes from index 0)"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(Base64, RoundTripsAndPads) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  // The length 3 keeps the trailing zero byte, which a C string would drop. The bits regroup as
  // 111111 111111 111000 000000, that is 63, 63, 56, 0, or "//4A".
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
  // Lengths 0 to 4 cover each remainder modulo 3, hence each amount of padding, and the last
  // string adds bytes outside printable ASCII.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\x01\x02\xff"}) {
    auto decoded = base64_decode(base64_encode(s));
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(decoded.ok()) << s;
    EXPECT_EQ(*decoded, s);
  }
}

TEST(Base64, RejectsNonCanonicalInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"YQ", "Invalid padding."},              // padding missing
      {"YQ=", "Invalid padding."},             // padding short
      {"YWJj=", "Invalid padding."},           // padding where none belongs
      {"Y", "Invalid input length."},
      {"YQ===", "Invalid symbol 61, offset 2."},
      {"=YWJ", "Invalid symbol 61, offset 0."},
      {"YW Jj", "Invalid symbol 32, offset 2."},
      {"YW-j", "Invalid symbol 45, offset 2."},  // URL-safe alphabet is not accepted
      {"YR==", "Invalid last symbol 82, offset 1."},  // non-zero unused bits
      {"YWI=", nullptr},                        // "ab": valid
      {"YWJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& [input, message] : cases) {
    auto decoded = base64_decode(input);
    if (!message) {
      EXPECT_TRUE(decoded.ok()) << input;
    } else {
      ASSERT_FALSE(decoded.ok()) << input;
      EXPECT_EQ(decoded.status().message, message) << input;
    }
  }
}

TEST(Mime, LuaFunctions) {
  // The two directions differ in what they accept. b64 takes arbitrary bytes, while unb64 must
  // produce UTF-8: "AP8=" decodes to the bytes 0 and 255, and the second one fails at index 1. A
  // number is encoded from its text, so 12 gives the encoding of "12".
  const EvalCase cases[] = {
      {"return require('mime').b64('abc')", "YWJj"},
      {"return require('mime').b64('ab')", "YWI="},
      {"return require('mime').b64('\\0\\255')", "AP8="},  // any bytes
      {"return require('mime').b64(12)", "MTI="},
      {"return require('mime').unb64('aMOpbGxv')", "h\xC3\xA9llo"},
      {"return require('mime').unb64('')", ""},
      {"return select(2, pcall(require('mime').unb64, 'AP8='))",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"return select(2, pcall(require('mime').unb64, 'YQ'))", "Invalid padding."},
      {"return select(2, pcall(require('mime').unb64, nil))",
       "bad argument #1 to `unb64`: error converting Lua nil to String (expected string or number)"},
      {"return select(2, pcall(require('mime').b64, {}))",
       "bad argument #1 to `b64`: error converting Lua table to String (expected string or number)"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(Headers, CanonicNames) {
  // Keys are lower case and lookup is case-sensitive, which is why 'Content-Type' finds nothing.
  // The count of 91 has to be changed whenever an entry is added or removed.
  const EvalCase cases[] = {
      {"local n = 0 for _ in pairs(require('socket.headers').canonic) do n = n + 1 end return n", "91"},
      {"return require('socket.headers').canonic['content-md5']", "Content-MD5"},
      {"return require('socket.headers').canonic['content-type']", "Content-Type"},
      {"return require('socket.headers').canonic['www-authenticate']", "WWW-Authenticate"},
      {"return require('socket.headers').canonic.te", "TE"},
      {"return require('socket.headers').canonic.etag", "ETag"},
      {"return require('socket.headers').canonic['x-mailer']", "X-Mailer"},
      {"return require('socket.headers').canonic['x-unknown']", "nil"},
      {"return require('socket.headers').canonic['Content-Type']", "nil"},
      // Every value, lower-cased, is its key.
      {"for k, v in pairs(require('socket.headers').canonic) do "
       "if v:lower() ~= k then return k end end return 'ok'",
       "ok"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Failing lookups use a name with an empty label: the resolver refuses it
// without asking any name server, so the tests need no network.
TEST(Dns, LookupsAndErrors) {
  // A numeric address must give exactly one entry, not one per socket type. For localhost the row
  // searches the list, since it may also hold ::1 and the order depends on the machine. Only the
  // type of the host name is checked for the same reason.
  const EvalCase cases[] = {
      {"local r = require('socket.dns').getaddrinfo('127.0.0.1') "
       "return #r .. ' ' .. r[1].family .. ' ' .. r[1].addr",
       "1 inet 127.0.0.1"},
      {"local r = require('socket.dns').getaddrinfo('::1') return r[1].family .. ' ' .. r[1].addr",
       "inet6 ::1"},
      {"local r = require('socket.dns').getaddrinfo('localhost') "
       "for _, a in ipairs(r) do if a.addr == '127.0.0.1' then return a.family end end",
       "inet"},
      {"return type(require('socket.dns').gethostname())", "string"},
      {"return (select(2, pcall(require('socket.dns').getaddrinfo, 'bad..name')))",
       "Name or service not known"},
      {"return select(2, pcall(require('socket.dns').getaddrinfo, {}))",
       "bad argument #1 to `getaddrinfo`: error converting Lua table to String (expected string or "
       "number)"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(SocketExcept, TryAndProtect) {
  // select('#') counts nils too, so 3 shows that the nil in the middle survives. The {code = 7}
  // row matters because a try failure is a table as well: protect has to tell the two apart and
  // convert only its own.
  const EvalCase cases[] = {
      // try passes its arguments through when the first is true.
      {"local s = require('socket') return select('#', s.try(1, nil, 3))", "3"},
      // protect turns a try failure into nil, message.
      {"local s = require('socket') local f = s.protect(function() s.try(nil, 'boom') end) "
       "local a, b = f() return tostring(a) .. ' ' .. b",
       "nil boom"},
      {"local s = require('socket') local f = s.protect(function(x, y) return x + y, 'z' end) "
       "return table.concat({f(1, 2)}, ',')",
       "3,z"},
      // The finalizer runs before the error leaves try.
      {"local s = require('socket') local done = false "
       "local try = s.newtry(function() done = true end) "
       "local f = s.protect(function() try(false, 'x') end) f() return done",
       "true"},
      // Other errors pass through protect unchanged.
      {"local s = require('socket') local f = s.protect(function() error({code = 7}) end) "
       "local ok, e = pcall(f) return tostring(ok) .. ' ' .. e.code",
       "false 7"},
      // try's error outside protect is a table whose text is the message.
      {"local s = require('socket') local ok, e = pcall(s.try, nil, 'oops') return tostring(e)",
       "oops"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(SocketTime, GettimeAndSleep) {
  LuaFixture lua;
  double now = static_cast<double>(std::time(nullptr));
  double lua_now = std::stod(lua.eval("return string.format('%.3f', require('socket').gettime())"));
  // std::time drops the fraction of a second, so the two clocks can differ by almost 1 s even when
  // read together; 2.0 leaves room for that and for a slow run.
  EXPECT_NEAR(lua_now, now, 2.0);
  // The lower bound sits a little under the requested 0.05 s to allow for clock rounding; the
  // upper one only catches a grossly long sleep on a busy machine.
  EXPECT_EQ(lua.eval("local s = require('socket') local t = s.gettime() s.sleep(0.05) "
                     "local d = s.gettime() - t return d >= 0.045 and d < 2"),
            "true");
  // A numeric string counts as a number, and a negative or NaN duration must return promptly
  // without raising an error.
  EXPECT_EQ(lua.eval("local s = require('socket') local t = s.gettime() s.sleep('0.01') s.sleep(-5) "
                     "s.sleep(0/0) return s.gettime() - t < 2"),
            "true");
  EXPECT_EQ(lua.eval("return select(2, pcall(require('socket').sleep, {}))"),
            "bad argument #1 to `sleep`: error converting Lua table to number (expected number)");
  // Unlike '0.01' above, this string does not parse as a number, so it fails in conversion.
  EXPECT_EQ(lua.eval("return select(2, pcall(require('socket').sleep, 'soon'))"),
            "bad argument #1 to `sleep`: error converting Lua string to number (expected number)");
}

}  // namespace
}  // namespace brivel::lua_modules::testing
