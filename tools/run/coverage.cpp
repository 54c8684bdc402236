#include "run/coverage.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "lua/call.h"
#include "lua/script_text.h"

namespace brivel::run {

namespace {

// The chunk name the runtime gives a lambda's script.
constexpr const char* kChunkName = "lambda";

// The lines that hold code, from the compiled prototypes: every bytecode's
// line, but for the implicit return a function body ends with, whose line
// holds only its "end".
constexpr const char* kExecutableLines = R"(
local main = ...
local util = require("jit.util")
local lines = {}
local function walk(f)
  local info = util.funcinfo(f)
  local last = info.bytecodes - 1
  for pc = 1, last do
    local line = util.funcinfo(f, pc).currentline
    local closing = pc == last and (line == info.lastlinedefined or info.linedefined == 0)
    if line and line > 0 and not closing then lines[line] = true end
  end
  if info.children then
    local i = -1
    while true do
      local k = util.funck(f, i)
      if k == nil then break end
      if type(k) == "proto" then walk(k) end
      i = i - 1
    end
  end
end
walk(main)
local list = {}
for line in pairs(lines) do list[#list + 1] = line end
return list
)";

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

// Compiles the script as the runtime does (an expression is tried as
// "return <script>" first) and lists the lines that hold code.
std::vector<int> executable_lines(const std::string& text) {
  std::unique_ptr<lua_State, StateCloser> state(luaL_newstate());
  lua_State* L = state.get();
  if (L == nullptr) return {};
  luaL_openlibs(L);
  if (luaL_loadstring(L, kExecutableLines) != 0) return {};
  bool loaded = !lua::starts_with_statement(text) &&
                lua::load_text(L, "return " + text, kChunkName).ok();
  if (!loaded && !lua::load_text(L, text, kChunkName).ok()) return {};
  if (lua_pcall(L, 1, 1, 0) != 0 || !lua_istable(L, -1)) return {};
  std::vector<int> lines;
  for (int i = 1, n = static_cast<int>(lua_objlen(L, -1)); i <= n; ++i) {
    lua_rawgeti(L, -1, i);
    lines.push_back(static_cast<int>(lua_tointeger(L, -1)));
    lua_pop(L, 1);
  }
  return lines;
}

}  // namespace

void Coverage::start_script(const std::string& path, const std::string& text) {
  std::string full = std::filesystem::path(path).lexically_normal().string();
  current_ = &hits_[full];
  for (int line : executable_lines(text)) current_->try_emplace(line, 0);
}

void Coverage::on_line(lua_State* L, lua_Debug* ar) {
  if (current_ == nullptr || lua_getinfo(L, "S", ar) == 0) return;
  if (ar->source == nullptr || std::strcmp(ar->source, kChunkName) != 0) return;
  ++(*current_)[ar->currentline];
}

bool Coverage::write_lcov(const std::string& path) const {
  std::ostringstream out;
  for (const auto& [script, lines] : hits_) {
    out << "TN:\nSF:" << script << "\n";
    int hit = 0;
    for (const auto& [line, count] : lines) {
      out << "DA:" << line << "," << count << "\n";
      hit += count > 0 ? 1 : 0;
    }
    out << "LF:" << lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.str();
  return static_cast<bool>(file.flush());
}

}  // namespace brivel::run
