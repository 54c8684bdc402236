// The Lua-source modules of the socket family. Each module function is the
// one the registration chunk "package.preload['<name>'] = function() <text>
// end" would give; it is compiled once per process and reaches a state only
// when a script requires it (see lua/lazy_module.h).
#include <string>
#include <string_view>

#include "lua/lazy_module.h"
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

lua::LazyModule make_module(const SourceInfo& source) {
  std::string text = "return function() ";
  text += *source.text;
  text += " end";
  return lua::LazyModule(std::move(text), source.chunk_name);
}

const lua::LazyModule& module_of(LuaSource source) {
  static const lua::LazyModule modules[] = {
      make_module(kSources[0]),
      make_module(kSources[1]),
      make_module(kSources[2]),
      make_module(kSources[3]),
  };
  return modules[static_cast<int>(source)];
}

}  // namespace

void register_lua_source(lua_State* L, int preload, LuaSource source) {
  lua::register_lazy_module(L, preload, kSources[static_cast<int>(source)].module, module_of(source));
}

}  // namespace brivel::lua_modules
