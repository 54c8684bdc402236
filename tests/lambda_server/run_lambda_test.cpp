// RunLambda from request to response, against the real binary.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brivel/store/v1/lambda_ops.pb.h"

#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

// Sends small Lua scripts to the running service and checks the status, the JSON event, the
// separate event data and, where it matters, the log lines that come back. Most tests hand a
// script to run(); those that care about the store's answer or need two named lambdas call
// run_id() instead, after setting up store_. Log checks take a mark before the call and search
// from there. Replies are compared after the call has returned, so effects on files or on later
// calls can be checked straight away. The later tests look at what must hold between calls: fresh
// state, finalizers, parallel runs, timeouts and a process that stays up.
const std::string kFindLambda = "/brivel.store.v1.Store/FindLambda";

using Code = grpc::StatusCode;

TEST_F(LambdaService, HelloRoundTripWithEventAndData) {
  // Taken before the call, so that the log checks below search from this point and not from the
  // start of the log.
  auto mark = log_mark();
  // The arguments after the script are the event JSON and the event data. The handler finds the
  // data as event.data, next to the fields of the JSON.
  LambdaReply r = run(R"(
    return { handler = function(event, context)
      print("hi", event.name)
      return { greeting = "hello " .. event.name, data = event.data .. "!", ctx = tostring(context ~= nil) }
    end })",
                      R"({"name":"bob"})", "abc");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The returned data field is taken out of the JSON and travels as event_data, so it must not
  // show here. The keys are compared in sorted order, ctx before greeting, though the handler
  // wrote greeting first.
  EXPECT_EQ(r.response.event_json(), R"({"ctx":"true","greeting":"hello bob"})");
  // The bytes "abc" reach the handler as base64, "YWJj". The handler appends "!" and its string
  // comes back as it is, with no decoding on the way out.
  EXPECT_EQ(r.response.event_data(), "YWJj!");
  EXPECT_FALSE(r.response.has_stderr());
  // print joins its arguments with a tab and ends them with a newline, so print("hi", event.name)
  // becomes "hi\tbob\n" in the log.
  EXPECT_TRUE(log_has(mark, "INFO  brivel_lambda_server_new::preload] hi\tbob\n")) << log_since(mark);
  // The length counts the 3 raw bytes sent, not the 4 characters of their base64 form.
  EXPECT_TRUE(log_has(mark, "Supplemental event data has been mixed in len=3"));
  EXPECT_TRUE(log_has(mark, "Lambda response is event: Some("));
}

TEST_F(LambdaService, ResponseShapes) {
  // The text in returns is put after "return" in the handler. A nullopt means the response field
  // must be absent, which is not the same as present and empty.
  struct Case {
    std::string returns;
    std::optional<std::string> json;
    std::optional<std::string> data;
  };
  // A table holding nothing but data still yields the JSON "{}", while nil, no value and the
  // context yield neither field. The expected data has an explicit length of 3, because a string
  // built from the literal alone would stop at the NUL and hold just "a".
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"nil", std::nullopt, std::nullopt},
      {"{}", "{}", std::nullopt},
      {"{ data = 'a\\0b' }", "{}", std::string("a\0b", 3)},
      {"context", std::nullopt, std::nullopt},
      {"1.5", "1.5", std::nullopt},
      {"'x'", "\"x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    LambdaReply r = run("return { handler = function(event, context) return " + c.returns + " end }");
    ASSERT_TRUE(r.status.ok()) << c.returns << ": " << r.status.error_message();
    // Presence is checked apart from the value: protobuf returns an empty string for an unset
    // field, so comparing text alone could not tell the two apart.
    EXPECT_EQ(r.response.has_event_json(), c.json.has_value()) << c.returns;
    if (c.json) {
      EXPECT_EQ(r.response.event_json(), *c.json);
    }
    EXPECT_EQ(r.response.has_event_data(), c.data.has_value()) << c.returns;
    if (c.data) {
      EXPECT_EQ(r.response.event_data(), *c.data);
    }
  }
}

TEST_F(LambdaService, ScriptFormsThatAreValidModules) {
  // A script is tried first with "return" in front, which is what lets a bare table count as a
  // module, even behind comments. Forms such as "local M = {} ..." or "do end return ..." do not
  // parse that way and must then load as written. The __index form shows that the handler lookup
  // goes through metatables.
  const std::string scripts[] = {
      "{ handler = function() return { ok = true } end }",
      "local M = {} function M.handler() return { ok = true } end return M",
      "return setmetatable({}, { __index = { handler = function() return { ok = true } end } })",
      "-- a comment\n--[==[ and a\nlong one ]==] { handler = function() return { ok = true } end }",
      "--[[ header ]]\nlocal M = {}\nM.handler = function() return { ok = true } end\nreturn M",
      "  \n\tdo end return { handler = function() return { ok = true } end }",
      "function handler() return { ok = true } end return { handler = handler }",
  };
  for (const auto& script : scripts) {
    LambdaReply r = run(script);
    ASSERT_TRUE(r.status.ok()) << script << ": " << r.status.error_message();
    EXPECT_EQ(r.response.event_json(), R"({"ok":true})");
  }
}

TEST_F(LambdaService, FailuresOfTheRunAndTheirLogLines) {
  // The message is matched by its start, so an empty prefix accepts any text. An empty log_line
  // means that the log is not checked for that case.
  struct Case {
    std::string script;
    Code code;
    std::string message_prefix;
    std::string log_line;
  };
  // The cases follow the run: loading the module, finding the handler, calling it, then turning
  // its result into an event. Scripts that fail give INTERNAL, while returned values that cannot
  // become an event give INVALID_ARGUMENT. An __index that raises during the data lookup is the
  // script failing again, hence INTERNAL. The recursion adds 1 to its result so that it is no tail
  // call and really uses up the stack. For the huge string.rep the message is left open and just
  // the code and log line are fixed.
  const Case cases[] = {
      {"return +", Code::INTERNAL, "syntax error: [string \"lambda\"]:1:",
       "WARN  brivel_lambda_server_new::v1::run_lambda] Failed loading Lambda Lua module e="},
      {"\x1bLJ\x02", Code::INTERNAL, "syntax error: ",
       "Failed loading Lambda Lua module"},
      {"local x = 1", Code::INTERNAL, "error converting Lua nil to table",
       "Failed loading Lambda Lua module"},
      {"return 5", Code::INTERNAL, "error converting Lua integer to table",
       "Failed loading Lambda Lua module"},
      {"return 'x'", Code::INTERNAL, "error converting Lua string to table",
       "Failed loading Lambda Lua module"},
      // Tried first as "return error(...)": a tail call, so no position.
      {"error('at load')", Code::INTERNAL, "runtime error: at load\nstack traceback:",
       "Failed loading Lambda Lua module"},
      {"return {}", Code::INTERNAL, "error converting Lua nil to function",
       "WARN  brivel_lambda_server_new::v1::run_lambda] Failed locating a handler function in the Lua module e="},
      {"return { handler = setmetatable({}, { __call = function() end }) }", Code::INTERNAL,
       "error converting Lua table to function", "Failed locating a handler function"},
      {"return setmetatable({}, { __index = function() error('no') end })", Code::INTERNAL,
       "runtime error: [string \"lambda\"]:1: no", "Failed locating a handler function"},
      {"return { handler = function()\n  error('boom')\nend }", Code::INTERNAL,
       "runtime error: [string \"lambda\"]:2: boom\nstack traceback:",
       "WARN  brivel_lambda_server_new::v1::run_lambda] Failed calling handler function e="},
      {"return { handler = function() error({}) end }", Code::INTERNAL, "runtime error: table: 0x",
       "Failed calling handler function"},
      {"return { handler = function() local function f() return f() + 1 end return f() end }",
       Code::INTERNAL, "runtime error: ", "Failed calling handler function"},
      {"return { handler = function() return string.rep('x', 2^31 - 64) end }", Code::INTERNAL, "",
       "Failed calling handler function"},
      {"return { handler = function() return { f = print } end }", Code::INVALID_ARGUMENT,
       "cannot serialize <function>", ""},
      {"return { handler = function() return { 1, 2 } end }", Code::INVALID_ARGUMENT,
       "invalid type: sequence, expected a map at line 1 column 1", ""},
      {"return { handler = function() return { data = 5 } end }", Code::INVALID_ARGUMENT,
       "the data field of the returned event must be a string, found integer", ""},
      {"return { handler = function() return setmetatable({}, { __index = function() error('idx') "
       "end }) end }",
       Code::INTERNAL, "runtime error: [string \"lambda\"]:1: idx",
       "ERROR brivel_lambda_server_new::v1::run_lambda] Failed looking for data field in returned event e="},
  };
  for (const auto& c : cases) {
    auto mark = log_mark();
    LambdaReply r = run(c.script);
    EXPECT_EQ(r.status.error_code(), c.code) << c.script << ": " << r.status.error_message();
    // rfind with position 0 can match nowhere but at the start, so this is a "starts with" test.
    // It leaves out what varies between runs, such as the digits after "table: 0x".
    EXPECT_EQ(r.status.error_message().rfind(c.message_prefix, 0), 0u)
        << c.script << ": " << r.status.error_message();
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log_has(mark, c.log_line)) << c.script << log_since(mark);
    }
  }
}

// Tracebacks go to every caller: frames of the host's C functions show no
// address of the process, while a lambda's own values keep theirs.
TEST_F(LambdaService, TracebacksShowNoHostAddresses) {
  // Errors raised in four places: by error in the handler, inside a host method given a number, in
  // an __index function, and while the module loads. All of them pass through C functions, whose
  // frames are the ones that could carry an address.
  const std::string scripts[] = {
      "return { handler = function() error('plain') end }",
      "return { handler = function(e, c) return c:generateFileFromContents(1) end }",
      "return { handler = function() return setmetatable({}, { __index = function() error('i') end }).x end }",
      "error('at load')",
  };
  for (const std::string& script : scripts) {
    LambdaReply r = run(script);
    const std::string& text = r.status.error_message();
    EXPECT_NE(text.find("stack traceback:"), std::string::npos) << script << "\n" << text;
    EXPECT_EQ(text.find(" at 0x"), std::string::npos) << script << "\n" << text;
    // The C frame must still be listed, with "?" in place of its address. Without this check, a
    // traceback that dropped such frames altogether would pass the one above.
    EXPECT_NE(text.find("\n\t[C]: ?"), std::string::npos) << script << "\n" << text;
  }
  // The script's own message contains " at 0x1", which looks just like the end of a C frame. It
  // must survive, so the addresses cannot be removed by a plain search through the whole message.
  LambdaReply own = run("return { handler = function() error(tostring({}) .. ' at 0x1') end }");
  EXPECT_EQ(own.status.error_message().rfind("runtime error: [string \"lambda\"]:1: table: 0x", 0), 0u)
      << own.status.error_message();
  EXPECT_NE(own.status.error_message().find(" at 0x1\nstack traceback:"), std::string::npos);
}

TEST_F(LambdaService, BadEventsAreRefusedBeforeTheStoreIsAsked) {
  struct Case {
    std::string json;
    std::optional<std::string> data;
    std::string message;
  };
  // Columns count characters read. In "{} {}" the second "{" is character 4, and in "nope" the "n"
  // begins null, so the "o" at column 2 is the first mismatch. "[1]" is valid JSON, but an array
  // has no place for a data field.
  const Case cases[] = {
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"{} {}", std::nullopt, "trailing characters at line 1 column 4"},
      {"nope", std::nullopt, "expected ident at line 1 column 2"},
      {"[1]", std::string("x"), "event_data cannot be combined"},
  };
  for (const auto& c : cases) {
    auto mark = log_mark();
    LambdaReply r = run("return { handler = function() end }", c.json, c.data);
    EXPECT_EQ(r.status.error_code(), Code::INVALID_ARGUMENT) << c.json;
    EXPECT_EQ(r.status.error_message().rfind(c.message, 0), 0u) << r.status.error_message();
    // The case with data parses well and fails later, when the two are combined, so no parse
    // failure is expected in the log for it.
    if (!c.data) {
      EXPECT_TRUE(log_has(mark, "WARN  brivel_lambda_server_new::v1::run_lambda] Failed parsing event e="));
    }
  }
  // The scripts themselves are fine, so a lookup here would mean that the event was checked too
  // late.
  EXPECT_TRUE(store_->calls_to(kFindLambda).empty());
}

TEST_F(LambdaService, StoreStatusesPassThroughUnchanged) {
  // Nothing was stored under this id, so the NOT_FOUND and its text come from the store and must
  // reach the caller unaltered.
  LambdaReply unknown = run_id("no-such-lambda");
  EXPECT_EQ(unknown.status.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(unknown.status.error_message(), "lambda no-such-lambda not found");

  store_->on(kFindLambda, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "nope"), std::nullopt, {}};
  });
  LambdaReply denied = run_id("x");
  EXPECT_EQ(denied.status.error_code(), Code::PERMISSION_DENIED);
  EXPECT_EQ(denied.status.error_message(), "nope");

  // An OK status with no message at all is a broken reply, hence INTERNAL. The next case sends a
  // message of zero bytes, which is valid protobuf: a response whose lambda is not set, and so
  // NOT_FOUND.
  store_->on(kFindLambda, [](const StoreCall&) { return StoreReply{grpc::Status::OK, std::nullopt, {}}; });
  LambdaReply missing = run_id("x");
  EXPECT_EQ(missing.status.error_code(), Code::INTERNAL);
  EXPECT_EQ(missing.status.error_message(), "Missing response message.");

  store_->on(kFindLambda, [](const StoreCall&) { return StoreReply{grpc::Status::OK, "", {}}; });
  LambdaReply empty = run_id("x");
  EXPECT_EQ(empty.status.error_code(), Code::NOT_FOUND);

  // FindLambdaResponse.lambda (1) holding Lambda.script (4) = "\xff".
  store_->on(kFindLambda, [](const StoreCall&) {
    // 0x0a opens field 1 with 3 bytes, and inside it 0x22 opens field 4 with 1 byte. That byte,
    // 0xff, never occurs in UTF-8, so the framing is sound and just the string is bad.
    return StoreReply{grpc::Status::OK, std::string("\x0a\x03\x22\x01\xff", 5), {}};
  });
  LambdaReply bad_utf8 = run_id("x");
  EXPECT_EQ(bad_utf8.status.error_code(), Code::INTERNAL);
  EXPECT_EQ(bad_utf8.status.error_message(),
            "failed to decode Protobuf message: FindLambdaResponse.lambda: Lambda.script: invalid "
            "string value: data is not UTF-8 encoded");
  // A response beyond 4 MiB is refused by size, not decoded.
  store_->on(kFindLambda, [](const StoreCall&) {
    ::brivel::store::v1::FindLambdaResponse big;
    // The script alone is exactly 4194304 bytes. Its tag and 4-byte length add 5, and the tag and
    // length of the enclosing lambda field add 5 more, which gives the 4194314 in the message
    // below.
    big.mutable_lambda()->set_script(std::string(4 * 1024 * 1024, ' '));
    return StoreReply{grpc::Status::OK, big.SerializeAsString(), {}};
  });
  LambdaReply too_big = run_id("x");
  EXPECT_EQ(too_big.status.error_code(), Code::OUT_OF_RANGE);
  EXPECT_EQ(too_big.status.error_message(),
            "Error, decoded message length too large: found 4194314 bytes, the limit is: 4194304 bytes");
  store_->on(kFindLambda, nullptr);

  auto calls = store_->calls_to(kFindLambda);
  ASSERT_FALSE(calls.empty());
  ::brivel::store::v1::FindLambdaRequest sent;
  // The first recorded call is the one made for "no-such-lambda" at the top of the test. Its raw
  // bytes are parsed to show that the id was sent as given.
  ASSERT_TRUE(sent.ParseFromString(calls[0].messages.at(0)));
  EXPECT_EQ(sent.id(), "no-such-lambda");
}

TEST_F(LambdaService, EveryCallStartsFromAFreshState) {
  // Reads the global counter before setting it, so a second call that inherited globals would
  // report "1". tostring is needed because a nil value would simply vanish from the returned
  // table.
  std::string script = "return { handler = function() local seen = counter counter = 1 return "
                       "{ seen = tostring(seen) } end }";
  LambdaReply first = run(script);
  LambdaReply second = run(script);
  EXPECT_EQ(first.response.event_json(), R"({"seen":"nil"})");
  EXPECT_EQ(second.response.event_json(), R"({"seen":"nil"})");
}

// Every table a script can reach, from _G, package.loaded and the string
// metatable down, with each value's type and (for plain values) its text.
constexpr const char* kReachableTables = R"lua(
local next, ipairs, type, tostring, getmetatable, rawget, rawset, sort, concat =
      next, ipairs, type, tostring, getmetatable, rawget, rawset, table.sort, table.concat
-- Keys in a fixed order, so that each table is named by the same path
-- whatever the hash order of the state that runs this.
local function sorted_keys(t)
  local keys = {}
  for k in next, t do keys[#keys + 1] = k end
  sort(keys, function(a, b) return type(a) .. tostring(a) < type(b) .. tostring(b) end)
  return keys
end
local function reachable()
  local seen, order = {}, {}
  local function visit(t, path)
    if type(t) ~= "table" or seen[t] then return end
    seen[t] = path
    order[#order + 1] = t
    for _, k in ipairs(sorted_keys(t)) do visit(rawget(t, k), path .. "." .. tostring(k)) end
    visit(getmetatable(t), path .. "#mt")
  end
  visit(_G, "_G")
  visit(getmetatable(""), "string#mt")
  return seen, order
end
local function fingerprint()
  local seen, order = reachable()
  local lines = {}
  for _, t in ipairs(order) do
    for k, v in next, t do
      local shown = (type(v) == "table" or type(v) == "function" or type(v) == "userdata") and "" or tostring(v)
      lines[#lines + 1] = seen[t] .. "." .. tostring(k) .. "=" .. type(v) .. shown
    end
  end
  sort(lines)
  return concat(lines, "\n")
end
)lua";

TEST_F(LambdaService, ACallThatMutatesEveryTableLeavesNothingForTheNext) {
  // The fingerprint leaves out the addresses of tables, functions and userdata, which may differ
  // between states, and sorts its lines, so that equal states give equal text.
  const std::string check = std::string(kReachableTables) +
                            "return { handler = function() return { fp = fingerprint() } end }";
  // All tables are collected before the first one is changed, and the helpers were saved in
  // locals, so the loop keeps working after _G and the libraries have been overwritten. rawset
  // goes past any __newindex that would refuse or divert the write.
  const std::string mutate = std::string(kReachableTables) + R"lua(
return { handler = function()
  local _, order = reachable()
  for _, t in ipairs(order) do
    local keys = {}
    for k in next, t do keys[#keys + 1] = k end
    for _, k in ipairs(keys) do rawset(t, k, "mutated") end
    rawset(t, "added_by_an_earlier_call", true)
  end
  return {}
end }
)lua";
  LambdaReply before = run(check);
  ASSERT_TRUE(before.status.ok()) << before.status.error_message();
  // Guards against an empty or tiny fingerprint, which would compare equal below and prove
  // nothing.
  ASSERT_GT(before.response.event_json().size(), 1000u);
  // Calls made one after another reuse the same worker and its state.
  for (int i = 0; i < 3; ++i) {
    LambdaReply mutated = run(mutate);
    ASSERT_TRUE(mutated.status.ok()) << mutated.status.error_message();
    LambdaReply after = run(check);
    ASSERT_TRUE(after.status.ok()) << after.status.error_message();
    // Compared with the state before the first mutation, not with the previous round, so changes
    // that build up slowly over the rounds would show as well.
    EXPECT_EQ(after.response.event_json(), before.response.event_json());
  }
}

TEST_F(LambdaService, FinalizersOfObjectsAScriptKeptRunWhenItsCallEnds) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/brivel-finalizers-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // Both objects stay reachable through globals until the call is over: a
  // proxy whose __gc writes a file, and a file written but never closed.
  const std::string script = R"lua(
return { handler = function(event)
  kept_proxy = newproxy(true)
  getmetatable(kept_proxy).__gc = function()
    local f = io.open(event.dir .. "/proxy", "w") f:write("finalized") f:close()
  end
  kept_file = io.open(event.dir .. "/unclosed", "w")
  kept_file:write("flushed at the end")
  return {}
end }
)lua";
  // The directory reaches the script through the event, escaped so that it stays valid inside the
  // JSON string.
  LambdaReply r = run(script, R"({"dir":")" + json_escaped(dir) + R"("})");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // A file that does not exist reads as an empty string, so a finalizer that never ran shows up as
  // a failed comparison below.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // There is no wait between the reply and this read: the finalizers must have run by the time the
  // caller has its answer.
  EXPECT_EQ(read(dir + "/proxy"), "finalized");
  // The script neither flushes nor closes this file, so the text may sit in the stream's buffer
  // until the finalizer closes the file.
  EXPECT_EQ(read(dir + "/unclosed"), "flushed at the end");
  std::filesystem::remove_all(dir);
}

TEST_F(LambdaService, TwoBusyHandlersRunAtTheSameTime) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two cores";
  // Each handler announces itself in a file, then waits (bounded) for the
  // other's: they can only both succeed when they run in parallel.
  std::string dir = ::testing::TempDir();
  // Builds a handler that creates the file me and then polls for other. os.clock counts processor
  // time of the whole process, so with two handlers spinning, the limit of 5 passes in about 2.5
  // seconds of real time.
  auto script = [&](const std::string& me, const std::string& other) {
    return "return { handler = function()\n"
           "  io.open('" + dir + "/" + me + "', 'w'):close()\n"
           "  local deadline = os.clock() + 5\n"
           "  while os.clock() < deadline do\n"
           "    local f = io.open('" + dir + "/" + other + "') if f then f:close() return { met = true } end\n"
           "  end\n"
           "  return { met = false }\n"
           "end }";
  };
  // The process id keeps test processes that share the temporary directory from seeing each
  // other's files.
  std::string a = "busy-a-" + std::to_string(::getpid()), b = "busy-b-" + std::to_string(::getpid());
  // A file left over from an earlier process with the same id would let a handler report a meeting
  // that never took place.
  std::remove((dir + "/" + a).c_str());
  std::remove((dir + "/" + b).c_str());
  store_->put_lambda("busy-a", script(a, b));
  store_->put_lambda("busy-b", script(b, a));
  LambdaReply ra, rb;
  // Each thread writes its own reply, and both are read after the joins, so no lock is needed.
  std::thread ta([&] { ra = run_id("busy-a"); });
  std::thread tb([&] { rb = run_id("busy-b"); });
  ta.join();
  tb.join();
  // Both replies have to be checked. Were the handlers run one after the other, the first would
  // give up with met = false, but the second would still find the first one's file and report
  // true.
  EXPECT_EQ(ra.response.event_json(), R"({"met":true})");
  EXPECT_EQ(rb.response.event_json(), R"({"met":true})");
}

TEST_F(LambdaService, DeadlineAnswersTimeoutExpiredAndTheServiceCarriesOn) {
  RawCallOptions options;
  // Shorter than the one second of processor time that the handler spins for, so the time runs out
  // while Lua code is still running.
  options.timeout = std::chrono::milliseconds(300);
  LambdaReply r = run(
      "return { handler = function() local t = os.clock() + 1 while os.clock() < t do end return {} end }",
      std::nullopt, std::nullopt, options);
  // The status is CANCELLED with this exact text, not the DEADLINE_EXCEEDED that a gRPC client
  // reports for a deadline of its own.
  EXPECT_EQ(r.status.error_code(), Code::CANCELLED) << r.status.error_message();
  EXPECT_EQ(r.status.error_message(), "Timeout expired");
  // With the 300 ms already spent, this makes 1200 ms, enough for the abandoned one-second loop to
  // have ended before the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  LambdaReply after = run("return { handler = function() return { ok = 1 } end }");
  EXPECT_TRUE(after.status.ok());
}

TEST_F(LambdaService, HostileLambdasDoNotHurtTheProcess) {
  // These aim at work done outside the plain handler call: errors in __gc and __tostring, a
  // coroutine left suspended, a table nested 200000 deep that would exhaust the stack of a simple
  // recursive serializer, and one with 100000 entries. The last two make the service turn a value
  // into text when the value's own __tostring raises.
  const std::string scripts[] = {
      "return { handler = function() setmetatable({}, { __gc = function() error('in gc') end }) "
      "collectgarbage() return {} end }",
      "return { handler = function() return setmetatable({}, { __tostring = function() error('x') end }) end }",
      "return { handler = function() local co = coroutine.create(function() coroutine.yield() end) "
      "coroutine.resume(co) return {} end }",
      "return { handler = function() local t = {} for i = 1, 200000 do t = { t } end return { deep = t } end }",
      "return { handler = function() local t = {} for i = 1, 100000 do t[i] = { i, tostring(i) } end "
      "return { big = t } end }",
      "return { handler = function() error(setmetatable({}, { __tostring = function() error('y') end })) end }",
      "return { handler = function() print(setmetatable({}, { __tostring = function() error('z') end })) end }",
  };
  for (const auto& script : scripts) {
    // The replies may be successes or errors and are not judged. What counts is that the calls
    // return and that the checks after the loop hold.
    LambdaReply r = run(script);
    (void)r;
  }
  LambdaReply after = run("return { handler = function() return { ok = 1 } end }");
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
  // No exit status within a millisecond means the same process is still up, so the good answer
  // above did not come from a restarted one.
  EXPECT_FALSE(service_->wait_exit(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace brivel::testing
