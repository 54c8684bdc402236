#pragma once
// Linear memories and tables made for instances, with their host memory
// counted against the state's memory limit (and the service's budget) from
// before they exist until the store frees them. memory.grow and table.grow
// come here too (execution.cpp), so that growing past the bound fails the
// way WebAssembly fails a grow: with -1.
#include <cstdint>
#include <string>

#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

// A new memory or table of the given type, charged to the store's state;
// "not enough memory" past the bound.
Result<interp::Memory::Ptr> make_memory(StoreBox& box, const interp::MemoryType& type);
Result<interp::Table::Ptr> make_table(StoreBox& box, const interp::TableType& type);

// The old size, or UINT32_MAX (-1 as an i32) when the grow fails.
uint32_t grow_memory(StoreBox& box, interp::Memory& memory, uint32_t pages);
uint32_t grow_table(StoreBox& box, interp::Table& table, uint32_t count, interp::Ref fill);

}  // namespace brivel::lua_modules::wasmer
