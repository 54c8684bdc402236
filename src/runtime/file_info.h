#pragma once
// FileInfo: the read-only Lua view of a store file record.
#include <lua.hpp>

#include "brivel/store/v1/file_info.pb.h"

namespace brivel::file_info {

// Pushes a new FileInfo object that owns `record`. Raises on memory errors.
void push(lua_State* L, store::v1::FileInfo record);

}  // namespace brivel::file_info
