#include "lambda_server/v1/run_lambda.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "lambda_server/logging.h"
#include "metrics/metrics.h"
#include "util/quote.h"
#include "lambda_server/prepared_state.h"
#include "lambda_server/sandbox.h"
#include "lambda_server/lambda_api/context.h"
#include "lambda_server/lambda_api/event.h"
#include "lua/call.h"
#include "lua/code_cache.h"
#include "lua/errors.h"
#include "lua/script_text.h"
#include "lua/state.h"

namespace brivel::run_lambda {

namespace {

using lambda::v1::RunLambdaResponse;
using logging::Level;
using logging::kTargetRunLambda;

// The chunk label: positions in the script read [string "lambda"]:LINE:.
constexpr const char* kChunkName = "lambda";

// The kind of a failed run, for the metrics page, read off its text.
metrics::LambdaError error_kind(const Status& status) {
  std::string_view text = status.message;
  if (text.rfind("syntax error", 0) == 0) return metrics::LambdaError::kSyntax;
  if (text.rfind("error converting Lua", 0) == 0) return metrics::LambdaError::kConversion;
  return metrics::LambdaError::kRuntime;
}

Status fail_logged(Level level, const char* message, Status status) {
  metrics::count_lambda_error(error_kind(status));
  BRIVEL_LOG(level, kTargetRunLambda, message, {{"e", debug_quote(status.message)}});
  return status;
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
Status load_module(lua_State* L, const std::string& script, lua::CodeCache* cache) {
  if (Status s = load_script(L, script, cache); !s.ok()) return s;
  if (Status s = lua::pcall(L, 0, 1); !s.ok()) return s;
  return expect_top(L, LUA_TTABLE, "table");
}

int index_handler_protected(lua_State* L) {
  lua_getfield(L, 1, "handler");
  return 1;
}

// Reads module.handler (honouring __index); leaves the function on the stack.
Status find_handler(lua_State* L, int module) {
  lua_pushcfunction(L, index_handler_protected);
  lua_pushvalue(L, module);
  if (Status s = lua::pcall(L, 1, 1); !s.ok()) return s;
  return expect_top(L, LUA_TFUNCTION, "function");
}

struct EventArg {
  const json::Value* event;
};

int push_event_protected(lua_State* L) {
  auto* arg = static_cast<EventArg*>(lua_touserdata(L, 1));
  event::push_event(L, *arg->event);
  return 1;
}

struct ContextArg {
  store::StoreChannel channel;
};

// Calls handler(event, context); the context object is made inside the
// protected call, so a failure to make it counts as the handler's.
int call_handler_protected(lua_State* L) {
  // Stack: handler, event, context argument (light userdata).
  auto* arg = static_cast<ContextArg*>(lua_touserdata(L, 3));
  lua_pop(L, 1);
  context::push(L, arg->channel);
  lua_call(L, 2, 1);
  return 1;
}

// One run inside a single protected call: every Lua API call on the way,
// the pushes between the steps included, may raise (a memory error, or an
// error from a finalizer that an allocation runs), and an error outside
// protection would end the process.
struct Run {
  const std::string& script;
  const json::Value& event;
  const store::StoreChannel& channel;
  const RunLimits& limits;
  const Caller& caller;
  lua::CodeCache* code_cache;
  Result<RunLambdaResponse> result = Status::Internal("the run did not finish");
};

// The run's deadline: the time limit, or the caller's deadline if sooner.
lua::Deadline run_deadline(const RunLimits& limits, const Caller& caller) {
  auto now = std::chrono::steady_clock::now();
  lua::Deadline deadline = now + *limits.run_time;
  if (caller.deadline != std::chrono::system_clock::time_point::max()) {
    auto left = caller.deadline - std::chrono::system_clock::now();
    deadline = std::min(deadline, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  return deadline;
}

Result<RunLambdaResponse> run_in_state(lua_State* L, const Run& run) {
  if (run.limits.run_time) {
    sandbox::limit_run_time(L, run_deadline(run.limits, run.caller), run.caller.answered.get());
  }
  if (Status s = load_module(L, run.script, run.code_cache); !s.ok()) {
    return fail_logged(Level::kWarn, "Failed loading Lambda Lua module", s);
  }
  int module = lua_gettop(L);
  if (Status s = find_handler(L, module); !s.ok()) {
    return fail_logged(Level::kWarn, "Failed locating a handler function in the Lua module", s);
  }
  int handler = lua_gettop(L);

  EventArg event_arg{&run.event};
  lua_pushcfunction(L, push_event_protected);
  lua_pushlightuserdata(L, &event_arg);
  if (Status s = lua::pcall(L, 1, 1); !s.ok()) {
    return fail_logged(Level::kError, "Failed converting event to a Lua value", s);
  }
  int event_index = lua_gettop(L);

  ContextArg context_arg{run.channel};
  lua_pushcfunction(L, call_handler_protected);
  lua_pushvalue(L, handler);
  lua_pushvalue(L, event_index);
  lua_pushlightuserdata(L, &context_arg);
  if (Status s = lua::pcall(L, 3, 1); !s.ok()) {
    return fail_logged(Level::kWarn, "Failed calling handler function", s);
  }
  Result<RunLambdaResponse> response = event::parse_returned_event(L, -1);
  if (!response.ok()) metrics::count_lambda_error(metrics::LambdaError::kConversion);
  return response;
}

int run_protected(lua_State* L) {
  auto* run = static_cast<Run*>(lua_touserdata(L, 1));
  run->result = run_in_state(L, *run);
  return 0;
}

// Runs the lambda in this fiber's prepared state; the call's traces are
// cleared from it on every path after the response has been built.
Result<RunLambdaResponse> run_script(Run run) {
  lua::ReusableState& prepared = prepared_state_here();
  auto started = std::chrono::steady_clock::now();
  Result<lua_State*> state = prepared.begin_call(run.limits.memory_bytes);
  metrics::observe_state_preparation(std::chrono::steady_clock::now() - started);
  if (!state.ok()) {
    return fail_logged(Level::kError, "Failed preloading embedded Lua modules", state.status());
  }
  struct EndCall {
    lua::ReusableState& prepared;
    ~EndCall() { prepared.end_call(); }
  } end_call{prepared};
  lua_State* L = *state;
  if (int rc = lua_cpcall(L, run_protected, &run); rc != 0) {
    return fail_logged(Level::kWarn, "Failed calling handler function", lua::error_status(L, rc));
  }
  return std::move(run.result);
}

}  // namespace

void handle(const LambdaGrpcServerV1& server, lambda::v1::RunLambdaRequest request, Caller caller,
            Done done) {
  // Held here too: the caller (with its labels) moves into the store's callback.
  std::shared_ptr<const logging::CallLabels> labels = caller.labels;
  logging::CallScope labelled(labels.get());
  BRIVEL_LOG(Level::kTrace, kTargetRunLambda, "handle()");
  Result<json::Value> parsed = event::parse_event(request);
  if (!parsed.ok()) return done(std::move(parsed).status());
  auto event_value = std::make_shared<json::Value>(std::move(parsed).value());

  store::StoreClient client(server.store_channel);
  store::pb::FindLambdaRequest find;
  find.set_id(request.lambda_id());
  client.find_lambda(find, [channel = server.store_channel, workers = server.workers,
                            limits = server.limits, cache = server.code_cache,
                            caller = std::move(caller), event_value, done = std::move(done)](
                               Result<store::pb::FindLambdaResponse> found) mutable {
    if (!found.ok()) {
      metrics::count_lambda_error(metrics::LambdaError::kStore);
      return done(std::move(found).status());
    }
    if (!found->has_lambda()) {
      metrics::count_lambda_error(metrics::LambdaError::kStore);
      return done(Status::NotFound("the store answered FindLambda without a lambda"));
    }
    auto script = std::make_shared<std::string>(std::move(*found->mutable_lambda()->mutable_script()));
    bool queued = workers->try_post([channel = std::move(channel), limits, cache,
                                     caller = std::move(caller), event_value, script, done] {
      logging::CallScope labelled(caller.labels.get());
      done(run_script(Run{*script, *event_value, channel, limits, caller, cache}));
    });
    if (!queued) {
      done(Status::ResourceExhausted(
          "the service is overloaded: " + std::to_string(workers->max_queued()) +
          " calls already wait for a worker"));
    }
  });
}

}  // namespace brivel::run_lambda
