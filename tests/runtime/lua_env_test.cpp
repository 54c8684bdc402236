// The Lua environment a lambda runs in, tested in-process.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "runtime/preload.h"
#include "runtime/event.h"
#include "lua/call.h"
#include "lua/script_text.h"
#include "lua/state.h"
#include "lua/text_form.h"

namespace brivel {
namespace {

// Exercises the Lua side of a lambda call directly: opening the libraries, loading scripts, the
// text of print and of errors, and turning events into Lua values and results into JSON. Each
// fixture test gets a new Lua state with the libraries and preloaded modules in place, runs small
// scripts in it and inspects what they leave on the stack. Table-driven tests reuse that state for
// their cases, so a case that pushes values by hand clears the stack first. The tests of host
// calls and memory limits build their own states, and the script text test needs none.
class LuaEnv : public ::testing::Test {
 protected:
  // The log filter is set again for each test because one test changes it, and print only examines
  // its arguments while info is enabled. The libraries open before the modules are preloaded,
  // since package.preload belongs to the package library. A failed ASSERT here makes GoogleTest
  // skip the test body.
  void SetUp() override {
    logging::init(logging::config_from_directive("brivel_lambda_server=info"));
    ASSERT_TRUE(runtime::open_safe_libraries(L()).ok());
    Status s = runtime::preload(L());
    ASSERT_TRUE(s.ok()) << s.message;
  }
  lua_State* L() { return state_.get(); }

  // Runs `code` and leaves its first result on the stack.
  Status eval(const std::string& code) {
    // A chunk that does not load is never called, and its status goes back unchanged. A chunk that
    // runs leaves exactly one value: a missing result becomes nil and further ones are dropped.
    // The caller has to pop it or clear the stack.
    if (Status s = lua::load_text(L(), code, "test"); !s.ok()) return s;
    return lua::pcall(L(), 0, 1);
  }
  // Folds a failure into the returned text, so that a comparison with the expected string prints
  // the Lua error. On success the stack is left as it was found.
  std::string eval_string(const std::string& code) {
    Status s = eval(code);
    if (!s.ok()) return "ERROR: " + s.message;
    // lua_tostring gives null for anything but strings and numbers, and a std::string must not be
    // built from null. Scripts therefore wrap booleans in tostring. The text is copied before the
    // pop, after which Lua may collect it.
    std::string out = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "<not a string>";
    lua_pop(L(), 1);
    return out;
  }

  // Belongs to one fixture object, so globals and loaded modules set by one test do not reach
  // another.
  lua::State state_;
};

TEST_F(LuaEnv, PrintArgsTextForms) {
  struct Case {
    std::string args;
    std::string text;
  };
  // Numbers show where the form changes. -2^63 fits a signed 64-bit integer and is printed
  // exactly, while 2^63 is one too large and comes out as its shortest digits padded with zeros,
  // 9223372036854776000. Negative zero loses its sign, and large or small values are written out
  // without an exponent.
  const Case cases[] = {
      {"", ""},
      {"nil, 1, 2.5, true, 'x'", "nil\t1\t2.5\ttrue\tx"},
      {"'a\\tb', 'c'", "a\tb\tc"},
      {"10, 10.0, 2^53", "10\t10\t9007199254740992"},
      {"0.1, 2^63, -2^63", "0.1\t9223372036854776000\t-9223372036854775808"},
      {"0/0, 1/0, -1/0, -0.0", "NaN\tinf\t-inf\t0"},
      {"1e-7, 1e100", "0.0000001\t1" + std::string(100, '0')},
      {"setmetatable({}, {__tostring = function() return 42 end})", "42"},
      {"setmetatable({}, {__tostring = function() return 'me' end})", "me"},
      {"setmetatable({}, {__name = 'Thing'}) ~= nil", "true"},
  };
  for (const auto& c : cases) {
    lua_settop(L(), 0);
    ASSERT_TRUE(lua::load_text(L(), "return " + (c.args.empty() ? "nil" : c.args), "t").ok());
    // With no arguments the chunk's nil is discarded by asking for zero results. print_args then
    // gets the range 1 to 0, which is how an empty argument list looks.
    if (c.args.empty()) {
      ASSERT_TRUE(lua::pcall(L(), 0, 0).ok());
    } else {
      // LUA_MULTRET keeps each returned value, including nils, so lua_gettop below equals the
      // number of arguments.
      ASSERT_TRUE(lua::pcall(L(), 0, LUA_MULTRET).ok());
    }
    Result<std::string> text = runtime::print_args(L(), 1, lua_gettop(L()));
    ASSERT_TRUE(text.ok()) << c.args << ": " << text.status().message;
    EXPECT_EQ(*text, c.text) << c.args;
  }
}

TEST_F(LuaEnv, PrintShapesOfObjectsAndFailures) {
  std::string bad_tostring = eval_string(
      "local ok, e = pcall(print, setmetatable({}, {__tostring = function() return {} end})) "
      "return tostring(e)");
  EXPECT_NE(bad_tostring.find("'__tostring' must return a string"), std::string::npos) << bad_tostring;
  std::string bad_utf8 = eval_string("local ok, e = pcall(print, 'a\\255') return tostring(e)");
  // rfind with position 0 can only match at the start, so this is a prefix test and whatever
  // follows the message is left open. The index in the message counts from zero: 'a' is valid at 0
  // and byte 255 follows at 1.
  EXPECT_EQ(bad_utf8.rfind("runtime error: error converting Lua string to String (invalid utf-8 "
                           "sequence of 1 bytes from index 1)",
                           0),
            0u)
      << bad_utf8;

  lua_settop(L(), 0);
  ASSERT_TRUE(lua::load_text(L(), "return {}, setmetatable({}, {__name = 'Thing'}), "
                                  "coroutine.create(print)", "t").ok());
  ASSERT_TRUE(lua::pcall(L(), 0, LUA_MULTRET).ok());
  Result<std::string> text = runtime::print_args(L(), 1, 3);
  ASSERT_TRUE(text.ok());
  // Addresses differ from run to run, so only their shape is matched. A __name field takes the
  // place of the word "table".
  EXPECT_TRUE(std::regex_match(*text, std::regex("table: 0x[0-9a-f]+\tThing: 0x[0-9a-f]+\tthread: 0x[0-9a-f]+")))
      << *text;
  lua_settop(L(), 0);
  // The JSON null value is distinct from Lua's nil, and its text differs too.
  lua::push_null(L());
  EXPECT_EQ(*lua::text_form(L(), 1), "null");
}

// The same invalid string passes at warn and raises an error at info, so whether print fails
// depends on the log filter. The second init acts on a state that already exists, which shows that
// the filter is not fixed when the state is set up.
TEST_F(LuaEnv, PrintIsSkippedWithoutLookingWhenInfoIsFiltered) {
  logging::init(logging::config_from_directive("brivel_lambda_server=warn"));
  EXPECT_EQ(eval_string("local ok = pcall(print, 'a\\255') return tostring(ok)"), "true");
  logging::init(logging::config_from_directive("brivel_lambda_server=info"));
  EXPECT_EQ(eval_string("local ok = pcall(print, 'a\\255') return tostring(ok)"), "false");
}

TEST_F(LuaEnv, SafeLibrarySet) {
  struct Case {
    std::string code;
    std::string result;
  };
  // Adjacent results are joined without a separator, so "falsetrue" means that require failed and
  // that the expected message was found. Plain Lua 5.1 has four package.loaders entries, one more
  // than expected here. The true passed to find turns off pattern matching.
  const Case cases[] = {
      {"return type(debug) .. type(ffi)", "nilnil"},
      {"return tostring(#package.loaders)", "3"},
      {"local ok, e = pcall(package.loadlib, 'x', 'y') return tostring(e)",
       "package.loadlib is disabled in safe mode"},
      {"local ok, e = pcall(require, 'ffi') return tostring(ok) .. "
       "tostring(e:find(\"can't load C modules in safe mode\", 1, true) ~= nil)",
       "falsetrue"},
      {"return tostring(require('inspect') == require('inspect'))", "true"},
      {"return require('inspect')({1, 2})", "{ 1, 2 }"},
      {"return require('inspect')._VERSION", "inspect.lua 3.1.0"},
      {"return type(require('string.buffer')) .. type(require('jit.util'))", "tabletable"},
      {"return type(io.open) .. type(os.time) .. type(bit.band) .. type(jit.version)",
       "functionfunctionfunctionstring"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_string(c.code), c.result) << c.code;
}

// The Lua-source modules reach a state on their first require; until then
// their package.preload entries must still behave as the module functions.
TEST_F(LuaEnv, PreloadedSourceModulesBehaveAsTheirFunctions) {
  struct Case {
    std::string code;
    std::string result;
  };
  // tostring shows only the first result of pcall, so "functiontrue" means a function that could
  // be dumped. Calling a preload entry directly bypasses require, which is why
  // package.loaded.ltn12 stays nil after two calls.
  const Case cases[] = {
      // Lua functions (a C function cannot be dumped).
      {"local out = '' for _, name in ipairs({'inspect', 'ltn12', 'socket.url', "
       "'socket.except', 'socket'}) do "
       "out = out .. type(package.preload[name]) .. tostring(pcall(string.dump, package.preload[name])) .. ' ' "
       "end return out",
       "functiontrue functiontrue functiontrue functiontrue functiontrue "},
      // Each call runs the module body again.
      {"local a, b = package.preload.ltn12('ltn12'), package.preload.ltn12() "
       "return tostring(a ~= b) .. ' ' .. a._VERSION .. ' ' .. tostring(package.loaded.ltn12)",
       "true LTN12 1.0.3 nil"},
      {"return tostring(require('socket').bind == require('socket.core').bind)", "true"},
      {"return tostring(require('socket').url == package.loaded['socket.url'])", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_string(c.code), c.result) << c.code;

  // The environment given to the entry is the one the module body runs in,
  // and messages carry the module's own chunk name.
  std::string e = eval_string(
      "setfenv(package.preload.ltn12, {}) local ok, e = pcall(require, 'ltn12') return e");
  // ltn12 must not have been loaded by the cases above, or require would return the stored module
  // without running its body. With an empty environment the first use of a global fails, and the
  // pattern leaves open which use that is and on what line.
  EXPECT_TRUE(std::regex_search(e, std::regex(R"(^ltn12\.lua:\d+: attempt to (call|index) global)"))) << e;
}

TEST_F(LuaEnv, LoadErrorsAreRendered) {
  Status syntax = lua::load_text(L(), "return +", "lambda");
  EXPECT_EQ(syntax.message.rfind("syntax error: [string \"lambda\"]:1:", 0), 0u) << syntax.message;
  // The leading ESC byte marks a precompiled chunk in Lua. It has to be refused at load time with
  // the same prefix as a syntax error.
  Status bytecode = lua::load_text(L(), "\x1bLJ\x02", "lambda");
  EXPECT_EQ(bytecode.message.rfind("syntax error: ", 0), 0u) << bytecode.message;

  Status runtime = eval("error('boom')");
  EXPECT_EQ(runtime.message.rfind("runtime error: [string \"test\"]:1: boom\nstack traceback:", 0), 0u)
      << runtime.message;
  Status table_error = eval("error({})");
  EXPECT_EQ(table_error.message.rfind("runtime error: table: 0x", 0), 0u) << table_error.message;
  Status nil_error = eval("error()");
  EXPECT_EQ(nil_error.message.rfind("runtime error: nil", 0), 0u) << nil_error.message;
  // An error raised by the host function itself carries no "runtime error: " prefix, unlike those
  // raised with error() above.
  Status host = eval("package.loadlib()");
  EXPECT_EQ(host.message.rfind("package.loadlib is disabled in safe mode\nstack traceback:", 0), 0u)
      << host.message;
  // Only the failure is checked, not its text. The fixture's state is built without an explicit
  // memory limit.
  Status memory = eval("return string.rep('x', 2^31 - 100)");
  EXPECT_FALSE(memory.ok());
}

// LuaJIT's CPU probe and its getrandom seeding are answered from
// per-thread caches that the link puts in front of them.
TEST(LuaJitHostCalls, CpuFeaturesMatchAcrossThreadsAndSeedsStayRandom) {
  // Each call opens a new state, so the CPU features are asked for again on the calling thread.
  // select(2, ...) drops the on/off flag and keeps the feature and optimisation names.
  auto jit_status = [] {
    lua::State state;
    EXPECT_TRUE(runtime::open_safe_libraries(state.get()).ok());
    luaL_dostring(state.get(), "return table.concat({select(2, jit.status())}, ' ')");
    return std::string(lua_tostring(state.get(), -1));
  };
  std::string here = jit_status();
  std::string there;
  // The thread is joined within the same statement, so there is fully written before it is read.
  std::thread([&] { there = jit_status(); }).join();
  EXPECT_EQ(here, there);
  // Two empty strings would also compare equal. "fold" is one of LuaJIT's optimisation names, so
  // finding it shows that the list has content.
  EXPECT_NE(here.find("fold"), std::string::npos) << here;

  // The wrapped syscall(): small getrandom requests come from the pool, each
  // byte once; anything else reaches the kernel.
  unsigned char a[32] = {}, b[32] = {}, zero[32] = {};
  EXPECT_EQ(syscall(SYS_getrandom, a, sizeof a, 0), 32);
  EXPECT_EQ(syscall(SYS_getrandom, b, sizeof b, 0), 32);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // The buffers start as zeros, so this shows that the call really wrote bytes and did not just
  // return the count.
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  // This takes 300 times 32, or 9600 bytes, so a pool smaller than that has to refill on the way,
  // and no request may come back short.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(syscall(SYS_getrandom, a, sizeof a, 0), 32);
  std::vector<unsigned char> large(4096);
  EXPECT_EQ(syscall(SYS_getrandom, large.data(), large.size(), 0), 4096);
  EXPECT_EQ(syscall(SYS_getpid), getpid());
}

TEST(LuaMemory, RunawayAllocationsFailWithNotEnoughMemory) {
  const std::string scripts[] = {
      "local t = {} local i = 0 while true do i = i + 1 t[i] = {i} end",
      "local s = {} for i = 1, 1e9 do s[#s+1] = tostring(i) .. 'abc' end",
      "local t = {} while true do t = {t, string.rep('y', 100)} end",
      "return string.rep('x', 2^30)",
  };
  for (const auto& script : scripts) {
    // Each script gets its own state, so memory used by one does not count against the next. The
    // limit is 33554432 bytes. The first three scripts keep all their tables or strings reachable,
    // so collection cannot help them, and the last asks for 32 times the limit at once.
    lua::State state(32 << 20);
    ASSERT_TRUE(runtime::open_safe_libraries(state.get()).ok());
    ASSERT_TRUE(lua::load_text(state.get(), script, "t").ok());
    Status s = lua::pcall(state.get(), 0, 0);
    EXPECT_NE(s.message.find("not enough memory"), std::string::npos) << script << ": " << s.message;
  }
}

TEST_F(LuaEnv, ReturnedValuesAsJson) {
  struct Case {
    std::string expr;
    std::string json;  // "<absent>" for no event_json, "ERR:" prefix for errors
  };
  // A table with the array marker, as event intake makes it.
  lua::push_array_marker(L());
  lua_createtable(L(), 0, 0);
  // The marker was pushed before the table, but lua_setmetatable takes the metatable from the top,
  // so the two change places. After lua_setglobal both are off the stack, and the global survives
  // the clearing in the loop below.
  lua_insert(L(), -2);
  lua_setmetatable(L(), -2);
  lua_setglobal(L(), "json_array");
  // A table with an element 1 is treated as an array: holes become null and named keys are
  // dropped, but at the top level such a table is an error. An empty table is an object unless it
  // carries the marker. Strings that are not valid UTF-8 become arrays of byte values, and object
  // keys come out sorted. Only a cycle counts as recursion, so the same table may appear twice.
  // 2^63 is written with an exponent inside a table but in plain digits on its own.
  const Case cases[] = {
      {"nil", "<absent>"},
      {"print", "<absent>"},
      {"true", "true"},
      {"1.5", "1.5"},
      {"2^63", "9223372036854776000"},
      {"1e-20", "0"},
      {"-0.0", "0"},
      {"0/0", "null"},
      {"-1/0", "null"},
      {"'a\"'", "\"a\\\"\""},
      {"'\\104\\255'", "[104,255]"},
      {"{}", "{}"},
      {"{a = {}, b = json_array}", "{\"a\":{},\"b\":[]}"},
      {"{z = 1, a = {y = 1e-20, b = 1.5e-7, c = 1e16, d = 123.25}}",
       "{\"a\":{\"b\":1.5e-7,\"c\":10000000000000000,\"d\":123.25,\"y\":0},\"z\":1}"},
      {"{n = {x = 2^63}}", "{\"n\":{\"x\":9.223372036854776e18}}"},
      {"{a = {1, 2, nil, 4, x = 'dropped'}}", "{\"a\":[1,2,null,4]}"},
      {"{a = {[1] = 'one', k = 'v'}}", "{\"a\":[\"one\"]}"},
      {"{a = 0/0, b = 1/0}", "{\"a\":null,\"b\":null}"},
      {"{s = 'q\"\\\\/\\b\\f\\n\\r\\t\\1'}", "{\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\"}"},
      {"{[true] = 1, [2.5] = 2}", "{\"2.5\":2,\"true\":1}"},
      {"{1, 2, 3}", "ERR:invalid type: sequence, expected a map at line 1 column 1"},
      {"{[1] = 1, a = 2}", "ERR:invalid type: sequence, expected a map at line 1 column 1"},
      {"json_array", "ERR:invalid type: sequence, expected a map at line 1 column 1"},
      {"{f = print}", "ERR:cannot serialize <function>"},
      {"{c = coroutine.create(print)}", "ERR:cannot serialize <thread>"},
      {"{[{}] = 1}", "ERR:key must be a string"},
      {"{[1/0] = 1}", "ERR:float key must be finite (got NaN or +/-inf)"},
      {"(function() local t = {} t.self = t return t end)()", "ERR:recursive table detected"},
      {"(function() local t = {} return {a = t, b = t} end)()", "{\"a\":{},\"b\":{}}"},
  };
  for (const auto& c : cases) {
    lua_settop(L(), 0);
    ASSERT_TRUE(eval("return " + c.expr).ok()) << c.expr;
    auto encoded = runtime::encode_json(L(), -1);
    // There are three outcomes: an error, success without any JSON, and success with text. The
    // outer result must be tested first, because its optional exists only on success.
    std::string got = !encoded.ok()         ? "ERR:" + encoded.status().message
                      : encoded->has_value() ? **encoded
                                             : "<absent>";
    EXPECT_EQ(got, c.json) << c.expr;
    if (!encoded.ok()) {
      EXPECT_EQ(encoded.status().code, StatusCode::kInvalidArgument);
    }
  }
}

TEST_F(LuaEnv, NestingLimitOfTheReturnedValue) {
  // Builds a chain with one table more than levels, since the loop adds to the outermost one. So
  // 126 gives 127 nested tables, which pass, and 127 gives 128, which do not. The check inside is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  auto nested = [&](int levels) {
    lua_settop(L(), 0);
    std::string code = "local t = {} local top = t for i = 1, " + std::to_string(levels) +
                       " do local n = {} t.x = n t = n end return top";
    EXPECT_TRUE(eval(code).ok());
    return runtime::encode_json(L(), -1);
  };
  EXPECT_TRUE(nested(126).ok());
  auto too_deep = nested(127);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.status().message.rfind("recursion limit exceeded at line 1 column", 0), 0u)
      << too_deep.status().message;
  // A very deep chain must end in the same error, not in exhausted native stack.
  auto hostile = nested(100000);
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.status().message.rfind("recursion limit exceeded", 0), 0u);
}

TEST_F(LuaEnv, EventIntakeShapes) {
  struct Case {
    std::optional<std::string> json;
    std::optional<std::string> data;
    std::string inspected;  // the event as inspect shows it, or "ERR:..."
  };
  // The data bytes arrive as base64 without padding, so "a" becomes "YQ", and they replace a
  // "data" key already in the JSON. An absent JSON text gives an empty table, while an empty one
  // is a parse error. A bare "ERR:" leaves the message open, so for "[1]" with data only the
  // status code is really checked.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "{}"},
      {std::nullopt, std::string("abc"), "{\n  data = \"YWJj\"\n}"},
      {std::nullopt, std::string("a"), "{\n  data = \"YQ\"\n}"},
      {std::nullopt, std::string(""), "{\n  data = \"\"\n}"},
      {std::string("{\"data\":1,\"k\":null}"), std::string("ab"),
       "{\n  data = \"YWI\",\n  k = <userdata 1>\n}"},
      {std::string("null"), std::string("ab"), "{\n  data = \"YWI\"\n}"},
      {std::string("[]"), std::nullopt, "{}"},
      {std::string(""), std::nullopt, "ERR:EOF while parsing a value at line 1 column 0"},
      {std::string("{} "), std::nullopt, "{}"},
      {std::string("{} {}"), std::nullopt, "ERR:trailing characters at line 1 column 4"},
      {std::string("[1]"), std::string("x"), "ERR:"},
  };
  for (const auto& c : cases) {
    Result<json::Value> event = runtime::parse_event(c.json, c.data);
    if (c.inspected.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(event.ok());
      EXPECT_EQ(event.status().code, StatusCode::kInvalidArgument);
      EXPECT_EQ(event.status().message.rfind(c.inspected.substr(4), 0), 0u) << event.status().message;
      continue;
    }
    ASSERT_TRUE(event.ok()) << event.status().message;
    lua_settop(L(), 0);
    // The chunk receives the event through its "..." parameter. The function therefore has to be
    // on the stack before push_event adds the single argument above it.
    ASSERT_TRUE(lua::load_text(L(), "return require('inspect')(...)", "t").ok());
    runtime::push_event(L(), *event);
    ASSERT_TRUE(lua::pcall(L(), 1, 1).ok());
    EXPECT_EQ(lua_tostring(L(), -1), c.inspected);
  }
}

TEST_F(LuaEnv, LargeIntegersArriveAsTheNearestDouble) {
  auto event = runtime::parse_event("[9007199254740993, 18446744073709551615, -9223372036854775808]",
                                  std::nullopt);
  ASSERT_TRUE(event.ok());
  lua_settop(L(), 0);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // 18446744073709551615 is 2^64 - 1 and rounds up to 2^64, while -2^63 is exact. Comparing inside
  // Lua avoids any rounding by number formatting.
  ASSERT_TRUE(lua::load_text(L(), "local e = ... return tostring(e[1] == 2^53 and e[2] == 2^64 and e[3] == -2^63)", "t").ok());
  runtime::push_event(L(), *event);
  ASSERT_TRUE(lua::pcall(L(), 1, 1).ok());
  EXPECT_STREQ(lua_tostring(L(), -1), "true");
}

TEST_F(LuaEnv, JsonArraysCarryTheProtectedMarker) {
  auto event = runtime::parse_event("{\"a\":[],\"n\":null}", std::nullopt);
  ASSERT_TRUE(event.ok());
  lua_settop(L(), 0);
  ASSERT_TRUE(lua::load_text(L(),
                             "local e = ... return tostring(getmetatable(e.a)) .. ' ' .. "
                             "tostring(pcall(setmetatable, e.a, {})) .. ' ' .. type(e.n) .. ' ' .. "
                             "tostring(getmetatable(e))",
                             "t")
                  .ok());
  runtime::push_event(L(), *event);
  ASSERT_TRUE(lua::pcall(L(), 1, 1).ok());
  // The first false is what getmetatable reports in place of the marker, and the second is the
  // failed attempt to replace it. A script can therefore not turn an empty array into an object
  // this way. JSON null arrives as userdata, so its key stays in the table, and a plain object has
  // no metatable.
  EXPECT_STREQ(lua_tostring(L(), -1), "false false userdata nil");
}

}  // namespace
}  // namespace brivel

namespace brivel {
namespace {

TEST(ScriptText, StartsWithStatementSeesPastBlanksAndComments) {
  struct Case {
    const char* script;
    bool statement;
  };
  // The result tells whether the first code is a statement keyword or a label, not whether the
  // script is valid: "handler = 1" is an assignment and gives false. A keyword must be a whole
  // word, so "localx" does not count. A long comment closes only with the same number of equals
  // signs, and one that never closes leaves no code to look at.
  const Case cases[] = {
      {"local M = {} return M", true},
      {"  \n\treturn { handler = f }", true},
      {"-- a comment\nif x then end", true},
      {"--[[ long\ncomment ]] while true do end", true},
      {"--[==[ holds ]] and ]=] ]==] repeat until true", true},
      {"::top:: goto top", true},
      {"{ handler = function() end }", false},
      {"localx = 1", false},
      {"handler = 1", false},
      {"--[[ never closed local", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lua::starts_with_statement(c.script), c.statement) << c.script;
  }
}

}  // namespace
}  // namespace brivel
