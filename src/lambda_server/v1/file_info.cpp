#include "lambda_server/v1/file_info.h"

#include <new>

#include "lua/call.h"

namespace brivel::file_info {

namespace {

using Record = store::v1::FileInfo;

const char kMetatableKey = 0;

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

// The userdata block. Metamethods are reachable from Lua through
// getmetatable, so they check that they were given a live object of ours.
struct Block {
  bool alive;
  Record record;
};

Block* our_block(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  auto* block = ours ? static_cast<Block*>(lua_touserdata(L, idx)) : nullptr;
  return block != nullptr && block->alive ? block : nullptr;
}

Record* check_record(lua_State* L) {
  Block* block = our_block(L, 1);
  return block ? &block->record : nullptr;
}

// get(self, key) -> found, value
int get_field(lua_State* L) {
  Record* record = check_record(L);
  if (record != nullptr && lua_type(L, 2) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* k = lua_tolstring(L, 2, &len);
    std::string_view key(k, len);
    if (key == "id") {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, record->id().data(), record->id().size());
      return 2;
    }
    if (key == "filename") {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, record->filename().data(), record->filename().size());
      return 2;
    }
    if (key == "size") {
      lua_pushboolean(L, 1);
      lua_pushnumber(L, static_cast<lua_Number>(record->size()));
      return 2;
    }
  }
  lua_pushboolean(L, 0);
  return 1;
}

int collect(lua_State* L) {
  if (Block* block = our_block(L, 1)) {
    block->alive = false;
    block->record.~Record();
  }
  return 0;
}

void push_metatable(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);

  lua_createtable(L, 0, 3);
  lua_pushliteral(L, "FileInfo");
  lua_setfield(L, -2, "__name");
  lua_pushcfunction(L, collect);
  lua_setfield(L, -2, "__gc");
  if (luaL_loadbuffer(L, kIndexSource, sizeof kIndexSource - 1, "=FileInfo") != 0) lua_error(L);
  lua_pushcfunction(L, get_field);
  lua_call(L, 1, 1);
  lua_setfield(L, -2, "__index");

  lua_pushlightuserdata(L, const_cast<char*>(&kMetatableKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

void push(lua_State* L, Record record) {
  push_metatable(L);
  auto* block = static_cast<Block*>(lua_newuserdata(L, sizeof(Block)));
  block->alive = true;
  new (&block->record) Record(std::move(record));
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

}  // namespace brivel::file_info
