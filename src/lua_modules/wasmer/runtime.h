#pragma once
// The WebAssembly side of the wasmer module: the C++ values behind the Lua
// objects and the operations on wabt's interpreter (compile, instantiate,
// call). Nothing here raises Lua errors or throws: failures come back as
// `false` plus a message, so callers can release everything before raising.
//
// Lifetimes: every wabt object lives inside a wabt Store. Each C++ value that
// refers to one holds the store through a shared StorePtr, declared before its
// RefPtr members so that the root is dropped before the store can go. Code
// that runs WebAssembly holds its own copies of the store and the function
// for the whole run: a host function may drop every Lua object of both.
#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wabt/interp/interp.h>

#include "lua/state.h"
#include "util/status.h"

namespace brivel::lua_modules::wasmer {

namespace interp = wabt::interp;

class HostMemoryLedger;

// A wabt store plus what host functions need to reach Lua while the
// interpreter runs code of this store.
struct StoreBox : std::enable_shared_from_this<StoreBox> {
  // `L` is the state whose memory limit the store's memories and tables
  // count against.
  explicit StoreBox(lua_State* L);
  ~StoreBox();
  StoreBox(const StoreBox&) = delete;
  StoreBox& operator=(const StoreBox&) = delete;

  // Host memory of linear memories and tables; false past the state's bound.
  bool charge(uint64_t bytes);
  void release(uint64_t bytes);

  interp::Store store;
  // The Lua thread that entered the interpreter most recently; host functions
  // run their Lua code on it. Null while no call is running.
  lua_State* active_thread = nullptr;
  // Nesting of Lua -> wasm -> Lua -> wasm ... entries, bounded so that a
  // recursion through host functions cannot exhaust the C stack.
  int call_depth = 0;
  std::size_t objects_after_collect = 0;

  // Frees unreachable store objects (traps, failed instantiations) once they
  // have piled up. Safe while calls run: the store marks what live
  // interpreter threads hold, and host code roots what it keeps.
  void collect_garbage_if_due();

 private:
  friend class HostMemoryLedger;
  HostMemoryLedger* ledger_ = nullptr;  // null once the state has closed
  bool metered_ = false;                // false for states without a limit
};
using StorePtr = std::shared_ptr<StoreBox>;

inline constexpr int kMaxCallDepth = 64;

// Sets the active Lua thread and counts the nesting for one interpreter entry;
// restores both on exit.
class ActiveCall {
 public:
  ActiveCall(StoreBox& box, lua_State* L)
      : box_(box), previous_(box.active_thread) {
    box_.active_thread = L;
    ++box_.call_depth;
  }
  ~ActiveCall() {
    --box_.call_depth;
    box_.active_thread = previous_;
  }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  StoreBox& box_;
  lua_State* previous_;
};

// Registry references of Lua functions used as host functions. A reference
// can be dropped from any destructor (no Lua state at hand), so released
// numbers are queued and handed back to Lua the next time one is made.
struct RefRecycler {
  std::vector<int> released;
};

struct LuaFunctionRef {
  LuaFunctionRef(std::shared_ptr<RefRecycler> recycler, int ref)
      : recycler(std::move(recycler)), ref(ref) {}
  ~LuaFunctionRef();
  LuaFunctionRef(const LuaFunctionRef&) = delete;
  LuaFunctionRef& operator=(const LuaFunctionRef&) = delete;

  std::shared_ptr<RefRecycler> recycler;
  int ref;
};

enum class ExternKind { Function, Table, Memory, Global, Tag };

const char* extern_kind_name(ExternKind kind);

// One importable/exportable item: either an object of a store, or a Lua
// function that becomes a host function when an instance imports it (its
// WebAssembly type is then taken from the import).
struct Extern {
  ExternKind kind = ExternKind::Function;
  StorePtr store;
  interp::Extern::Ptr object;
  std::shared_ptr<LuaFunctionRef> lua_function;

  bool is_lua_function() const { return lua_function != nullptr; }
  bool same_as(const Extern& other) const;
  interp::Func* func() const;
  interp::Memory* memory() const;
  interp::Global* global() const;
};

// Named items in order; inserting a name again replaces its item.
struct ExportsData {
  std::vector<std::pair<std::string, Extern>> entries;

  const Extern* find(std::string_view name) const;
  void insert(std::string name, Extern item);
  bool same_as(const ExportsData& other) const;
};

struct ImportsData {
  std::vector<std::pair<std::string, ExportsData>> namespaces;

  const ExportsData* find(std::string_view name) const;
  void register_namespace(std::string name, ExportsData exports);
};

struct ModuleData {
  StorePtr store;
  // Compiled so that the instance gets its memories and tables from us (they
  // are charged before they exist): they follow the module's own imports.
  interp::Module::Ptr module;
  std::size_t own_import_count = 0;
  // The start function, run by us in bounded steps.
  std::optional<interp::Index> start;
  std::string binary;  // what serialize() hands back
  std::optional<std::string> name;
};

struct InstanceData {
  StorePtr store;
  interp::Instance::Ptr instance;
  std::shared_ptr<ModuleData> module;
  // Shared with the `exports` objects handed out, so items inserted through
  // one of them are seen through the instance.
  std::shared_ptr<ExportsData> exports;
};

// A WebAssembly value. Non-null references keep their object (and store)
// alive.
struct WasmValue {
  interp::ValueType type = interp::ValueType::I32;
  interp::Value value;
  StorePtr store;
  interp::Object::Ptr referenced;

  static WasmValue make(const StorePtr& store, interp::ValueType type, interp::Value value);
  static WasmValue null_ref();
  bool is_null_ref() const;
  bool equals(const WasmValue& other) const;
};

// "i32", "i64", "f32", "f64", "v128", "funcref", "externref".
const char* type_name(interp::ValueType type);
// "I32(5)", "F32(1.5)", "FuncRef(null)" ...
std::string format_value(const WasmValue& value);
// "Function(i32, i32) -> (i32)".
std::string format_func_type(const interp::FuncType& type);

// Where module bytes came from; names the input in parse errors.
struct ModuleSource {
  std::string_view bytes;
  std::string_view name;
  bool allow_text = true;
};

// A failure of the runtime; its message is the text the script sees.
inline Status wasm_failure(std::string message) {
  return Status::FailedPrecondition(std::move(message));
}
inline Status out_of_memory() { return Status::ResourceExhausted(lua::kNotEnoughMemory); }

// Compiles binary (or, when allowed, text-format) module bytes into the store.
// A failure carries the parser's or validator's message.
Status compile_module(const StorePtr& store, const ModuleSource& source, ModuleData* out);

// Checks module bytes (binary format) without keeping anything.
Status validate_module(std::string_view bytes);

// Makes the host function that runs `fn` for an import of type `type`.
// Defined with the Lua glue (host_function.cpp).
interp::Func::Ptr make_host_function(StoreBox& box, const interp::FuncType& type,
                                     std::shared_ptr<LuaFunctionRef> fn);

// Resolves the module's imports from `imports` and instantiates it; start
// functions run on `L`.
Status instantiate(const std::shared_ptr<ModuleData>& module, const ImportsData* imports,
                   lua_State* L, InstanceData* out);

// Calls a store function with already checked arguments; fills `results`
// (sized to the function's result count) or fails with the trap text.
// Takes `function` by value: the run holds the store and the function.
Status call_function(Extern function, const interp::Values& params, lua_State* L,
                     interp::Values* results);

}  // namespace brivel::lua_modules::wasmer
