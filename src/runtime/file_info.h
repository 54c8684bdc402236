#pragma once
// FileInfo: the read-only Lua view of a store file record.
#include <lua.hpp>

#include "file_generation/file_sink.h"

namespace brivel::runtime {

// Pushes a new FileInfo object that owns `record`. Raises on memory errors.
void push_file_info(lua_State* L, FileRecord record);

}  // namespace brivel::runtime
