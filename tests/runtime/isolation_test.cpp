// Hostile lambdas through the real binary: each ends with a status for its
// own call, and the service goes on answering Noop and a hello lambda.
#include <gtest/gtest.h>

#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

using grpc::StatusCode;

// Sends awkward Lua handler bodies to a running service and checks both how each call ends and
// that the service still works afterwards. The suite starts the service once, so its tests share
// one process and whatever an earlier script left behind in it. In the table test each body is
// wrapped into a script, run, matched against an expected status and text, and followed by a
// health check. The second test keeps the service busy with parallel endless loops and checks that
// a later call still gets through.
class HostileLambdas : public LambdaService {
 protected:
  // A small per-call limit keeps the memory bombs quick; the time limit
  // makes endless loops end.
  static void SetUpTestSuite() {
    // 64 << 20 is 67108864, handed over as decimal text because environment values are strings.
    // The cases depend on this size: a string of 2^30 characters is 16 times as large, while a
    // result of 3000000 must still fit.
    start_service({{"LAMBDA_MEMORY_LIMIT", std::to_string(64 << 20)}, {"LAMBDA_TIME_LIMIT", "1500"}});
  }

  // Uses EXPECT checks, which record a failure without ending the test, so the case loop goes on
  // and one bad case does not hide the next. The argument only labels the output.
  static void expect_service_answers(const std::string& after) {
    RawReply noop = raw_call(*channel_, "/brivel.lambda.v1.Lambda/Noop", {""});
    EXPECT_TRUE(noop.status.ok()) << "Noop after " << after << ": " << noop.status.error_message();
    // The name travels in as JSON, through the handler and back out, so this covers event decoding
    // and result encoding as well as the call itself.
    LambdaReply hello = run("return { handler = function(e) return { hello = e.name } end }",
                            R"({"name":"world"})");
    EXPECT_TRUE(hello.status.ok()) << "hello after " << after << ": " << hello.status.error_message();
    EXPECT_EQ(hello.response.event_json(), R"({"hello":"world"})") << after;
  }
};

struct HostileCase {
  const char* name;
  const char* body;  // the handler's body
  StatusCode code;
  const char* text;  // in the status message, or in the event when OK; "a|b": either
};

// Tries the alternatives from left to right. With "stack overflow|run time limit exceeded" the
// first bar is at 14, so characters 0 to 13 are searched for first, then the rest from 15. An
// empty alternative, as a trailing bar would give, matches any text and would make the check pass
// without testing anything.
bool contains_one_of(const std::string& seen, const std::string& alternatives) {
  std::size_t from = 0;
  for (;;) {
    std::size_t bar = alternatives.find('|', from);
    // For the last alternative bar is npos, and the huge count that bar - from then gives is cut
    // by substr to the end of the string. This search must come before the npos test below, or the
    // last alternative would be skipped.
    if (seen.find(alternatives.substr(from, bar - from)) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

// The body stands on its own lines, so a line comment at its end cannot swallow the closing "end".
// A return in the body must be its last statement, since "end" follows directly.
std::string handler_script(const char* body) {
  return std::string("return { handler = function(event, context)\n") + body + "\nend }";
}

TEST_F(HostileLambdas, EachEndsWithItsOwnStatusAndTheServiceCarriesOn) {
  // A body that lets its error escape expects INTERNAL and is matched on the message; one that
  // catches the error or survives expects OK and is matched on the JSON. The sizes are chosen to
  // hit one limit: doubling s from one character reaches 2^26, the whole memory limit, after 26
  // rounds. The returned event holds just 41 small tables, but each level refers to the next
  // twice, giving 2^40 paths to write out, so the conversion has to be bounded on its own.
  const HostileCase cases[] = {
      // Native stack: recursion through nested C calls and coroutines. A slow
      // (sanitizer) build may reach the memory or time limit first.
      {"nested coroutine.wrap", "local function f() coroutine.wrap(f)() end f()", StatusCode::INTERNAL,
       "C stack overflow|not enough memory|run time limit exceeded"},
      {"nested coroutine.resume",
       "local function f() local co = coroutine.create(f) local ok, e = coroutine.resume(co) error(e, 0) end f()",
       StatusCode::INTERNAL, "C stack overflow|not enough memory|run time limit exceeded"},
      {"string.gsub callback", "local function f(s) return (s:gsub('.', f)) end f('ab')",
       StatusCode::INTERNAL, "C stack overflow|run time limit exceeded"},
      {"table.sort comparator",
       "local function f() table.sort({3, 2, 1}, function(a, b) f() return a < b end) end f()",
       StatusCode::INTERNAL, "stack overflow|run time limit exceeded"},
      {"__tostring through print",
       "local t t = setmetatable({}, { __tostring = function() print(t) end }) "
       "local ok, e = pcall(print, t) return { ok = ok, overflow = string.find(tostring(e), 'C stack overflow') ~= nil }",
       StatusCode::OK, R"({"ok":false,"overflow":true})"},
      {"require recursion",
       "package.preload.r = function() return require('r2') end "
       "package.preload.r2 = function() package.loaded.r = nil return require('r') end require('r')",
       StatusCode::INTERNAL, "loop or previous error loading module|stack overflow"},
      // LuaJIT has no room left for the message handler at its stack limit.
      {"Lua stack", "local function f() return 1 + f() end f()", StatusCode::INTERNAL,
       "stack overflow|error in error handling"},
      // Ending the process, and bytecode.
      {"os.exit", "os.exit(1)", StatusCode::INTERNAL, "os.exit is disabled"},
      {"loadstring of bytecode",
       "local f, e = loadstring(string.dump(function() return 1 end)) return { f = f == nil, e = e }",
       StatusCode::OK, "binary chunk"},
      {"load of bytecode from a reader",
       "local s = string.dump(function() return 1 end) local done "
       "local f, e = load(function() if done then return nil end done = true return s end) "
       "return { e = e }",
       StatusCode::OK, "binary chunk"},
      {"require of a bytecode file",
       "local p = os.tmpname() local fh = io.open(p, 'wb') fh:write(string.dump(function() return 1 end)) "
       "fh:close() package.path = p local ok, e = pcall(require, 'anything') os.remove(p) return { e = e }",
       StatusCode::OK, "binary chunk"},
      {"text chunks still load", "return { v = loadstring('return 41')() + load('return 1')() }",
       StatusCode::OK, R"({"v":42})"},
      // Memory.
      {"string.rep bomb", "local s = string.rep('x', 2^30)", StatusCode::INTERNAL, "not enough memory"},
      {"table bomb", "local t = {} for i = 1, 1e9 do t[i] = { i } end", StatusCode::INTERNAL,
       "not enough memory"},
      {"string concatenation bomb", "local s = 'x' while true do s = s .. s end", StatusCode::INTERNAL,
       "not enough memory"},
      // Its conversion counts against the time limit too, which a loaded
      // machine may reach before the size bound.
      {"exponential returned event", "local t = { 1 } for i = 1, 40 do t = { t, t } end return { x = t }",
       StatusCode::INTERNAL, "returned event too large|run time limit exceeded"},
      {"huge result within the limit", "return { s = string.rep('x', 3000000) }", StatusCode::OK, "xxxx"},
      // Run time.
      {"endless loop", "while true do end", StatusCode::INTERNAL, "run time limit exceeded"},
      {"endless loop that catches errors", "while true do pcall(function() while true do end end) end",
       StatusCode::INTERNAL, "run time limit exceeded"},
      {"jit.on does not bring compiled loops back", "jit.on() local x = 0 while true do x = x + 1 end",
       StatusCode::INTERNAL, "run time limit exceeded"},
      // Errors of every value type, and finalizers.
      {"error nil", "error(nil)", StatusCode::INTERNAL, "runtime error: nil"},
      {"error table", "error({})", StatusCode::INTERNAL, "runtime error: table"},
      {"error boolean", "error(true)", StatusCode::INTERNAL, "runtime error: true"},
      {"error thread", "error(coroutine.create(print))", StatusCode::INTERNAL, "runtime error: thread"},
      {"error with failing __tostring", "error(setmetatable({}, { __tostring = function() error('x') end }))",
       StatusCode::INTERNAL, "runtime error: table"},
      {"__gc that errors",
       "local p = newproxy(true) getmetatable(p).__gc = function() error('in gc') end "
       "p = nil collectgarbage() return {}",
       StatusCode::INTERNAL, "in gc"},
      {"__gc that allocates",
       "for i = 1, 100 do newproxy(true) end local p = newproxy(true) "
       "getmetatable(p).__gc = function() local t = {} for i = 1, 1e5 do t[i] = i end end "
       "p = nil collectgarbage() return { ok = true }",
       StatusCode::OK, R"({"ok":true})"},
      {"returned event with a metamethod that errors",
       "return setmetatable({}, { __index = function() error('no index') end })", StatusCode::INTERNAL,
       "no index"},
      // Coroutine tricks.
      {"yield across pcall", "local co = coroutine.wrap(function() pcall(coroutine.yield, 1) return 2 end) "
       "return { a = co(), b = co() }", StatusCode::OK, R"({"a":1,"b":2})"},
      {"resume a dead coroutine", "local co = coroutine.create(function() end) coroutine.resume(co) "
       "local ok, e = coroutine.resume(co) return { ok = ok, e = e }", StatusCode::OK, "dead coroutine"},
      {"yield from the handler", "coroutine.yield(1)", StatusCode::INTERNAL, "yield"},
  };
  for (const HostileCase& c : cases) {
    // Adds the case name to every failure reported until this iteration ends, including those from
    // the health check.
    SCOPED_TRACE(c.name);
    LambdaReply r = run(handler_script(c.body));
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    // Binding to a const reference also keeps a temporary alive, should the conditional produce
    // one, so seen stays valid for the checks below.
    const std::string& seen = c.code == StatusCode::OK ? r.response.event_json() : r.status.error_message();
    // The failure output is cut to 400 characters because one case returns 3000000 of them.
    EXPECT_TRUE(contains_one_of(seen, c.text)) << seen.substr(0, 400);
    expect_service_answers(c.name);
  }
  // An empty result means that no exit was seen within the 1 ms wait, so the process outlived the
  // whole table.
  EXPECT_FALSE(service_->wait_exit(std::chrono::milliseconds(1)).has_value());
}

TEST_F(HostileLambdas, ARunPastItsCallersDeadlineStopsAndFreesItsCore) {
  RawCallOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // One endless run per core, each abandoned by its caller; with a run-time
  // limit set they stop at once, so later calls are not kept waiting.
  std::vector<std::thread> callers;
  // The threads hold options by reference and only read it. It must outlive them, which the joins
  // below ensure.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      LambdaReply r = run(handler_script("while true do end"), std::nullopt, std::nullopt, options);
      // CANCELLED shows that the caller's deadline ended the run. Had the run-time limit done so,
      // the status would be INTERNAL, as for the endless loops in the table above.
      EXPECT_EQ(r.status.error_code(), StatusCode::CANCELLED) << r.status.error_message();
    });
  }
  // Joining here means all four calls have returned before the next one starts. It is also
  // required by std::thread, whose destructor ends the program if a thread was not joined.
  for (auto& t : callers) t.join();
  RawCallOptions patient;
  // The last call may take longer than the 300 ms given to the loops, but it still fails if those
  // loops hold on to their cores for too long.
  patient.timeout = std::chrono::milliseconds(1000);
  LambdaReply after = run(handler_script("return { ok = 1 }"), std::nullopt, std::nullopt, patient);
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
}

}  // namespace
}  // namespace brivel::testing
