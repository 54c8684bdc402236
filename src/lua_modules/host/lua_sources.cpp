// The Lua-source modules of the socket family. Each is registered by running
// one chunk, "package.preload['<name>'] = function() <text> end", so the
// module's code only runs on its first require.
//
// Compiling the four chunks costs about half a millisecond per state, and
// every call gets a fresh state. The chunk texts never change, so they are
// compiled once per process and each state loads the bytecode, which keeps
// names and line information: a script sees no difference.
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

int append_bytes(lua_State*, const void* data, std::size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return 0;
}

// The chunk compiled in a scratch state; the text itself if that fails, so
// that loading it in the caller's state reports the error there.
std::string compile_chunk(const SourceInfo& source) {
  std::string text = make_chunk(source);
  lua_State* scratch = luaL_newstate();
  if (!scratch) return text;
  std::string bytecode;
  if (luaL_loadbuffer(scratch, text.data(), text.size(), source.chunk_name) != 0 ||
      lua_dump(scratch, append_bytes, &bytecode) != 0) {
    bytecode = text;
  }
  lua_close(scratch);
  return bytecode;
}

const std::string& chunk_of(LuaSource source) {
  static const std::string chunks[] = {
      compile_chunk(kSources[0]),
      compile_chunk(kSources[1]),
      compile_chunk(kSources[2]),
      compile_chunk(kSources[3]),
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
