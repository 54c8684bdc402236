// mime: Base64 encoding (b64) and strict decoding to UTF-8 text (unb64).
//
// The result is built in host memory first, as large as the script's input
// allows, so its size is charged to the state before it is made.
#include "lua/args.h"
#include "lua/functions.h"
#include "lua_modules/host/host_memory.h"
#include "lua_modules/host/host_modules.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace brivel::lua_modules {

namespace {

Pushed encode_and_push(lua_State* L, std::string_view bytes) {
  HostMemoryCharge charge(L, (bytes.size() + 2) / 3 * 4);
  if (!charge.ok()) return push_text(L, kNotEnoughMemory, Pushed::kFailure);
  std::string encoded = base64_encode(bytes);
  return push_text(L, encoded, Pushed::kResult);
}

// The decoded text is handed to Lua as a string only when it is UTF-8, like
// every other text the host gives a script.
Pushed decode_and_push(lua_State* L, std::string_view text) {
  HostMemoryCharge charge(L, text.size() / 4 * 3 + 3);
  if (!charge.ok()) return push_text(L, kNotEnoughMemory, Pushed::kFailure);
  Result<std::string> decoded = base64_decode(text);
  if (!decoded.ok()) return push_text(L, decoded.status().message, Pushed::kFailure);
  if (auto err = check_utf8(*decoded)) return push_text(L, err->to_string(), Pushed::kFailure);
  return push_text(L, *decoded, Pushed::kResult);
}

int mime_b64(lua_State* L) {
  std::string_view bytes = lua::bytes_arg(L, 1, "b64");
  raise_unless_result(L, encode_and_push(L, bytes));
  return 1;
}

int mime_unb64(lua_State* L) {
  std::string_view text = lua::bytes_arg(L, 1, "unb64");
  raise_unless_result(L, decode_and_push(L, text));
  return 1;
}

}  // namespace

void push_mime_module(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"b64", mime_b64}, {"unb64", mime_unb64}, {nullptr, nullptr}};
  lua::push_function_table(L, functions);
}

}  // namespace brivel::lua_modules
