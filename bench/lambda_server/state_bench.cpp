// Cost of making and preparing the fresh Lua state every RunLambda call gets.
#include <benchmark/benchmark.h>

#include "logging/logging.h"
#include "runtime/preload.h"
#include "runtime/prepared_state.h"
#include "runtime/sandbox.h"
#include "runtime/event.h"
#include "lua/call.h"
#include "lua/state.h"
#include "lua_modules/modules.h"

namespace brivel {
namespace {

void BM_NewStateAndClose(benchmark::State& st) {
  for (auto _ : st) {
    lua::State state;
    benchmark::DoNotOptimize(state.get());
  }
}
BENCHMARK(BM_NewStateAndClose);

// The state a call gets today: the prepared image restored after the call
// before was closed (finalizers, JIT code, host resources released).
void BM_RestoredState(benchmark::State& st) {
  lua::ReusableState prepared(runtime::prepare_lambda_state);
  if (!prepared.begin_call(lua::kDefaultMemoryLimit).ok()) st.SkipWithError("preparation failed");
  prepared.end_call();
  for (auto _ : st) {
    Result<lua_State*> L = prepared.begin_call(lua::kDefaultMemoryLimit);
    benchmark::DoNotOptimize(L);
    prepared.end_call();
  }
}
BENCHMARK(BM_RestoredState);

// The same after a hello-sized call that left some garbage behind.
void BM_RestoredStateAfterHello(benchmark::State& st) {
  lua::ReusableState prepared(runtime::prepare_lambda_state);
  const std::string script =
      "local t = {} for i = 1, 20 do t[i] = { greeting = 'hello ' .. i } end return t";
  for (auto _ : st) {
    Result<lua_State*> L = prepared.begin_call(lua::kDefaultMemoryLimit);
    if (!L.ok() || !lua::load_text(*L, script, "lambda").ok() || !lua::pcall(*L, 0, 1).ok()) {
      st.SkipWithError("the script failed");
      break;
    }
    prepared.end_call();
  }
}
BENCHMARK(BM_RestoredStateAfterHello);

void BM_StateWithSafeLibraries(benchmark::State& st) {
  for (auto _ : st) {
    lua::State state;
    (void)runtime::open_safe_libraries(state.get());
  }
}
BENCHMARK(BM_StateWithSafeLibraries);

// Everything a call's state gets before the script is loaded.
void BM_PreparedState(benchmark::State& st) {
  for (auto _ : st) {
    lua::State state;
    (void)runtime::open_safe_libraries(state.get());
    Status s = runtime::preload(state.get());
    if (!s.ok()) st.SkipWithError(s.message.c_str());
  }
}
BENCHMARK(BM_PreparedState);

void BM_PreparedStateNoGc(benchmark::State& st) {
  for (auto _ : st) {
    lua::State state;
    (void)runtime::open_safe_libraries(state.get());
    lua_gc(state.get(), LUA_GCSTOP, 0);
    Status s = runtime::preload(state.get());
    lua_gc(state.get(), LUA_GCRESTART, 0);
    if (!s.ok()) st.SkipWithError(s.message.c_str());
  }
}
BENCHMARK(BM_PreparedStateNoGc);

void BM_PrintAndInspectOnly(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto state = std::make_unique<lua::State>();
    (void)runtime::open_safe_libraries(state->get());
    st.ResumeTiming();
    (void)lua::load_text(state->get(), "print = print", "x");
    (void)lua::pcall(state->get(), 0, 0);
    st.PauseTiming();
    state.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_PrintAndInspectOnly);

// The pieces of preload, each on top of a state with the libraries open.
template <lua_CFunction entry>
void BM_Entry(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto state = std::make_unique<lua::State>();
    (void)runtime::open_safe_libraries(state->get());
    st.ResumeTiming();
    lua_pushcfunction(state->get(), entry);
    (void)lua::pcall(state->get(), 0, 0);
    st.PauseTiming();
    state.reset();
    st.ResumeTiming();
  }
}
BENCHMARK_TEMPLATE(BM_Entry, lua_modules::open_crc16);
BENCHMARK_TEMPLATE(BM_Entry, lua_modules::open_socket);
BENCHMARK_TEMPLATE(BM_Entry, lua_modules::open_wasmer);

// Compiling a script that fails, as the expression attempt does for most
// scripts, against one that compiles.
void BM_CompileFailure(benchmark::State& st) {
  lua::State state;
  for (auto _ : st) {
    Status s = lua::load_text(state.get(), "return local M = {} return M", "lambda");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CompileFailure);

void BM_CompileSuccess(benchmark::State& st) {
  lua::State state;
  for (auto _ : st) {
    Status s = lua::load_text(state.get(), "local M = {} return M", "lambda");
    lua_pop(state.get(), 1);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CompileSuccess);

// A whole hello run inside the state: prepare, load, call, encode.
void BM_HelloRunInState(benchmark::State& st) {
  const std::string script =
      "return { handler = function(event, context) return { greeting = 'hello ' .. event.name } end }";
  auto event = runtime::parse_event(R"({"name":"bob"})", std::nullopt);
  for (auto _ : st) {
    lua::State state;
    lua_State* L = state.get();
    bool ok = runtime::open_safe_libraries(L).ok() && runtime::preload(L).ok() &&
              lua::load_text(L, script, "lambda").ok() && lua::pcall(L, 0, 1).ok();
    if (ok) {
      lua_getfield(L, -1, "handler");
      runtime::push_event(L, *event);
      lua_pushnil(L);
      ok = lua::pcall(L, 2, 1).ok();
    }
    auto response = ok ? runtime::parse_returned_event(L, -1) : Result<runtime::ReturnedEvent>(Status::Internal(""));
    if (!response.ok()) {
      st.SkipWithError("the hello lambda failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_HelloRunInState);

// What LAMBDA_TIME_LIMIT costs: the same script in a prepared state, with
// (range 1) and without (range 0) the run-time hook, which also turns the
// JIT off. The limit itself is far away.
void run_with_optional_limit(benchmark::State& st, const std::string& script) {
  bool limited = st.range(0) != 0;
  for (auto _ : st) {
    lua::State state;
    lua_State* L = state.get();
    bool ok = runtime::open_safe_libraries(L).ok() && runtime::preload(L).ok();
    if (ok && limited) {
      runtime::limit_run_time(L, std::chrono::steady_clock::now() + std::chrono::hours(1), nullptr);
    }
    ok = ok && lua::load_text(L, script, "lambda").ok() && lua::pcall(L, 0, 1).ok();
    if (!ok) {
      st.SkipWithError("the script failed");
      break;
    }
  }
}

void BM_HelloWithTimeLimit(benchmark::State& st) {
  run_with_optional_limit(st, "local t = { greeting = 'hello ' .. 'bob' } return t");
}
BENCHMARK(BM_HelloWithTimeLimit)->Arg(0)->Arg(1);

void BM_LoopWithTimeLimit(benchmark::State& st) {
  run_with_optional_limit(
      st, "local s = 0 for i = 1, 1000000 do s = s + i % 7 end "
          "local t = {} for i = 1, 10000 do t[#t + 1] = tostring(i) end return s");
}
BENCHMARK(BM_LoopWithTimeLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
  brivel::logging::init(brivel::logging::config_from_directive("brivel_lambda_server=info"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
