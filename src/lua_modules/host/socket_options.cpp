/*
 * Implements setoption for TCP and UDP socket objects on top of setsockopt. The option's name and
 * the caller's scope select a row of a constant table, and that row gives the level, the option
 * number and the kind of value. The kind decides which converter reads Lua argument 3 and which C
 * type reaches the system call. Wrong names and values raise Lua errors, while an unusable socket
 * or a failed call comes back as nil plus a message.
 */
#include "lua_modules/host/socket_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "lua/args.h"
#include "lua/errors.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

namespace {

enum class ValueKind { kBoolean, kInteger, kLinger, kMembership };

struct Option {
  const char* name;
  int level;
  int optname;
  ValueKind kind;
  bool tcp;
  bool udp;
};

// The options LuaSocket offers for each kind of socket.
const Option kOptions[] = {
    {"keepalive", SOL_SOCKET, SO_KEEPALIVE, ValueKind::kBoolean, true, false},
    {"linger", SOL_SOCKET, SO_LINGER, ValueKind::kLinger, true, false},
    {"reuseaddr", SOL_SOCKET, SO_REUSEADDR, ValueKind::kBoolean, true, true},
    {"reuseport", SOL_SOCKET, SO_REUSEPORT, ValueKind::kBoolean, true, true},
    {"tcp-nodelay", IPPROTO_TCP, TCP_NODELAY, ValueKind::kBoolean, true, false},
    {"tcp-keepidle", IPPROTO_TCP, TCP_KEEPIDLE, ValueKind::kInteger, true, false},
    {"tcp-keepcnt", IPPROTO_TCP, TCP_KEEPCNT, ValueKind::kInteger, true, false},
    {"tcp-keepintvl", IPPROTO_TCP, TCP_KEEPINTVL, ValueKind::kInteger, true, false},
    {"dontroute", SOL_SOCKET, SO_DONTROUTE, ValueKind::kBoolean, false, true},
    {"broadcast", SOL_SOCKET, SO_BROADCAST, ValueKind::kBoolean, false, true},
    {"ip-multicast-ttl", IPPROTO_IP, IP_MULTICAST_TTL, ValueKind::kInteger, false, true},
    {"ip-multicast-loop", IPPROTO_IP, IP_MULTICAST_LOOP, ValueKind::kBoolean, false, true},
    {"ip-add-membership", IPPROTO_IP, IP_ADD_MEMBERSHIP, ValueKind::kMembership, false, true},
    {"ip-drop-membership", IPPROTO_IP, IP_DROP_MEMBERSHIP, ValueKind::kMembership, false, true},
    {"ipv6-unicast-hops", IPPROTO_IPV6, IPV6_UNICAST_HOPS, ValueKind::kInteger, false, true},
    {"ipv6-multicast-hops", IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ValueKind::kInteger, false, true},
    {"ipv6-multicast-loop", IPPROTO_IPV6, IPV6_MULTICAST_LOOP, ValueKind::kBoolean, false, true},
    {"ipv6-v6only", IPPROTO_IPV6, IPV6_V6ONLY, ValueKind::kBoolean, true, true},
};

// A name that belongs only to the other scope gives null just like an unknown one: "broadcast" is
// found for kUdp but not for kTcp.
const Option* find_option(std::string_view name, OptionScope scope) {
  for (const Option& o : kOptions) {
    if (name == o.name && (scope == OptionScope::kTcp ? o.tcp : o.udp)) return &o;
  }
  return nullptr;
}

// Lua truthiness does not apply: 0, 1 and nil raise instead of being converted.
bool boolean_value(lua_State* L, int pos) {
  if (lua_type(L, pos) != LUA_TBOOLEAN) {
    lua::raise_arg_error(L, pos, "setoption", "boolean expected");
  }
  return lua_toboolean(L, pos) != 0;
}

int integer_value(lua_State* L, int pos) {
  double v = lua::number_arg(L, pos, "setoption");
  // The negated test also rejects NaN, which fails both comparisons. It must precede the cast,
  // because converting an out-of-range double to int is undefined.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
    lua::raise_arg_error(L, pos, "setoption", "integer out of range");
  }
  // Fractions are cut toward zero, so 2.9 becomes 2.
  return static_cast<int>(v);
}

// A field of the option's table value.
void get_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
}

// pos must be an absolute index: "on" is still on the stack when "timeout" is read through it.
linger linger_value(lua_State* L, int pos) {
  if (!lua_istable(L, pos)) lua::raise_arg_error(L, pos, "setoption", "table expected");
  linger value{};
  get_field(L, pos, "on");
  if (lua_type(L, -1) != LUA_TBOOLEAN) {
    lua::raise_arg_error(L, pos, "setoption", "boolean 'on' field expected");
  }
  value.l_onoff = lua_toboolean(L, -1);
  get_field(L, pos, "timeout");
  if (lua_type(L, -1) != LUA_TNUMBER) {
    lua::raise_arg_error(L, pos, "setoption", "number 'timeout' field expected");
  }
  double t = lua_tonumber(L, -1);
  // NaN is handled first because clamp would pass it through to the cast. Other values are
  // limited, then truncated: -5 gives 0, 2.7 gives 2 and 100000 gives 65535.
  value.l_linger = std::isnan(t) ? 0 : static_cast<int>(std::clamp(t, 0.0, 65535.0));
  lua_pop(L, 2);
  return value;
}

// Both fields are required, and addresses are IPv4 only.
ip_mreq membership_value(lua_State* L, int pos) {
  if (!lua_istable(L, pos)) lua::raise_arg_error(L, pos, "setoption", "table expected");
  ip_mreq value{};
  const char* fields[2] = {"multiaddr", "interface"};
  in_addr* targets[2] = {&value.imr_multiaddr, &value.imr_interface};
  for (int i = 0; i < 2; ++i) {
    get_field(L, pos, fields[i]);
    // The type test comes first because lua_tostring would also accept a number and convert it in
    // place.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    if (!text) lua::raise_arg_error(L, pos, "setoption", "string address fields expected");
    if (std::string_view(text) == "*") {
      targets[i]->s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, text, targets[i]) != 1) {
      lua::raise_arg_error(L, pos, "setoption", "invalid IP address");
    }
    // Popped only after parsing, since text points into the string that this stack slot keeps
    // alive.
    lua_pop(L, 1);
  }
  return value;
}

}  // namespace

int set_socket_option(lua_State* L, Socket* s, OptionScope scope) {
  std::string_view name = lua::bytes_arg(L, 2, "setoption");
  const Option* option = find_option(name, scope);
  if (!option) {
    char cause[96];
    // The cap keeps the whole message within cause: 20 characters before the name, up to 40 of it,
    // a quote and the terminator make 62 bytes.
    int shown = static_cast<int>(std::min<std::size_t>(name.size(), 40));
    std::snprintf(cause, sizeof cause, "unsupported option `%.*s'", shown, name.data());
    lua::raise_arg_error(L, 2, "setoption", cause);
  }
  int rc = 0;
  switch (option->kind) {
    case ValueKind::kBoolean:
    case ValueKind::kInteger: {
      int value = option->kind == ValueKind::kBoolean ? boolean_value(L, 3) : integer_value(L, 3);
      if (int bad = usable(s)) return push_failure(L, bad);
      rc = ::setsockopt(s->fd, option->level, option->optname, &value, sizeof value);
      break;
    }
    case ValueKind::kLinger: {
      linger value = linger_value(L, 3);
      // Checked after the conversion, because reading the table's fields can run an __index
      // metamethod that closes this socket.
      if (int bad = usable(s)) return push_failure(L, bad);
      rc = ::setsockopt(s->fd, option->level, option->optname, &value, sizeof value);
      break;
    }
    case ValueKind::kMembership: {
      ip_mreq value = membership_value(L, 3);
      if (int bad = usable(s)) return push_failure(L, bad);
      rc = ::setsockopt(s->fd, option->level, option->optname, &value, sizeof value);
      break;
    }
  }
  if (rc != 0) return push_failure(L, io::last_errno());
  lua_pushinteger(L, 1);
  return 1;
}

}  // namespace brivel::lua_modules
