// The Lua-source modules of the socket family. Each is registered by running
// one chunk, "package.preload['<name>'] = function() <text> end", so the
// module's code only runs on its first require.
#include <string>
#include <string_view>

#include "lua_modules/host/host_modules.h"

namespace brivel::lua_modules {

namespace embedded {
extern const std::string_view kLtn12Lua;
extern const std::string_view kSocketUrlLua;
extern const std::string_view kSocketExceptLua;
extern const std::string_view kSocketLua;
}  // namespace embedded

namespace {

struct SourceInfo {
  const char* module;
  const char* chunk_name;  // shown in error messages and tracebacks
  const std::string_view* text;
};

const SourceInfo kSources[] = {
    {"ltn12", "=ltn12.lua", &embedded::kLtn12Lua},
    {"socket.url", "=socket/url.lua", &embedded::kSocketUrlLua},
    {"socket.except", "=socket/except.lua", &embedded::kSocketExceptLua},
    {"socket", "=socket.lua", &embedded::kSocketLua},
};

std::string make_chunk(const SourceInfo& source) {
  std::string chunk = "package.preload['";
  chunk += source.module;
  chunk += "'] = function() ";
  chunk += *source.text;
  chunk += " end";
  return chunk;
}

// The chunks are the same for every state: build them once per process.
const std::string& chunk_of(LuaSource source) {
  static const std::string chunks[] = {
      make_chunk(kSources[0]),
      make_chunk(kSources[1]),
      make_chunk(kSources[2]),
      make_chunk(kSources[3]),
  };
  return chunks[static_cast<int>(source)];
}

}  // namespace

void register_lua_source(lua_State* L, LuaSource source) {
  const std::string& chunk = chunk_of(source);
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), kSources[static_cast<int>(source)].chunk_name) != 0) {
    lua_error(L);
  }
  lua_call(L, 0, 0);
}

}  // namespace brivel::lua_modules
