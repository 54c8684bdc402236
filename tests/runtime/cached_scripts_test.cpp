// Scripts run from the code cache answer exactly as when compiled from
// their text: the first call of a text compiles it, the next ones load the
// kept bytecode.
#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

using Code = grpc::StatusCode;

// Runs Lua scripts through the service repeatedly and requires replies that match in status code,
// message and serialized response, so that a kept compilation cannot be told from a fresh one. A
// table of scripts covers success, syntax errors, runtime errors and a script that returns no
// table, each run twice in a row. A second test rewrites a stored script between calls by id and
// expects the new text to take effect at once. The last fixture starts the service with a cache
// limit of 0 and repeats the comparison there.
bool same_reply(const LambdaReply& a, const LambdaReply& b) {
  return a.status.error_code() == b.status.error_code() &&
         a.status.error_message() == b.status.error_message() &&
         a.response.SerializeAsString() == b.response.SerializeAsString();
}

TEST_F(LambdaService, ACachedScriptAnswersAsItsCompiledTextDid) {
  struct Case {
    std::string script;
    Code code;
    // Compared as a prefix, so a row can stop before text such as a traceback.
    std::string message_start;
  };
  const Case cases[] = {
      {"return { handler = function(event) return { n = event.n * 2, s = 'x' } end }", Code::OK, ""},
      // An expression script, compiled as "return " .. script.
      {"{ handler = function(event) return { n = event.n + 1 } end }", Code::OK, ""},
      {"local M = {}\nfunction M.handler(\n  return 1\nend\nreturn M", Code::INTERNAL,
       "syntax error: [string \"lambda\"]:3:"},
      {"local M = {}\n\nfunction M.handler(event)\n  local t = nil\n  return t.x\nend\nreturn M",
       Code::INTERNAL, "runtime error: [string \"lambda\"]:5: attempt to index local 't'"},
      // An error three calls deep: positions and names of every frame.
      {"local M = {}\n"
       "local function inner(x)\n"
       "  if x > 2 then error('deep ' .. x) end\n"
       "  return inner(x + 1) + 1\n"
       "end\n"
       "local function middle() return 1 + inner(0) end\n"
       "function M.handler(event) return { v = middle() } end\n"
       "return M",
       Code::INTERNAL, "runtime error: [string \"lambda\"]:3: deep 3\nstack traceback:"},
      {"local M = {}\nerror('at load')\nreturn M", Code::INTERNAL,
       "runtime error: [string \"lambda\"]:2: at load"},
      {"return 5", Code::INTERNAL, "error converting Lua integer to table"},
  };
  // With n = 20 the first script answers n = 40 and the second n = 21. Those values are not
  // asserted: the table fixes the code and the start of the message, and same_reply ties the
  // second run to the first.
  for (const Case& c : cases) {
    LambdaReply compiled = run(c.script, R"({"n": 20})");
    LambdaReply cached = run(c.script, R"({"n": 20})");
    EXPECT_EQ(compiled.status.error_code(), c.code) << c.script;
    EXPECT_EQ(compiled.status.error_message().rfind(c.message_start, 0), 0u)
        << c.script << "\n" << compiled.status.error_message();
    EXPECT_TRUE(same_reply(compiled, cached))
        << c.script << "\nfirst:  " << compiled.status.error_message() << compiled.response.event_json()
        << "\nsecond: " << cached.status.error_message() << cached.response.event_json();
  }
  // The nested error's traceback names each frame with its line.
  LambdaReply nested = run(cases[4].script);
  // Index 4 is the script with the nested functions, so a row added before it must move this
  // index. inner runs with x = 0, 1, 2 and 3 before it raises. Its recursive call is followed by
  // "+ 1" and is thus no tail call, which would drop the calling frames from the traceback.
  const std::string& text = nested.status.error_message();
  EXPECT_NE(text.find("[string \"lambda\"]:4: in function 'inner'"), std::string::npos) << text;
  EXPECT_NE(text.find("[string \"lambda\"]:6: in function 'middle'"), std::string::npos) << text;
  EXPECT_NE(text.find("[string \"lambda\"]:7: in function <[string \"lambda\"]:7>"),
            std::string::npos)
      << text;
}

TEST_F(LambdaService, AScriptChangedInTheStoreRunsInItsNewFormOnTheNextCall) {
  store_->put_lambda("changing", "return { handler = function() return { v = 1 } end }");
  EXPECT_EQ(run_id("changing").response.event_json(), R"({"v":1})");
  EXPECT_EQ(run_id("changing").response.event_json(), R"({"v":1})");
  // Same length, one byte apart.
  store_->put_lambda("changing", "return { handler = function() return { v = 2 } end }");
  EXPECT_EQ(run_id("changing").response.event_json(), R"({"v":2})");
  // Going back to the first text must give 1 again, whether or not its bytecode is still kept.
  store_->put_lambda("changing", "return { handler = function() return { v = 1 } end }");
  EXPECT_EQ(run_id("changing").response.event_json(), R"({"v":1})");
  store_->put_lambda("changing", "return { handler = function() error('now broken') end }");
  EXPECT_EQ(run_id("changing").status.error_message().rfind("runtime error: [string \"lambda\"]:1: now broken", 0), 0u);
}

// With the cache off every call compiles, and answers the same.
class UncachedService : public LambdaService {
 protected:
  // GoogleTest calls this once before the suite's first test. It hides the inherited function, so
  // the tests below get a service started with this setting.
  static void SetUpTestSuite() { start_service({{"CODE_CACHE_LIMIT", "0"}}); }
};

TEST_F(UncachedService, EveryCallCompilesAndAnswersTheSame) {
  const std::string script = "local M = {}\nfunction M.handler(e)\n  error('line three')\nend\nreturn M";
  LambdaReply first = run(script);
  LambdaReply second = run(script);
  EXPECT_EQ(first.status.error_message().rfind("runtime error: [string \"lambda\"]:3: line three", 0), 0u)
      << first.status.error_message();
  EXPECT_TRUE(same_reply(first, second));
  EXPECT_EQ(run("return { handler = function() return { ok = true } end }").response.event_json(),
            R"({"ok":true})");
}

}  // namespace
}  // namespace brivel::testing
