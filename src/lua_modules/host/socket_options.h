#pragma once
// setoption(name, value) for TCP and UDP objects.
#include <lua.hpp>

#include "lua_modules/host/socket_object.h"

namespace brivel::lua_modules {

enum class OptionScope { kTcp, kUdp };

// Sets the option named by argument 2 to argument 3 on s. Returns 1 (and
// pushes 1) on success, or nil and the system's text; an option name the
// scope does not know raises an argument error.
int set_socket_option(lua_State* L, Socket* s, OptionScope scope);

}  // namespace brivel::lua_modules
