#include "runtime/file_info.h"

#include <string>
#include <string_view>

#include "lua/lazy_module.h"
#include "lua/userdata.h"

namespace brivel::runtime {

namespace {

// The value of a FileInfo object.
struct FileInfoValue {
  static const lua::HostClass kClass;
  FileRecord record;
};

// Unknown keys are refused by a Lua function so that the error carries
// Lua's usual position prefix, and a key that cannot be concatenated fails
// with Lua's own error, as any Lua-written accessor would.
constexpr const char kIndexSource[] =
    "local get = ...\n"
    "return function(self, key)\n"
    "  local found, value = get(self, key)\n"
    "  if not found then error(\"attempt to get an unknown field '\" .. key .. \"'\") end\n"
    "  return value\n"
    "end\n";

void push_text(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

// get(self, key) -> found, value
int get_field(lua_State* L) {
  FileInfoValue* value = lua::test_object<FileInfoValue>(L, 1);
  if (value != nullptr && lua_type(L, 2) == LUA_TSTRING) {
    const FileRecord* record = &value->record;
    std::size_t len = 0;
    const char* k = lua_tolstring(L, 2, &len);
    std::string_view key(k, len);
    lua_pushboolean(L, 1);
    if (key == "id") {
      push_text(L, record->id);
      return 2;
    }
    if (key == "filename") {
      push_text(L, record->filename);
      return 2;
    }
    if (key == "size") {
      lua_pushnumber(L, static_cast<lua_Number>(record->size));
      return 2;
    }
    lua_pop(L, 1);
  }
  lua_pushboolean(L, 0);
  return 1;
}

// Sets the Lua-written __index on the metatable on top. The source is
// compiled once per process: parsing it in each call's fresh state cost
// more than the rest of the call's first FileInfo.
void set_index(lua_State* L) {
  static const std::string bytecode = lua::compile_to_bytecode(kIndexSource, "=FileInfo");
  lua::push_compiled_chunk(L, bytecode, "=FileInfo");
  lua_pushcfunction(L, get_field);
  lua_call(L, 1, 1);
  lua_setfield(L, -2, "__index");
}

const lua::HostClass FileInfoValue::kClass{"FileInfo", nullptr, nullptr, nullptr, set_index};

}  // namespace

void push_file_info(lua_State* L, FileRecord record) {
  lua::push_object<FileInfoValue>(L, std::move(record));
}

}  // namespace brivel::runtime
