#pragma once
// FileInfo: the read-only Lua view of a store file record.
#include <lua.hpp>

#include "file_generation/file_sink.h"

namespace brivel::file_info {

// Pushes a new FileInfo object that owns `record`. Raises on memory errors.
void push(lua_State* L, FileRecord record);

}  // namespace brivel::file_info
