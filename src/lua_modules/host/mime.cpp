// mime: Base64 encoding (b64) and strict decoding to UTF-8 text (unb64).
#include "lua/errors.h"
#include "lua_modules/host/base64.h"
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/lua_args.h"
#include "util/utf8.h"

namespace brivel::lua_modules {

namespace {

int mime_b64(lua_State* L) {
  std::string_view bytes = bytes_arg(L, 1, "b64");
  {
    std::string encoded = base64_encode(bytes);
    lua_pushlstring(L, encoded.data(), encoded.size());
  }
  return 1;
}

// The decoded text is handed to Lua as a string only when it is UTF-8, like
// every other text the host gives a script.
int mime_unb64(lua_State* L) {
  std::string_view text = bytes_arg(L, 1, "unb64");
  bool ok;
  {
    Result<std::string> decoded = base64_decode(text);
    ok = decoded.ok();
    if (!ok) {
      lua_pushlstring(L, decoded.status().message.data(), decoded.status().message.size());
    } else if (auto err = check_utf8(*decoded)) {
      ok = false;
      std::string message = err->to_string();
      lua_pushlstring(L, message.data(), message.size());
    } else {
      lua_pushlstring(L, decoded->data(), decoded->size());
    }
  }
  if (!ok) raise_top_as_error(L);
  return 1;
}

}  // namespace

void push_mime_module(lua_State* L) {
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, mime_b64);
  lua_setfield(L, -2, "b64");
  lua_pushcfunction(L, mime_unb64);
  lua_setfield(L, -2, "unb64");
}

}  // namespace brivel::lua_modules
