#pragma once
// Lua-source modules for package.preload that cost a state almost nothing
// until a script requires them.
//
// Each state is fresh, and most scripts never require these modules, so
// loading their code into every state would be wasted work. A module's
// function is compiled to bytecode once per process; each state gets a small
// Lua loader in package.preload that loads that bytecode, gives the module
// function the loader's own environment, and calls it. Through require, or
// when called directly, the loader behaves as the module function itself
// would: same results, same chunk name and line numbers in messages.
#include <lua.hpp>

#include <string>

namespace brivel::lua {

// Lua text compiled to bytecode that keeps names and line information, for
// the host's own chunks; empty when the text does not compile.
std::string compile_to_bytecode(const std::string& text, const char* chunk_name);

// Pushes the function of a host chunk that compile_to_bytecode compiled;
// raises a Lua error when it did not compile (a defect of the build, never
// of a request).
void push_compiled_chunk(lua_State* L, const std::string& bytecode, const char* chunk_name);

class LazyModule {
 public:
  // `function_text` is Lua code whose one statement returns the module
  // function: "return function() <module text> end".
  LazyModule(std::string function_text, const char* chunk_name);

  const std::string& function_text() const { return function_text_; }
  const char* chunk_name() const { return chunk_name_; }
  // Empty when the text does not compile.
  const std::string& bytecode() const { return bytecode_; }

 private:
  std::string function_text_;
  const char* chunk_name_;
  std::string bytecode_;
};

// package.preload[name] = a loader for `module`, with package.preload at the
// absolute stack index `preload`. Raises a Lua error when the module's text
// does not compile. `module` must outlive the state.
void register_lazy_module(lua_State* L, int preload, const char* name, const LazyModule& module);

}  // namespace brivel::lua
