#include "runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "logging/logging.h"
#include "lua/call.h"
#include "lua/errors.h"
#include "lua/script_text.h"
#include "metrics/metrics.h"
#include "runtime/context.h"
#include "runtime/prepared_state.h"
#include "runtime/sandbox.h"

namespace brivel::runtime {

namespace {

using logging::Level;
using logging::kTargetRunLambda;

// The chunk label: positions in the script read [string "lambda"]:LINE:.
constexpr const char* kChunkName = "lambda";

Failure fail_logged(Level level, const char* message, FailureKind kind, Status status) {
  BRIVEL_LOG(level, kTargetRunLambda, message, {logging::quoted("e", status.message)});
  return Failure{kind, std::move(status)};
}

// Keeps the top value when it has the type; otherwise pops it and answers
// the conversion error naming `wanted`.
Status expect_top(lua_State* L, int type, const char* wanted) {
  if (lua_type(L, -1) == type) return Status::Ok();
  Status s = Status::Internal(lua::conversion_error(lua::conversion_type_name(L, -1), wanted));
  lua_pop(L, 1);
  return s;
}

// Pushes the script's main function: the cached bytecode of this exact
// text, or else the text compiled (and kept in the cache for the next
// call). A script that is one expression (a table constructor) is its own
// module, so the text is first tried as "return <script>".
Status load_script(lua_State* L, const std::string& script, lua::CodeCache* cache) {
  if (cache != nullptr) {
    if (auto compiled = cache->find(script)) {
      return lua::load_compiled(L, compiled->bytecode(), kChunkName);
    }
  }
  Status compiled(StatusCode::kInternal, "not an expression");
  if (!lua::starts_with_statement(script)) {
    std::string as_expression = "return " + script;
    compiled = lua::load_text(L, as_expression, kChunkName);
  }
  if (!compiled.ok()) {
    if (Status s = lua::load_text(L, script, kChunkName); !s.ok()) return s;
  }
  if (cache != nullptr) {
    std::string bytecode;
    if (lua::dump_function(L, bytecode)) cache->insert(script, std::move(bytecode));
  }
  return Status::Ok();
}

// Evaluates the script to its module table, left on the stack.
std::optional<Failure> load_module(lua_State* L, const std::string& script, lua::CodeCache* cache) {
  if (Status s = load_script(L, script, cache); !s.ok()) return Failure{FailureKind::kSyntax, s};
  if (Status s = lua::pcall(L, 0, 1); !s.ok()) return Failure{FailureKind::kRuntime, s};
  if (Status s = expect_top(L, LUA_TTABLE, "table"); !s.ok()) {
    return Failure{FailureKind::kConversion, s};
  }
  return std::nullopt;
}

int index_handler_protected(lua_State* L) {
  lua_getfield(L, 1, "handler");
  return 1;
}

// Reads module.handler (honouring __index); leaves the function on the stack.
std::optional<Failure> find_handler(lua_State* L, int module) {
  lua_pushcfunction(L, index_handler_protected);
  lua_pushvalue(L, module);
  if (Status s = lua::pcall(L, 1, 1); !s.ok()) return Failure{FailureKind::kRuntime, s};
  if (Status s = expect_top(L, LUA_TFUNCTION, "function"); !s.ok()) {
    return Failure{FailureKind::kConversion, s};
  }
  return std::nullopt;
}

int push_event_protected(lua_State* L) {
  auto* event = static_cast<const json::Value*>(lua_touserdata(L, 1));
  push_event(L, *event);
  return 1;
}

// Calls handler(event, context); the context object is made inside the
// protected call, so a failure to make it counts as the handler's.
int call_handler_protected(lua_State* L) {
  // Stack: handler, event, the run (light userdata).
  const auto* run = static_cast<const Run*>(lua_touserdata(L, 3));
  lua_pop(L, 1);
  push_context(L, run->files, run->template_cache);
  lua_call(L, 2, 1);
  return 1;
}

Outcome failed(Failure failure) { return Outcome{{}, std::move(failure)}; }

int raise_run_time_exceeded(lua_State* L) { lua::raise_error(L, lua::kRunTimeExceeded); }

// A conversion stopped at the deadline fails like a handler stopped there:
// the error is raised and rendered the same way, so callers see one text
// for every time-out.
Outcome failed_at_deadline(lua_State* L) {
  lua_pushcfunction(L, raise_run_time_exceeded);
  Status s = lua::pcall(L, 0, 0);
  return failed(fail_logged(Level::kWarn, "Failed calling handler function", FailureKind::kRuntime,
                            std::move(s)));
}

// The run's deadline: the time limit from now, or the caller's deadline if
// sooner; none without a time limit.
std::optional<lua::Deadline> run_deadline(const Run& run) {
  if (!run.limits.run_time) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  lua::Deadline deadline = now + *run.limits.run_time;
  if (run.caller_deadline) {
    auto left = *run.caller_deadline - std::chrono::system_clock::now();
    deadline = std::min(
        deadline, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  return deadline;
}

Outcome run_in_state(lua_State* L, const Run& run, std::optional<lua::Deadline> deadline) {
  if (deadline) limit_run_time(L, *deadline, run.abandoned);
  observe_lines(L);
  if (auto f = load_module(L, run.script, run.code_cache)) {
    return failed(fail_logged(Level::kWarn, "Failed loading Lambda Lua module", f->kind,
                              std::move(f->status)));
  }
  int module = lua_gettop(L);
  if (auto f = find_handler(L, module)) {
    return failed(fail_logged(Level::kWarn, "Failed locating a handler function in the Lua module",
                              f->kind, std::move(f->status)));
  }
  int handler = lua_gettop(L);

  lua_pushcfunction(L, push_event_protected);
  lua_pushlightuserdata(L, const_cast<json::Value*>(&run.event));
  if (Status s = lua::pcall(L, 1, 1); !s.ok()) {
    return failed(fail_logged(Level::kError, "Failed converting event to a Lua value",
                              FailureKind::kConversion, std::move(s)));
  }
  int event_index = lua_gettop(L);

  lua_pushcfunction(L, call_handler_protected);
  lua_pushvalue(L, handler);
  lua_pushvalue(L, event_index);
  lua_pushlightuserdata(L, const_cast<Run*>(&run));
  if (Status s = lua::pcall(L, 3, 1); !s.ok()) {
    return failed(fail_logged(Level::kWarn, "Failed calling handler function", FailureKind::kRuntime,
                              std::move(s)));
  }
  // The conversion logs its own failures.
  Result<ReturnedEvent> answer = parse_returned_event(L, -1);
  if (!answer.ok() && answer.status().code == StatusCode::kDeadlineExceeded) {
    return failed_at_deadline(L);
  }
  if (!answer.ok()) return failed(Failure{FailureKind::kConversion, std::move(answer).status()});
  return Outcome{std::move(answer).value(), std::nullopt};
}

// One run inside a single protected call: every Lua API call on the way,
// the pushes between the steps included, may raise (a memory error, or an
// error from a finalizer that an allocation runs), and an error outside
// protection would end the process.
struct ProtectedRun {
  const Run& run;
  std::optional<lua::Deadline> deadline;
  Outcome outcome = failed(Failure{FailureKind::kRuntime, Status::Internal("the run did not finish")});
};

int run_protected(lua_State* L) {
  auto* protected_run = static_cast<ProtectedRun*>(lua_touserdata(L, 1));
  protected_run->outcome = run_in_state(L, protected_run->run, protected_run->deadline);
  return 0;
}

}  // namespace

// The call's traces are cleared from the prepared state on every path
// after the answer has been built.
Outcome run(const Run& run) {
  // The time limit counts from here, the state's preparation included.
  std::optional<lua::Deadline> deadline = run_deadline(run);
  lua::ReusableState& prepared = prepared_state_here();
  auto started = std::chrono::steady_clock::now();
  Result<lua_State*> state = prepared.begin_call(run.limits.memory_bytes);
  metrics::observe_state_preparation(std::chrono::steady_clock::now() - started);
  if (!state.ok()) {
    return failed(fail_logged(Level::kError, "Failed preloading embedded Lua modules",
                              FailureKind::kPreparation, state.status()));
  }
  struct EndCall {
    lua::ReusableState& prepared;
    ~EndCall() { prepared.end_call(); }
  } end_call{prepared};
  ProtectedRun protected_run{run, deadline};
  if (int rc = lua_cpcall(*state, run_protected, &protected_run); rc != 0) {
    return failed(fail_logged(Level::kWarn, "Failed calling handler function", FailureKind::kRuntime,
                              lua::error_status(*state, rc)));
  }
  return std::move(protected_run.outcome);
}

}  // namespace brivel::runtime
