// The wasmer Lua module, driven from Lua the way a lambda uses it.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lua/state.h"
#include "wasmer_fixture.h"

namespace {

// Beyond the common helpers: instance(name, imports).
const char* const kPrelude = R"lua(
function instance(name, imports)
  local store = W.Store.default()
  local module = W.Module.new(store, bytes(name))
  return W.Instance.new(module, imports), store, module
end
)lua";

// Each test gets its own Lua state, built by SetUp and dropped by TearDown, so nothing a chunk
// leaves in globals, metatables or stores reaches another test. Tests hand Lua source to run and
// look at the text that comes back, where an empty string means success. The out-of-memory test
// calls TearDown and SetUp by hand between rounds, so the pair has to stay repeatable within one
// test.
class WasmerTest : public ::testing::Test {
 protected:
  // The order matters: the state must exist before open_wasmer_state can put W, bytes, eq and
  // FIXTURES into it, and kPrelude adds instance, which calls W and bytes. All of them are
  // globals, so later chunks in the same state find them.
  void SetUp() override {
    state_ = std::make_unique<brivel::lua::State>();
    L_ = state_->get();
    ASSERT_NE(L_, nullptr);
    wasmer_testing::open_wasmer_state(L_);
    // Points at the directory of the fixtures' text sources, apart from the compiled ones under
    // FIXTURES. ModulesFromBinaryFileAndText loads exports.wat from it.
    lua_pushstring(L_, WASMER_FIXTURE_SOURCE_DIR);
    lua_setglobal(L_, "FIXTURE_SOURCES");
    ASSERT_EQ(run(kPrelude), "");
  }

  // L_ keeps its old value here and must not be used until SetUp has assigned it again.
  void TearDown() override { state_.reset(); }

  // Each call is a chunk of its own: its locals end with it, while globals stay in the state for
  // the next call. A Lua failure comes back as text and does not end the test by itself.
  std::string run(const std::string& code) { return wasmer_testing::run_chunk(L_, code); }

  std::unique_ptr<brivel::lua::State> state_;
  // Borrowed from state_, so it is usable only while that object lives.
  lua_State* L_ = nullptr;
};

// Comparing with an empty string makes gtest print the Lua error itself when the chunk fails. The
// macro ends in the EXPECT_EQ expression, so more text can be streamed after it, as the budget
// loop does.
#define EXPECT_RUNS(code) EXPECT_EQ(run(code), "")

// W is a plain table and is walked directly; for the other objects the methods are read from the
// __index table of their metatable. One loop rejects keys that are not listed, the next rejects
// listed names that are absent, so adding or removing a method means editing its row here. Objects
// with fields are only probed by reading: shared is compared with nil because its value is false
// for this memory, and an unknown field must read as nil, not raise an error.
TEST_F(WasmerTest, ModuleSurfaceMatchesTheTables) {
  // Factories and every produced object, with exactly their members. For
  // objects whose methods live in a plain table the set must match exactly;
  // fields are checked by reading them.
  EXPECT_RUNS(R"lua(
    local inst, store, module = instance("exports.wasm")
    local ex = inst.exports
    local memory = ex:get_memory("memory")
    local global = ex:get_global("counter")
    local cases = {
      {"wasmer", W, {"Store", "Module", "Imports", "Instance", "Exports", "Memory", "Value", "WasmPtr_u8"}},
      {"Store", W.Store, {"default"}},
      {"Module", W.Module, {"new", "from_binary", "from_file", "validate"}},
      {"Imports", W.Imports, {"new", "default"}},
      {"Instance", W.Instance, {"new"}},
      {"Exports", W.Exports, {"new", "default"}},
      {"Memory", W.Memory, {"new_from_existing"}},
      {"Value", W.Value, {"I32", "F32", "from", "null"}},
      {"WasmPtr_u8", W.WasmPtr_u8, {"new", "null"}},
      {"store", store, {"same"}, {"__tostring"}},
      {"module", module, {"name", "set_name", "serialize"}, {"__tostring"}},
      {"imports", W.Imports.new(), {"clone", "contains_namespace", "exists", "get_namespace_exports", "register_namespace"}, {"__tostring"}},
      {"exports", ex, {"clone", "contains", "eq", "get_function", "get_global", "get_memory", "insert", "is_empty", "len"}, {"__tostring"}},
      {"function", ex:get_function("add"), {"call", "clone", "eq", "ne"}, {"__tostring"}},
      {"memory", memory, {"clone", "eq", "ne", "is_from_store", "ty", "view"}, {"__tostring"}},
      {"memory view", memory:view(), {"data_size", "size"}},
      {"global", global, {"clone", "eq", "ne", "get", "is_from_store", "ty"}, {"__tostring"}},
      {"mutability", global:ty().mutability, {"eq", "ne", "is_mutable"}, {"__tostring"}},
      {"value", W.Value.I32(1), {"clone", "eq", "ne", "i32", "f32", "is_from_store", "ty"}, {"__tostring"}},
      {"byte pointer", W.WasmPtr_u8.null(), {"add_offset", "sub_offset", "offset", "is_null", "read_utf8_string"}},
    }
    for _, case in ipairs(cases) do
      local name, object, members, metamethods = case[1], case[2], case[3], case[4] or {}
      local methods = object == W and W or getmetatable(object).__index
      assert(type(methods) == "table", name .. ": methods are not a table")
      local want = {}
      for _, m in ipairs(members) do want[m] = true end
      for key in pairs(methods) do
        assert(want[key], name .. " has an extra member " .. tostring(key))
      end
      for _, m in ipairs(members) do
        assert(methods[m] ~= nil, name .. " lacks " .. m)
      end
      for _, m in ipairs(metamethods) do
        assert(getmetatable(object)[m], name .. " lacks " .. m)
      end
    end
    -- Objects with read-only fields.
    local it = inst
    assert(it.exports and it.clone and it.eq and it.ne and it.module)
    local mt = memory:ty()
    assert(mt.minimum and mt.maximum and mt.shared ~= nil and getmetatable(mt).__tostring)
    local gt = global:ty()
    assert(gt.ty and gt.mutability and getmetatable(gt).__tostring)
    local pages = memory:view():size()
    assert(getmetatable(pages).__index and getmetatable(pages).__tostring)
    eq(it.nothing, nil)
    eq(mt.nothing, nil)
  )lua");
}

// The first part depends on SetUp making no wasmer objects, so the type checks meet kinds that
// nothing has instantiated yet. The second part then makes two objects of each kind and demands
// the same metatable for both, with a closed set of keys. For Function that set is __name, __gc,
// __index and __tostring; MemoryView and WasmPtr_u8 have no __tostring, so one appearing there
// would fail as an extra key.
TEST_F(WasmerTest, EachKindHasOneMetatableFromItsFirstObject) {
  // A fresh state has made no objects yet: checks against kinds that have
  // no object so far still refuse foreign values with the usual texts. The
  // order matters: each line runs before any object of the kind it names.
  struct Case {
    // Lua source run as a whole chunk.
    const char* code;
    // Text that has to occur somewhere in the error.
    const char* expected;
  };
  // The rows share one state and run from top to bottom. The first passes io.stdout, a userdata
  // from outside the module, while no Store exists; the second makes a Store but still no Module.
  const Case before_first_objects[] = {
      {"W.Module.new(io.stdout, '')",
       "bad argument #1 to `Module.new`: error converting Lua userdata to Store"},
      {"W.Instance.new(W.Store.default())",
       "bad argument #1 to `Instance.new`: error converting Lua userdata to Module"},
      {"W.Store.default():same(W.Value.I32(1))",
       "bad argument #2 to `Store.same`: error converting Lua userdata to Store"},
      {"W.WasmPtr_u8.null():read_utf8_string(W.Value.I32(1), 1)",
       "error converting Lua userdata to MemoryView"},
  };
  for (const Case& c : before_first_objects) {
    std::string error = run(c.code);
    // If the chunk wrongly succeeds, error is empty and the search fails too, so this one check
    // covers both a wrong message and a missing error.
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.code << " -> " << error;
  }

  // Every kind: objects share one metatable holding exactly __name, __gc,
  // __index and the kind's metamethods.
  EXPECT_RUNS(R"lua(
    local function pair(make) return make(), make() end
    local ex = function() return instance("exports.wasm").exports end
    local kinds = {
      {"Store", function() return W.Store.default() end, {"__tostring"}},
      {"Module", function() return W.Module.new(W.Store.default(), bytes("exports.wasm")) end, {"__tostring"}},
      {"Imports", function() return W.Imports.new() end, {"__tostring"}},
      {"Instance", function() return instance("exports.wasm") end, {"__tostring"}},
      {"Exports", function() return W.Exports.new() end, {"__tostring"}},
      {"Function", function() return ex():get_function("add") end, {"__tostring"}},
      {"Memory", function() return ex():get_memory("memory") end, {"__tostring"}},
      {"MemoryView", function() return ex():get_memory("memory"):view() end, {}},
      {"MemoryType", function() return ex():get_memory("memory"):ty() end, {"__tostring"}},
      {"Pages", function() return ex():get_memory("memory"):view():size() end, {"__tostring"}},
      {"Global", function() return ex():get_global("counter") end, {"__tostring"}},
      {"GlobalType", function() return ex():get_global("counter"):ty() end, {"__tostring"}},
      {"Mutability", function() return ex():get_global("counter"):ty().mutability end, {"__tostring"}},
      {"Value", function() return W.Value.I32(1) end, {"__tostring"}},
      {"WasmPtr_u8", function() return W.WasmPtr_u8.null() end, {}},
    }
    for _, kind in ipairs(kinds) do
      local name, make, metamethods = kind[1], kind[2], kind[3]
      local a, b = pair(make)
      local mt = getmetatable(a)
      assert(mt == getmetatable(b), name .. ": two metatables")
      eq(mt.__name, name)
      assert(type(mt.__gc) == "function" and mt.__index ~= nil, name)
      local want = {__name = true, __gc = true, __index = true}
      for _, m in ipairs(metamethods) do want[m] = true end
      for key in pairs(mt) do assert(want[key], name .. " has an extra " .. tostring(key)) end
      for key in pairs(want) do assert(mt[key] ~= nil, name .. " lacks " .. key) end
    end
  )lua");
}

// An allocator over the state's own that refuses to grow anything once its
// budget of allocations is spent (a negative budget means no limit).
struct AllocationBudget {
  // The allocator that was installed before, which does the real work.
  lua_Alloc inner = nullptr;
  // The user data belonging to inner; it must be passed along with it, since ud now carries the
  // AllocationBudget.
  void* inner_ud = nullptr;
  // Growing allocations still allowed. It starts at -1, so installing the allocator changes
  // nothing until a test sets a budget.
  long remaining = -1;

  // Has the lua_Alloc signature, so Lua calls it for new blocks, resizing and freeing alike. With
  // remaining at 2, two growing requests pass and the third gets nullptr, which Lua reports as an
  // out-of-memory error while the old block stays as it was.
  static void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* self = static_cast<AllocationBudget*>(ud);
    // Freeing (nsize 0) and shrinking do not count and are passed on even with the budget spent,
    // because Lua relies on them not failing, also while it cleans up after an error.
    if (nsize > osize && self->remaining >= 0) {
      // Checked before the decrement, so the count stops at 0. Going on to -1 would mean no limit
      // and would let later requests through.
      if (self->remaining == 0) return nullptr;
      --self->remaining;
    }
    return self->inner(self->inner_ud, ptr, osize, nsize);
  }
};

// Each round uses a fresh state and allows one more allocation than the last, so the failure moves
// forward through loading the chunk, building the class and making the store. After each failure
// the same state must still produce a Store with its name, methods and __tostring.
TEST_F(WasmerTest, OutOfMemoryWhileBuildingAClassLeavesNothingHalfBuilt) {
  // The first store builds the Store class. Cut that short at every
  // allocation in turn: once memory is back, stores work in full.
  for (long budget = 0; budget < 100; ++budget) {
    // Lua holds a pointer to this local through lua_setallocf, so the former allocator has to be
    // back in place before the round ends.
    AllocationBudget limit;
    // Returns the current function and writes its user data through the second argument; both are
    // needed for forwarding and for the restore below.
    limit.inner = lua_getallocf(L_, &limit.inner_ud);
    lua_setallocf(L_, AllocationBudget::alloc, &limit);
    // Set only after the allocator is installed, so the count begins with the chunk that is run
    // next.
    limit.remaining = budget;
    // A refused allocation makes run return a text, so an empty one means the budget was enough.
    // The budget also pays for compiling this chunk, so the smallest budgets can fail before
    // W.Store.default is reached.
    bool first_worked = run("first = W.Store.default()").empty();
    // Lifts the limit without changing the allocator, so the chunk below runs with memory
    // available in the very state that has just failed.
    limit.remaining = -1;
    EXPECT_RUNS(R"lua(
      local s = W.Store.default()
      eq(getmetatable(s).__name, "Store")
      eq(s:same(s), true)
      eq(tostring(s), "Store")
    )lua") << "budget " << budget;
    // Must come before the return and before TearDown: closing the state frees its blocks through
    // the installed allocator, and limit is gone by the time the fixture's own TearDown runs.
    lua_setallocf(L_, limit.inner, limit.inner_ud);
    // Budgets rise by one from 0, so the first that suffices shows that each smaller one has been
    // tried.
    if (first_worked) return;
    // The check above has by now built the Store class in this state, so the next budget needs a
    // new state to interrupt the building again.
    TearDown();
    SetUp();
  }
  // Reached only when budgets 0 to 99 have all been too small; the cap keeps the loop from running
  // on if the first store can never be made.
  FAIL() << "Store.default() never succeeded";
}

// Module.new and from_file take both the binary and the text form, while from_binary is given
// binary only.
TEST_F(WasmerTest, ModulesFromBinaryFileAndText) {
  // Four modules from the same fixture must each add 2 and 40 to 42; from_text exports only seven,
  // so it is called separately. The first four bytes of serialize() are compared with the wasm
  // magic, which shows that a module read from text comes out as binary. W.Module:new passes
  // W.Module itself as an extra first argument, which the factory has to skip. A module without a
  // name prints as "Module" and has a nil name, until set_name changes both.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local from_new = W.Module.new(store, bytes("exports.wasm"))
    local from_binary = W.Module.from_binary(store, bytes("exports.wasm"))
    local from_file = W.Module.from_file(store, FIXTURES .. "/exports.wasm")
    local from_text_file = W.Module.from_file(store, FIXTURE_SOURCES .. "/exports.wat")
    local from_text = W.Module.new(store, [[
      (module (func (export "seven") (result i32) i32.const 7))]])
    for _, m in ipairs({from_new, from_binary, from_file, from_text_file}) do
      local add = W.Instance.new(m).exports:get_function("add")
      eq(add:call(W.Value.I32(2), W.Value.I32(40)):i32(), 42)
    end
    eq(W.Instance.new(from_text).exports:get_function("seven"):call():i32(), 7)

    -- serialize() gives binary bytes that compile again.
    local again = W.Module.new(store, from_text:serialize())
    eq(W.Instance.new(again).exports:get_function("seven"):call():i32(), 7)
    eq(from_text:serialize():sub(1, 4), "\0asm")

    -- Colon calls on factories work too.
    eq(tostring(W.Module:new(store, bytes("exports.wasm"))), "Module")

    -- Names.
    eq(from_new:name(), nil)
    eq(from_new:set_name("calc"), true)
    eq(from_new:name(), "calc")
    eq(tostring(from_new), "Module(calc)")

    eq(W.Module.validate(store, bytes("exports.wasm")), true)
  )lua");
}

// Covers both ways to supply imports: a plain Lua table and an Exports object filled with insert.
TEST_F(WasmerTest, LuaFunctionsAsHostFunctions) {
  // For 41, run passes 41 to log and returns the result of add_one, 42; for -5 it logs -5 and
  // returns -4, so negative numbers cross in both directions. The second import set doubles
  // instead of adding, so 21 gives 42 where the first add_one would give 22, which shows that the
  // new functions are the ones called. A namespace that was never registered reads as nil, not as
  // an empty Exports.
  EXPECT_RUNS(R"lua(
    local logged = {}
    local imports = W.Imports.new()
    imports:register_namespace("env", {
      log = function(x) logged[#logged + 1] = x end,
      add_one = function(x) return x + 1 end,
    })
    assert(imports:contains_namespace("env"))
    assert(imports:exists("env", "log"))
    assert(not imports:exists("env", "nope"))
    assert(not imports:contains_namespace("wasi"))
    eq(imports:get_namespace_exports("wasi"), nil)
    eq(imports:get_namespace_exports("env"):len(), 2)

    local run = instance("imports.wasm", imports).exports:get_function("run")
    eq(run:call(W.Value.I32(41)):i32(), 42)
    eq(run:call(-5):i32(), -4)
    eq(logged[1], 41)
    eq(logged[2], -5)

    -- The same through an Exports object; a host function may return a Value.
    local env = W.Exports.new()
    env:insert("log", function() end)
    env:insert("add_one", function(x) return W.Value.I32(x * 2) end)
    local imports2 = W.Imports.default()
    imports2:register_namespace("env", env)
    eq(instance("imports.wasm", imports2).exports:get_function("run"):call(21):i32(), 42)

    -- A Lua function kept in Exports can be called directly.
    eq(env:get_function("add_one"):call(4):i32(), 8)
    eq(tostring(env:get_function("log")), "Function(lua)")
  )lua");
}

// An error raised in a host function, a wrong number of results or a result of the wrong type must
// pass through the wasm frames and arrive in Lua as an ordinary error.
TEST_F(WasmerTest, HostFunctionFailuresBecomeLuaErrors) {
  struct Case {
    // Lua source of a function, pasted into the import table built below.
    const char* add_one;
    // Text that has to occur in the resulting error.
    const char* expected;
  };
  // The import is expected to give exactly one i32. 2^40 is a whole number but does not fit in 32
  // bits, so it is refused as out of range; an f32 Value is refused by its type instead of being
  // converted. An error object that is a table has no text, so a description of its type stands in
  // for it.
  const Case cases[] = {
      {"function(x) error('host says no', 0) end", "host says no"},
      {"function(x) error({}) end", "(error object is a table value)"},
      {"function(x) end", "host function returned 0 values, expected 1"},
      {"function(x) return 1, 2 end", "host function returned 2 values, expected 1"},
      {"function(x) return 'seven' end",
       "bad result #1 from host function: error converting Lua string to i32"},
      {"function(x) return 2^40 end",
       "bad result #1 from host function: error converting Lua integer to i32 (out of range)"},
      {"function(x) return W.Value.F32(1) end",
       "bad result #1 from host function: error converting Lua Value to i32 (a Value of type "
       "f32)"},
      {"function(x) coroutine.yield() end", "attempt to yield across C-call boundary"},
  };
  for (const Case& c : cases) {
    // The call runs inside a coroutine so that the yielding case has one to leave; the wasm call
    // between the yield and the resume is what makes Lua refuse it. In the other cases
    // coroutine.wrap raises the error again in the caller, so run sees it the same way.
    std::string code = std::string(R"lua(
      local imports = W.Imports.new()
      imports:register_namespace("env", {log = function() end, add_one = )lua") +
                       c.add_one + R"lua(})
      local run = instance("imports.wasm", imports).exports:get_function("run")
      local co = coroutine.wrap(function() return run:call(1) end)
      co()
    )lua";
    std::string error = run(code);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.add_one << " -> " << error;
  }
}

// Arguments may be Value objects or plain Lua numbers, which are converted to the type the
// function's parameter asks for. Results come back as Values.
TEST_F(WasmerTest, CallsWithValuesAndNumbers) {
  // Addition wraps: 2147483647 + 1 gives -2147483648. An i32 argument may also be written as an
  // unsigned number, so 4294967295 arrives as -1. Reading a Value through the accessor of another
  // type gives nil, without conversion. wide returns 2^40 + 1 = 1099511627777, which shows that
  // the upper 32 bits survive. swap returns two results in the opposite order of its arguments, so
  // d is 0.25 and i is 9. A number Value counts as part of any store, even one made just for the
  // question.
  EXPECT_RUNS(R"lua(
    local ex = instance("exports.wasm").exports
    local add = ex:get_function("add")
    eq(add:call(W.Value.I32(2), W.Value.I32(3)):i32(), 5)
    eq(add:call(2, 3):i32(), 5)
    eq(add:call(W.Value.I32(2147483647), 1):i32(), -2147483648)
    eq(add:call(4294967295, 0):i32(), -1)  -- the unsigned bit pattern
    eq(add:call(1, 2):f32(), nil)
    eq(add:call(1, 2):ty(), "i32")
    eq(tostring(add), "Function(i32, i32) -> (i32)")

    local half = ex:get_function("half"):call(W.Value.F32(3))
    eq(half:f32(), 1.5)
    eq(half:i32(), nil)
    eq(tostring(half), "F32(1.5)")

    local wide = ex:get_function("wide"):call(2^40)
    eq(wide:ty(), "i64")
    eq(tostring(wide), "I64(1099511627777)")

    local d, i = ex:get_function("swap"):call(9, 0.25)
    eq(tostring(d), "F64(0.25)")
    eq(i:i32(), 9)

    -- Values.
    eq(W.Value.I32(7):eq(W.Value.from(7)), true)
    eq(W.Value.I32(7):ne(W.Value.I32(8)), true)
    eq(W.Value.from(1.5):ty(), "f64")
    eq(W.Value.from(true):i32(), 1)
    eq(W.Value.null():ty(), "externref")
    eq(tostring(W.Value.null()), "ExternRef(null)")
    eq(W.Value.I32(-3):clone():i32(), -3)
    eq(W.Value.I32(1):is_from_store(W.Store.default()), true)
    eq(tostring(W.Value.I32(-3)), "I32(-3)")
  )lua");
}

// Equality here is about the wasm object, not the Lua userdata: two lookups of counter are equal,
// while two instances of one module are not.
TEST_F(WasmerTest, GlobalsAndInstances) {
  // counter is a live handle: it reads 7, and after increment has run inside wasm the same object
  // reads 8. W.Store.default() makes a new store on each call, which is why the comparisons with
  // it are false. The 14 is the number of exports in exports.wasm and has to follow that fixture;
  // it is read before alias is inserted. Each read of inst.exports must lead to the same set of
  // items, or alias would not be found by the second read.
  EXPECT_RUNS(R"lua(
    local inst, store, module = instance("exports.wasm")
    local ex = inst.exports
    local counter = ex:get_global("counter")
    eq(counter:get():i32(), 7)
    ex:get_function("increment"):call()
    eq(counter:get(store):i32(), 8)
    eq(counter:ty().ty, "i32")
    eq(counter:ty().mutability:is_mutable(), true)
    eq(tostring(counter:ty()), "GlobalType(var i32)")
    eq(tostring(counter), "Global(var i32)")
    local pi = ex:get_global("pi")
    eq(tostring(pi:get()), "F64(3.25)")
    eq(pi:ty().mutability:is_mutable(), false)
    eq(pi:ty().mutability:ne(counter:ty().mutability), true)
    eq(tostring(pi:ty().mutability), "Const")
    eq(counter:is_from_store(store), true)
    eq(counter:is_from_store(W.Store.default()), false)
    eq(counter:eq(ex:get_global("counter")), true)
    eq(counter:clone():ne(pi), true)

    -- Instances and their exports.
    eq(inst:eq(inst:clone()), true)
    eq(inst:ne(W.Instance.new(module)), true)
    eq(inst:module():serialize(), module:serialize())
    eq(ex:len(), 14)
    eq(ex:is_empty(), false)
    eq(ex:contains("add"), true)
    eq(ex:contains("table"), true)
    eq(ex:contains("missing"), false)
    eq(ex:eq(inst.exports), true)
    eq(ex:clone():eq(ex), true)
    eq(W.Exports.new():is_empty(), true)
    -- Items inserted through instance.exports are seen through the instance.
    inst.exports:insert("alias", ex:get_function("add"))
    eq(inst.exports:get_function("alias"):eq(ex:get_function("add")), true)
    eq(store:same(store), true)
    eq(store:same(W.Store.default()), false)
  )lua");
}

// Both modules are compiled into one store, since items of a different store are refused as
// imports. sum adds the imported 9 and the global's 5 to 14. poke then writes 30 to the global and
// byte 77, the letter M, to address 0 from inside b, and both changes are read back through a's
// own exports.
TEST_F(WasmerTest, OneInstanceExportsIntoAnother) {
  // Memories, globals and functions of one instance satisfy the imports of
  // another in the same store, and both then share them.
  EXPECT_RUNS(R"lua(
    local store = W.Store.default()
    local a = W.Instance.new(W.Module.new(store, [[
      (module
        (memory (export "mem") 1)
        (global (export "g") (mut i32) (i32.const 5))
        (func (export "f") (result i32) i32.const 9))]]))
    local imports = W.Imports.new()
    imports:register_namespace("a", a.exports)
    local b = W.Instance.new(W.Module.new(store, [[
      (module
        (import "a" "mem" (memory 1))
        (import "a" "g" (global $g (mut i32)))
        (import "a" "f" (func $f (result i32)))
        (func (export "sum") (result i32) call $f global.get $g i32.add)
        (func (export "poke") (global.set $g (i32.const 30))
                              (i32.store8 (i32.const 0) (i32.const 77))))]]), imports)
    eq(b.exports:get_function("sum"):call():i32(), 14)
    b.exports:get_function("poke"):call()
    eq(a.exports:get_global("g"):get():i32(), 30)
    local view = a.exports:get_memory("mem"):view()
    eq(W.WasmPtr_u8.null():read_utf8_string(view, 1), "M")
  )lua");
}

// Covers sizes and limits, reading text through a byte pointer, and what a view shows after the
// memory has grown.
TEST_F(WasmerTest, MemoryViewsAndBytePointers) {
  // Lengths and offsets count bytes, not characters: "héllo wörld" has 11 characters but 13 bytes,
  // as é and ö take two each. "héllo " is therefore 7 bytes, so offset 16 + 7 = 23 starts "wörld",
  // which is 6 bytes long. Size objects give their number at index 0. A page has 65536 bytes; grow
  // returns the former page count, 1, after which the old view reports 131072 bytes. The second
  // growth would pass the maximum of 2 and returns -1.
  EXPECT_RUNS(R"lua(
    local inst, store = instance("exports.wasm")
    local ex = inst.exports
    local memory = ex:get_memory("memory")
    local view = memory:view()
    eq(view:data_size(), 65536)
    eq(view:size()[0], 1)
    eq(tostring(view:size()), "1 pages")
    local ty = memory:ty()
    eq(ty.minimum[0], 1)
    eq(ty.maximum[0], 2)
    eq(ty.shared, false)
    eq(tostring(ty), "MemoryType(minimum=1, maximum=2, shared=false)")
    eq(memory:is_from_store(store), true)
    eq(memory:eq(W.Memory.new_from_existing(store, memory)), true)
    eq(memory:clone():eq(memory), true)

    local ptr = W.WasmPtr_u8.new(16)
    eq(ptr:read_utf8_string(view, 13), "héllo wörld")
    eq(ptr:add_offset(7):read_utf8_string(memory:view(store), 6), "wörld")
    eq(ptr:add_offset(7):sub_offset(7):offset(), 16)
    eq(ptr:read_utf8_string(view, 0), "")
    eq(W.WasmPtr_u8.null():is_null(), true)
    eq(ptr:is_null(), false)

    -- Views follow growth.
    eq(ex:get_function("grow"):call():i32(), 1)
    eq(view:data_size(), 131072)
    eq(view:size()[0], 2)
    eq(tostring(memory), "Memory(2 pages)")
    eq(ex:get_function("grow"):call():i32(), -1)  -- past the maximum
  )lua");
}

// Each row is one mistake a lambda can make, and each has to end as a catchable Lua error with a
// helpful text.
TEST_F(WasmerTest, BadInputRaisesLuaErrors) {
  struct Case {
    // Runs with inst, store, ex and add in scope, as set up in the loop below.
    const char* code;
    // Text that has to occur in the error, often only its telling part.
    const char* expected;
  };
  // For methods the object is argument 1, so the second wasm parameter of add is reported as #3;
  // factories count from #1. Wasm bytes are written with doubled backslashes so that Lua makes the
  // zero bytes: a real one would end the C string early. Reading 7 bytes at 65530 ends at 65537,
  // one past the single page. The case with the wrong import kind compiles into store itself, so
  // the kind is what fails; the next one uses instance, whose new store makes the store check
  // fail.
  const Case cases[] = {
      // Wrong argument counts and types for calls: never an abort.
      {"add:call(1)", "wrong number of arguments to `Function.call`: expected 2, got 1"},
      {"add:call(1, 2, 3)", "wrong number of arguments to `Function.call`: expected 2, got 3"},
      {"add:call()", "expected 2, got 0"},
      {"add:call(1, 'x')",
       "bad argument #3 to `Function.call`: error converting Lua string to i32"},
      {"add:call(1, 1.5)",
       "bad argument #3 to `Function.call`: error converting Lua number to i32 (out of range)"},
      {"add:call(W.Value.F32(1), 2)",
       "bad argument #2 to `Function.call`: error converting Lua Value to i32 (a Value of type "
       "f32)"},
      {"add:call(nil, 2)", "bad argument #2 to `Function.call`: error converting Lua nil to i32"},
      {"add.call(ex, 1, 2)",
       "bad argument `self` to `Function.call`: error converting Lua userdata to Function"},
      {"add.call()", "bad argument `self` to `Function.call`: error converting Lua nil to Function"},
      {"ex:get_function('counter')", "export \"counter\" is a global, not a function"},
      {"ex:get_function('nope')", "export \"nope\" not found"},
      {"ex:get_memory(42)", "export \"42\" not found"},
      {"ex:get_memory({})",
       "bad argument #2 to `Exports.get_memory`: error converting Lua table to String"},
      {"W.Imports.new():exists('env', 'f\\255')",
       "bad argument #3 to `Imports.exists`: error converting Lua string to String (invalid utf-8 "
       "sequence of 1 bytes from index 1)"},
      {"ex:insert('x', 5)",
       "bad argument #3 to `Exports.insert`: error converting Lua integer to Extern"},
      {"W.Imports.new():register_namespace('env', 5)",
       "bad argument #3 to `Imports.register_namespace`: error converting Lua integer to Exports"},
      {"W.Imports.new():register_namespace('env', {[1] = function() end})",
       "bad argument #3 to `Imports.register_namespace`: error converting Lua integer to String"},
      {"W.Imports.new():register_namespace('env', {f = 'text'})",
       "bad argument #3 to `Imports.register_namespace`: error converting Lua string to Extern"},
      // Factories.
      {"W.Module.new()", "bad argument #1 to `Module.new`: error converting Lua nil to Store"},
      {"W.Module.new(store)", "bad argument #2 to `Module.new`: error converting Lua nil to string"},
      {"W.Module.new(W.Value.I32(1), '')",
       "bad argument #1 to `Module.new`: error converting Lua userdata to Store"},
      {"W.Instance.new(store)",
       "bad argument #1 to `Instance.new`: error converting Lua userdata to Module"},
      {"W.Value.I32(1.5)", "bad argument #1 to `Value.I32`: error converting Lua number to i32"},
      {"W.Value.I32(2^32)", "error converting Lua integer to i32 (out of range)"},
      {"W.Value.I32('1')", "error converting Lua string to i32"},
      {"W.Value.F32()", "bad argument #1 to `Value.F32`: error converting Lua nil to f32"},
      {"W.Value.from({})", "bad argument #1 to `Value.from`: error converting Lua table to Value"},
      {"W.WasmPtr_u8.new(-1)", "error converting Lua integer to u32 (out of range)"},
      {"W.WasmPtr_u8.null():sub_offset(1)", "pointer offset overflow"},
      {"W.WasmPtr_u8.new(4294967295):add_offset(1)", "pointer offset overflow"},
      {"W.WasmPtr_u8.new(65530):read_utf8_string(ex:get_memory('memory'):view(), 7)",
       "out of bounds memory access"},
      {"W.WasmPtr_u8.new(64):read_utf8_string(ex:get_memory('memory'):view(), 2)",
       "invalid utf-8 string in memory: invalid utf-8 sequence of 1 bytes from index 0"},
      {"W.WasmPtr_u8.new(0):read_utf8_string(ex:get_memory('memory'), 2)",
       "error converting Lua userdata to MemoryView"},
      {"ex:get_memory('memory'):view(W.Store.default())",
       "bad argument #2 to `Memory.view`: the object belongs to a different store"},
      {"W.Memory.new_from_existing(W.Store.default(), ex:get_memory('memory'))",
       "the memory belongs to a different store"},
      {"store:same(1)", "bad argument #2 to `Store.same`: error converting Lua integer to Store"},
      // Invalid modules.
      {"W.Module.new(store, 'garbage')", "unexpected token"},
      {"W.Module.new(store, '\\0asm\\1\\0\\0\\0\\1\\5')", "error:"},
      {"W.Module.from_binary(store, '(module)')", "bad magic value"},
      {"W.Module.validate(store, '\\0asm\\2\\0\\0\\0')", "bad wasm file version"},
      {"W.Module.new(store, '(module (func (result i32) i64.const 1))')", "type mismatch"},
      {"W.Module.from_file(store, FIXTURES .. '/missing.wasm')", "cannot open"},
      {"W.Module.from_file(store, FIXTURES)", "cannot read"},
      // Traps.
      {"ex:get_function('fail'):call()", "unreachable executed"},
      {"ex:get_function('divide'):call(1, 0)", "integer divide by zero"},
      {"ex:get_function('load'):call(65535)", "out of bounds memory access"},
      {"ex:get_function('recurse'):call(0)", "call stack exhausted"},
      // Instantiation.
      {"instance('imports.wasm')", "missing import \"env.log\""},
      {"instance('start_trap.wasm')", "unreachable executed"},
      {"local i = W.Imports.new(); i:register_namespace('env', {log = ex:get_memory('memory'), "
       "add_one = function() end}); W.Instance.new(W.Module.new(store, bytes('imports.wasm')), i)",
       "expected import \"env.log\" to have kind func, not memory"},
      {"local i = W.Imports.new(); i:register_namespace('env', {log = ex:get_function('fail'), "
       "add_one = ex:get_function('add')}); instance('imports.wasm', i)",
       "belongs to a different store"},
      // Methods taken from a metatable and used on the wrong object.
      {"getmetatable(store).__index.same(ex, store)",
       "bad argument `self` to `Store.same`: error converting Lua userdata to Store"},
  };
  for (const Case& c : cases) {
    // instance makes a new store and instance for each row, so a trap or a registered import in
    // one row cannot influence the next.
    std::string code = std::string(R"lua(
      local inst, store = instance("exports.wasm")
      local ex = inst.exports
      local add = ex:get_function("add")
    )lua") + c.code;
    std::string error = run(code);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.code << " -> " << error;
  }
}

// The first chunk declares run before the imports so that add_one can capture it and call back
// into the same instance, one level deeper each time. The second calls finalizers by hand: with an
// object of another kind they must leave it alone, and after its own finalizer a module must
// answer with an error. add has to keep working after inst is out of scope and two collections
// have run, so the function itself must keep what it needs alive.
TEST_F(WasmerTest, HostRecursionIsBoundedAndCollectorIsSafe) {
  // wasm -> Lua -> wasm -> ... ends in a trap instead of exhausting the C
  // stack, and the error comes back through every level.
  std::string error = run(R"lua(
    local run
    local imports = W.Imports.new()
    imports:register_namespace("env", {
      log = function() end,
      add_one = function(x) return run:call(x + 1):i32() end,
    })
    run = instance("imports.wasm", imports).exports:get_function("run")
    run:call(0)
  )lua");
  // The text comes from the deepest level, so finding it here shows that the host function calls
  // in between passed it on.
  EXPECT_NE(error.find("call stack exhausted"), std::string::npos) << error;

  // A __gc called by hand on a foreign object deletes nothing; objects stay
  // usable while anything refers to them, and many failing calls (each
  // leaving a trap in the store) do not accumulate without bound.
  EXPECT_RUNS(R"lua(
    local add
    do
      local inst = instance("exports.wasm")
      add = inst.exports:get_function("add")
      getmetatable(add).__gc(inst)
      getmetatable(inst).__gc(add)
    end
    collectgarbage()
    collectgarbage()
    eq(add:call(1, 1):i32(), 2)
    local fail = instance("exports.wasm").exports:get_function("fail")
    for i = 1, 10000 do assert(not pcall(fail.call, fail)) end
    local m = W.Module.new(W.Store.default(), bytes("exports.wasm"))
    getmetatable(m).__gc(m)
    assert(not pcall(m.name, m))
  )lua");
}

}  // namespace
