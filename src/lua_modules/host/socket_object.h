#pragma once
// Socket objects as Lua sees them: host objects (lua/userdata.h) whose block
// holds the `Socket` itself, with one metatable per kind (master, connected
// and listening TCP; UDP). A TCP object changes kind by getting another
// metatable when it connects or listens. The payload is plain data, so
// raising a Lua error never skips a destructor; `__gc` closes a socket the
// script left open, and the object stays a closed socket after it.
//
// The descriptor itself is owned by a host resource the state adopts: a
// script can take `__gc` off the metatable (or replace it), and the state
// then still closes the descriptor when it closes. So the block needs no
// finalizer of its own.
#include <lua.hpp>

#include <cstddef>
#include <string_view>

#include "lua_modules/host/net.h"
#include "util/status.h"

namespace brivel::lua_modules {

enum class SocketKind { kMaster, kClient, kServer, kUdp };

// Bit set of kinds a method accepts.
enum KindMask : unsigned {
  kMasterBit = 1u << 0,
  kClientBit = 1u << 1,
  kServerBit = 1u << 2,
  kUdpBit = 1u << 3,
  kAnyTcp = kMasterBit | kClientBit | kServerBit,
};

class SocketDescriptor;

struct Socket {
  // -1 before the first bind/connect of a family-less socket, and after
  // close. Both are set only by attach_descriptor and close_descriptor.
  int fd;
  SocketDescriptor* descriptor;  // owns fd; null when fd is -1
  int family;  // AF_UNSPEC until the socket exists
  int socktype;
  bool closed;
  net::TimeoutSettings timeout;
  // Bytes received but not yet handed to Lua: buffer[first, last).
  std::size_t first;
  std::size_t last;
  char buffer[8192];
};

// Pushes a new socket object of the given kind, without a descriptor yet.
// A kind's metatable is made by the first socket of that kind in a state.
Socket* push_socket(lua_State* L, SocketKind kind, int family, int socktype);

// The socket at `idx` when it is of one of the kinds in `mask`; otherwise
// raises the `self` argument error of `method`.
Socket* check_socket(lua_State* L, int idx, unsigned mask, const char* method);

// Gives the object at idx the metatable of `kind`.
void set_socket_kind(lua_State* L, int idx, SocketKind kind);

// LuaSocket's failure results: pushes nil and the text of `outcome`.
int push_failure(lua_State* L, int outcome);
int push_failure(lua_State* L, const char* message);
int push_failure(lua_State* L, const Status& failure);

// Makes `fd` the socket's descriptor, owned by the state L; a previous one
// is closed. On failure (ENOMEM) fd is closed and s left as it was.
int attach_descriptor(lua_State* L, Socket* s, int fd);

// Closes the socket's descriptor, if any, once: s->fd becomes -1.
void close_descriptor(Socket* s);

// Closes the descriptor and marks the object closed; the buffer is dropped.
// Safe to repeat.
void close_socket_object(Socket* s);

// Ensures s has a descriptor of `family`, creating (or, for a socket that
// was never used, re-creating) it. 0 or errno.
int ensure_descriptor(lua_State* L, Socket* s, int family);

// The descriptor for an operation: 0 when usable, else the outcome to report
// (kClosed after close, EBADF for a socket that does not exist yet).
int usable(const Socket* s);

// Binds s (creating its descriptor as needed) to the first address of
// host/port that works; host "*" means any address. A failure's message is
// the text the Lua caller sees.
Status bind_socket(lua_State* L, Socket* s, std::string_view host, std::string_view port);

// Connects s to the first address of host/port that accepts, waiting up to
// the timer for each. A failure's message is the text the Lua caller sees.
Status connect_socket(lua_State* L, Socket* s, std::string_view host, std::string_view port,
                      const net::CallTimer& timer);

// Shared methods.
// bind(address, port) of the kinds in mask, named `method`: 1, or nil and
// the failure's text. Address "*" means any.
int bind_method(lua_State* L, unsigned mask, const char* method);
int socket_close(lua_State* L);
int socket_getfd(lua_State* L);
int socket_settimeout(lua_State* L);
int socket_getsockname(lua_State* L);

// Method tables of each kind (null-terminated).
extern const luaL_Reg kMasterMethods[];
extern const luaL_Reg kClientMethods[];
extern const luaL_Reg kServerMethods[];
extern const luaL_Reg kUdpMethods[];

}  // namespace brivel::lua_modules
