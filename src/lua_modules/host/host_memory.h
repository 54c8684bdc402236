#pragma once
// Host memory made on a script's behalf, counted against its state's bounds
// (lua::charge_host_memory), and the hand-over of such memory to Lua.
//
// A charge must be given back on every path, and Lua errors longjmp past
// C++ destructors: so nothing here raises while a charge or a host buffer is
// alive. Host functions build their result in a block, push it with
// push_string_protected, and raise only after the block.
#include <lua.hpp>

#include <cstddef>
#include <string_view>

#include "lua_modules/host/counted_bytes.h"

namespace brivel::lua_modules {

// The memory bounds of the state L as an account for CountedBytes.
class StateMemory final : public MemoryAccount {
 public:
  explicit StateMemory(lua_State* L) : L_(L) {}
  bool charge(std::size_t bytes) override;
  void release(std::size_t bytes) override;
  std::size_t left() const override;

 private:
  lua_State* L_;
};

// A fixed amount charged for as long as the object lives.
class HostMemoryCharge {
 public:
  HostMemoryCharge(lua_State* L, std::size_t bytes);
  ~HostMemoryCharge();
  HostMemoryCharge(const HostMemoryCharge&) = delete;
  HostMemoryCharge& operator=(const HostMemoryCharge&) = delete;
  bool ok() const { return ok_; }

 private:
  lua_State* L_;
  std::size_t bytes_;
  bool ok_;
};

// Pushes `bytes` as a string without raising. False when Lua had no memory
// for it: the error value is then on top of the stack instead, to be raised
// (lua_error) once the caller's C++ objects are gone.
[[nodiscard]] bool push_string_protected(lua_State* L, std::string_view bytes);

// What a host function's result block left on top of the stack.
enum class Pushed { kResult, kFailure, kLuaError };

// Pushes `text` protected, as `what` (the result or a failure's message);
// kLuaError when Lua had no memory for it.
Pushed push_text(lua_State* L, std::string_view text, Pushed what);

// Once the block's C++ objects are gone: raises a kFailure's message as a
// host error, or a kLuaError as it is; returns for kResult.
void raise_unless_result(lua_State* L, Pushed pushed);

}  // namespace brivel::lua_modules
