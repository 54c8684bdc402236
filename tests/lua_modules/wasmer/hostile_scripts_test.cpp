// The wasmer module against scripts that try to break the host: deep module
// text, metamethods called by hand while objects are in use, memories past
// the state's limit, endless loops, deep recursion through host functions.
// States are lua::State, as the service makes them, so that memory limits,
// host resources and deadlines apply.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lua/state.h"
#include "util/memory_budget.h"
#include "wasmer_fixture.h"

namespace {

using brivel::lua::State;

// Typed as std::size_t, so limits such as 1024 * kMiB are computed in that type.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Beyond the common helpers: pcall_error(...), and leb(n) /
// module_with_body(code) to build binary modules.
const char* const kPrelude = R"lua(
-- pcall's error as text (host errors are objects).
function pcall_error(...)
  local ok, err = pcall(...)
  assert(not ok, "no error")
  return tostring(err)
end
function leb(n)
  local out = {}
  repeat
    local b = n % 128
    n = (n - b) / 128
    out[#out + 1] = string.char(n > 0 and b + 128 or b)
  until n == 0
  return table.concat(out)
end
local function section(id, body) return string.char(id) .. leb(#body) .. body end
-- A module exporting "run": () -> () with the given instructions (no locals).
function module_with_body(code)
  local body = "\0" .. code .. "\11"
  return "\0asm\1\0\0\0" .. section(1, "\1\96\0\0") .. section(3, "\1\0") ..
         section(7, "\1\3run\0\0") .. section(10, "\1" .. leb(#body) .. body)
end
)lua";

// Gives each test a fresh state with the default limit. run() returns an empty string on success
// and the error text otherwise, which both macros below rely on. A test that needs another limit
// calls close() and then open().
class HostileScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { open(kDefaultLimit); }

  // Assigning to state_ builds the new state before the old one is destroyed, so calling this
  // without close() would have both alive for a moment. The ASSERTs return from this function
  // only.
  void open(std::size_t memory_limit) {
    state_ = std::make_unique<State>(memory_limit);
    L_ = state_->get();
    ASSERT_NE(L_, nullptr);
    wasmer_testing::open_wasmer_state(L_);
    // Defines the prelude's functions as globals, so that later chunks in this state can call
    // them. leb writes seven bits per byte, lowest first, adding 128 while more follow: 300
    // becomes 172, 2. In module_with_body the leading zero byte declares no locals and the final
    // \11 is the end instruction; the sections must stay in ascending order of id.
    ASSERT_EQ(run(kPrelude), "");
  }

  void close() {
    state_.reset();
    // The pointer belongs to the state just destroyed, so it is cleared along with it.
    L_ = nullptr;
  }

  std::string run(const std::string& code) { return wasmer_testing::run_chunk(L_, code); }

  static constexpr std::size_t kDefaultLimit = 256 * kMiB;
  std::unique_ptr<State> state_;
  // Borrowed from state_, and valid only as long as that state lives.
  lua_State* L_ = nullptr;
};

#define EXPECT_RUNS(code) EXPECT_EQ(run(code), "")
// The do/while makes the macro a single statement, and error_ ensures that the code runs once. A
// script that succeeds yields an empty string, in which the text cannot be found, so the check
// fails as it should.
#define EXPECT_ERROR_HAS(code, text)                                        \
  do {                                                                      \
    std::string error_ = run(code);                                         \
    EXPECT_NE(error_.find(text), std::string::npos) << "error: " << error_; \
  } while (0)

TEST_F(HostileScriptTest, DeepModuleTextIsRefusedCleanly) {
  // The text form is built as open repeated, then inner, then close repeated. With depth 2 the
  // folded expressions give (i32.eqz (i32.eqz (i32.const 0))).
  struct Case {
    const char* name;
    const char* result;  // of the function
    const char* open;
    const char* inner;
    const char* close;
  };
  // The third row nests two levels per repetition, so a depth of 200 means 400 levels. Its
  // condition is 0, so the if body is not entered and the run ends at once.
  const Case cases[] = {
      {"folded blocks", "", "(block ", "", ")"},
      {"plain blocks", "", "block ", "", "end "},
      {"plain loops and ifs", "", "loop i32.const 0 if ", "", "end end "},
      {"folded expressions", "(result i32)", "(i32.eqz ", "(i32.const 0)", ")"},
  };
  for (const Case& c : cases) {
    // The fields are pasted into single-quoted Lua strings, so they must not contain a single
    // quote, a backslash or a line break.
    std::string code = std::string("local result, open, inner, close = '") + c.result + "', '" +
                       c.open + "', '" + c.inner + "', '" + c.close + "'\n" + R"lua(
      local function text(depth)
        return "(module (func (export \"run\") " .. result .. " " ..
               open:rep(depth) .. inner .. close:rep(depth) .. "))"
      end
      local store = W.Store.default()
      local err = pcall_error(W.Module.new, store, text(300000))
      assert(err:find("nested too deeply"), err)
      -- Real modules nest far less, and still compile.
      W.Instance.new(W.Module.new(store, text(200))).exports:get_function("run"):call()
    )lua";
    EXPECT_EQ(run(code), "") << c.name;
  }
  // Comments and strings do not count.
  EXPECT_RUNS(R"lua(
    local text = "(module (; " .. ("(block "):rep(300000) .. " ;) " ..
                 ";; " .. ("(loop "):rep(1000) .. "\n" ..
                 "(data \"" .. ("(if "):rep(300000) .. "\") (memory 1))"
    W.Module.new(W.Store.default(), text)
  )lua");
}

// Here \2\64 opens a block without a result and \11 ends it. The body is 1 + 600000 + 300000 + 1 =
// 900002 bytes, so its length takes three bytes in leb. This is the same depth at which the text
// form is refused above.
TEST_F(HostileScriptTest, DeepBinaryModulesRunWithoutNativeRecursion) {
  // The binary reader, validator and interpreter keep block nesting on the
  // heap: deep binary modules compile and run.
  EXPECT_RUNS(R"lua(
    local depth = 300000
    local wasm = module_with_body(("\2\64"):rep(depth) .. ("\11"):rep(depth))
    local store = W.Store.default()
    eq(W.Module.validate(store, wasm), true)
    local run = W.Instance.new(W.Module.new(store, wasm)).exports:get_function("run")
    run:call()
  )lua");
}

// A host function that, while the instance runs, calls every metamethod of
// every object by hand (with fitting, wrong and missing arguments), then
// deletes everything; the run goes on and returns its result.
TEST_F(HostileScriptTest, MetamethodsCalledByHandCannotFreeObjectsInUse) {
  // The objects table is filled only after the host function is defined, but before run:call, so
  // the function sees all of them. The expected 47 is 41 read back from memory plus the global
  // raised from 5 to 6, both after poke has deleted the wrappers: the running instance must keep
  // its memory and global alive by itself. Calling __gc twice on each object checks that a second
  // deletion does nothing harmful, and afterwards the deleted wrappers must fail in argument
  // conversion.
  EXPECT_RUNS(R"lua(
    local objects = {}
    local function abuse_everything()
      for _, a in ipairs(objects) do
        for name, method in pairs(getmetatable(a)) do
          if type(method) == "function" then
            for _, b in ipairs(objects) do pcall(method, b, a) end
            pcall(method, a)
            pcall(method, a, "exports")
            pcall(method, nil)
            pcall(method, 42, {})
          end
        end
      end
      for _, o in ipairs(objects) do
        getmetatable(o).__gc(o)
        getmetatable(o).__gc(o)
      end
      collectgarbage()
      collectgarbage()
    end
    local store = W.Store.default()
    local imports = W.Imports.new()
    imports:register_namespace("env", {poke = abuse_everything})
    local module = W.Module.new(store, [[
      (module
        (import "env" "poke" (func $poke))
        (memory (export "memory") 1)
        (global $g (export "g") (mut i32) (i32.const 5))
        (func (export "run") (result i32)
          (i32.store (i32.const 0) (i32.const 41))
          (call $poke)
          (drop (memory.grow (i32.const 1)))
          (global.set $g (i32.add (global.get $g) (i32.const 1)))
          (i32.add (i32.load (i32.const 0)) (global.get $g))))]])
    local instance = W.Instance.new(module, imports)
    local exports = instance.exports
    local run = exports:get_function("run")
    local memory = exports:get_memory("memory")
    local global = exports:get_global("g")
    objects = {store, imports, module, instance, exports, run, memory, memory:view(),
               memory:ty(), memory:view():size(), global, global:ty(), global:ty().mutability,
               W.Value.I32(7), W.WasmPtr_u8.new(0), imports:get_namespace_exports("env"),
               imports:get_namespace_exports("env"):get_function("poke")}
    local result = run:call()
    eq(result:i32(), 47)
    -- Deleted objects report clean errors.
    local err = pcall_error(run.call, run)
    assert(err:find("error converting Lua userdata to Function"), err)
    err = pcall_error(memory.view, memory)
    assert(err:find("error converting Lua userdata to Memory"), err)
  )lua");
}

// The victims' own __gc functions are collected first, then the finalizer of W.Value is replaced
// by one that calls them all. Each round makes 20 unreferenced values, so a collection can strike
// in the middle of a later call. The results of those calls are ignored, since errors are expected
// once the victims are gone; what counts is that the process survives and the chunk itself
// finishes. Clearing __gc at the end keeps the script's finalizer from being called for values
// collected later.
TEST_F(HostileScriptTest, FinalizersThatFreeObjectsInUseCannotBreakBindings) {
  // Any allocation may run a finalizer, and a script can make that Lua code
  // which deletes the very objects a binding is working on.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local instance = W.Instance.new(W.Module.new(store, bytes("exports.wasm")))
    local exports = instance.exports
    local victims = {store, instance, exports, exports:get_function("add"),
                     exports:get_memory("memory"), exports:get_global("counter")}
    local gc = {}
    for _, v in ipairs(victims) do gc[v] = getmetatable(v).__gc end
    local value_mt = getmetatable(W.Value.I32(0))
    value_mt.__gc = function()
      for v, free in pairs(gc) do free(v) end
    end
    local calls = {
      function() return exports:get_function("add") end,
      function() return exports:get_memory("memory"):view() end,
      function() return exports:get_global("counter"):get() end,
      function() return exports:get_function("add"):call(1, 2) end,
      function() return instance.exports end,
      function() return exports:clone() end,
      function() return tostring(exports) end,
    }
    for round = 1, 200 do
      for _ = 1, 20 do W.Value.I32(round) end  -- garbage whose finalizer strikes
      for _, call in ipairs(calls) do pcall(call) end
    end
    value_mt.__gc = nil
  )lua");
}

TEST_F(HostileScriptTest, LinearMemoriesCountAgainstTheStateLimit) {
  // 32 MiB for the state: a 4 GiB memory, and the fourth of several 9.4 MiB
  // memories, do not fit.
  close();
  open(32 * kMiB);
  // A page is 64 KiB, so 65536 pages make 4 GiB. The refusal must arrive as an ordinary Lua error.
  EXPECT_ERROR_HAS("W.Instance.new(W.Module.new(W.Store.default(), '(module (memory 65536))'))",
                   "not enough memory");
  // 150 pages are 9.375 MiB: three take 28.125 MiB, and a fourth would need 37.5 MiB. The last
  // loop fits only if the first three have returned their bytes. Two collections are run because
  // an object with a finalizer is finalized in one cycle and its own storage released in a later
  // one.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local module = W.Module.new(store, "(module (memory 150))")
    local kept, failures = {}, 0
    for i = 1, 8 do
      local ok, err = pcall(W.Instance.new, module)
      if ok then kept[#kept + 1] = err else
        failures = failures + 1
        assert(tostring(err):find("not enough memory"), tostring(err))
      end
    end
    eq(#kept, 3)
    -- Destroyed memories give their bytes back.
    kept = nil
    collectgarbage()
    collectgarbage()
    for i = 1, 3 do W.Instance.new(module) collectgarbage() end
  )lua");
}

TEST_F(HostileScriptTest, GrowingPastTheLimitFailsLikeWebAssembly) {
  close();
  open(32 * kMiB);
  // memory.grow and table.grow return the old size, or -1 on failure, so a refusal is a value and
  // the script carries on. Growing by 100 from 1 page returns 1 and leaves 101. Adding 450 would
  // make 551 pages, about 34.4 MiB, which is over the limit even though 450 pages alone would fit.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local exports = W.Instance.new(W.Module.new(store, [[
      (module
        (memory (export "memory") 1)
        (table $t 1 funcref)
        (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
        (func (export "grow_table") (param i32) (result i32)
          (table.grow $t (ref.null func) (local.get 0))))]])).exports
    local grow, grow_table = exports:get_function("grow"), exports:get_function("grow_table")
    eq(grow:call(65535):i32(), -1)       -- 4 GiB
    eq(grow:call(600):i32(), -1)         -- 37.5 MiB
    eq(grow:call(100):i32(), 1)          -- 6.25 MiB fits
    eq(exports:get_memory("memory"):view():size()[0], 101)
    eq(grow:call(450):i32(), -1)
    eq(grow_table:call(2^31):i32(), -1)  -- 16 GiB of references
    eq(grow_table:call(10):i32(), 1)
  )lua");
  // Creating a table has no result that could carry -1, so here the refusal is an error instead.
  EXPECT_ERROR_HAS("W.Instance.new(W.Module.new(W.Store.default(), '(module (table 4000000000 funcref))'))",
                   "not enough memory");
}

TEST_F(HostileScriptTest, ClosingTheStateReleasesWhatScriptsLeftBehind) {
  // Scripts take __gc away from every class; closing the state still frees
  // every store and gives every charged byte back.
  close();
  // Read after close(), so that the state made by SetUp is not part of the baseline. The budget is
  // shared beyond this one state, which is why the test compares before and after and does not
  // expect zero.
  std::size_t budget_before = brivel::MemoryBudget::service().in_use();
  // hblkhd counts the bytes that malloc holds in separately mapped blocks, where large allocations
  // normally go. The 8 MiB of slack used below absorbs unrelated blocks but is well under the
  // 18.75 MiB of the test's memory, so keeping that memory would still show.
  std::size_t mapped_before = mallinfo2().hblkhd;
  open(kDefaultLimit);
  // The global kept holds the objects reachable until the state closes, so no earlier collection
  // can release them. With __gc removed from their metatables, freeing them cannot depend on Lua
  // finalizers.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local instance = W.Instance.new(W.Module.new(store, "(module (memory (export \"m\") 300))"))
    local objects = {store, instance, instance.exports, instance.exports:get_memory("m"),
                     W.Value.I32(1), W.Imports.new()}
    for _, o in ipairs(objects) do getmetatable(o).__gc = nil end
    kept = objects
  )lua");
  // Must come before the comparisons, since closing is the step that has to release everything.
  close();
  EXPECT_EQ(brivel::MemoryBudget::service().in_use(), budget_before);
#if !defined(__SANITIZE_ADDRESS__)
  // The 18.75 MiB memory is gone (the sanitizer build checks leaks itself).
  EXPECT_LT(mallinfo2().hblkhd, mapped_before + 8 * kMiB);
#else
  (void)mapped_before;
#endif
}

TEST_F(HostileScriptTest, RunTimeLimitStopsWebAssembly) {
  struct Case {
    const char* name;
    const char* code;
  };
  // The rows cover a bare loop, a loop that enters memory.grow on each pass, and a start function,
  // which runs inside W.Instance.new before any export is called.
  const Case cases[] = {
      {"loop", "local e = W.Instance.new(W.Module.new(W.Store.default(), "
               "'(module (func (export \"f\") (loop (br 0))))')).exports "
               "e:get_function('f'):call()"},
      {"growing loop", "local e = W.Instance.new(W.Module.new(W.Store.default(), "
                       "'(module (memory 1) (func (export \"f\") "
                       "(loop (drop (memory.grow (i32.const 0))) (br 0))))')).exports "
                       "e:get_function('f'):call()"},
      {"start function", "W.Instance.new(W.Module.new(W.Store.default(), "
                         "'(module (func $s (loop (br 0))) (start $s))'))"},
  };
  for (const Case& c : cases) {
    // Set anew for each row, because they share one state and the previous deadline has already
    // passed.
    brivel::lua::set_deadline(L_, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // None of these scripts ends by itself, so if the deadline had no effect this call would hang
    // and not report a failure.
    std::string error = run(c.code);
    EXPECT_NE(error.find(brivel::lua::kRunTimeExceeded), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(HostileScriptTest, RecursionThroughHostFunctionsEndsInALuaError) {
  // Each level is a fresh store, so no store's own depth bound applies. Each
  // level's interpreter stacks count as memory: a small limit ends it first.
  struct Case {
    // Decides which bound is met first: 1024 MiB leaves room to reach the stack limit, while 64
    // MiB runs out before that.
    std::size_t memory_limit;
    const char* expected;
  };
  const Case cases[] = {{1024 * kMiB, "stack overflow"}, {64 * kMiB, "not enough memory"}};
  for (const Case& c : cases) {
    // The old state goes first, so that its memory is not held while the next one is in use.
    close();
    open(c.memory_limit);
    // The recursion has no base case: deeper(0) calls run, run calls next, and next calls
    // deeper(1), each time with a new store and instance. Only an error can end it, and that error
    // has to travel back through every Lua, host and WebAssembly level to reach run() as text.
    EXPECT_ERROR_HAS(R"lua(
      local text = [[
        (module
          (import "env" "next" (func $next (param i32) (result i32)))
          (func (export "run") (param i32) (result i32) (call $next (local.get 0))))]]
      local function deeper(depth)
        local imports = W.Imports.new()
        imports:register_namespace("env", {next = function(x) return deeper(x + 1) end})
        local instance = W.Instance.new(W.Module.new(W.Store.default(), text), imports)
        return instance.exports:get_function("run"):call(depth):i32()
      end
      deeper(0)
    )lua", c.expected);
  }
}

}  // namespace
