// What a lambda can require and which members it finds: one table of
// module-surface checks.
#include <gtest/gtest.h>

#include <string>

#include "lua_fixture.h"
#include "lua_modules/modules.h"
#include "peers.h"

namespace brivel::lua_modules::testing {
namespace {

// Sorted, comma-joined keys of a table (global helper for the checks).
constexpr const char* kKeysHelper = R"(
function keys(t)
  local r = {}
  for k in pairs(t) do r[#r + 1] = tostring(k) end
  table.sort(r)
  return table.concat(r, ",")
end
)";

// One check: code runs as a Lua chunk and its first result, turned into text, must equal expected.
// A number or boolean therefore appears as tostring prints it, such as -1 or true.
struct SurfaceCase {
  const char* what;
  const char* code;
  // The comparison is exact. An uncaught error would arrive with the prefix "error: ", so a row
  // that wants an error text catches it with pcall, as the ltn12 position row does.
  const char* expected;
};

// The key lists are complete, so adding or removing a module member means changing its row. They
// follow byte order: capitals come first, then the underscore, then small letters, which puts
// BLOCKSIZE before _SOCKETINVALID and bind.
const SurfaceCase kSurface[] = {
    // Registered in package.loaded before any require.
    {"crc16", "return keys(package.loaded.crc16)", "compute"},
    {"socket.dns", "return keys(package.loaded['socket.dns'])", "getaddrinfo,gethostname"},
    {"socket.headers", "return keys(package.loaded['socket.headers'])", "canonic"},
    {"mime", "return keys(package.loaded.mime)", "b64,unb64"},
    {"socket.http", "return keys(package.loaded['socket.http'])", "request"},
    {"socket.core", "return keys(package.loaded['socket.core'])",
     "_SOCKETINVALID,bind,connect,dns,gettime,headers,sleep,tcp,tcp4,tcp6,udp,udp4,udp6,url"},
    // Registered in package.preload, built on first require.
    {"preloaded Lua sources",
     "local r = {} for _, n in ipairs{'ltn12', 'socket.except', 'socket'} do "
     "r[#r + 1] = type(package.preload[n]) .. ':' .. tostring(package.loaded[n]) end "
     "return table.concat(r, ' ')",
     "function:nil function:nil function:nil"},
    {"socket.url is preloaded", "return type(package.preload['socket.url'])", "function"},
    {"socket.url was required while socket.core was built",
     "return package.loaded['socket.url'] == require('socket.core').url", "true"},
    {"socket.core shares dns and headers",
     "local c = require('socket.core') return c.dns == require('socket.dns') and "
     "c.headers == require('socket.headers')",
     "true"},
    {"socket.core metatable is empty",
     "local mt = getmetatable(require('socket.core')) return type(mt) .. ':' .. keys(mt)", "table:"},
    {"_SOCKETINVALID", "return require('socket.core')._SOCKETINVALID", "-1"},
    {"socket.except", "return keys(require('socket.except'))", "newtry,protect"},
    {"ltn12 version", "return require('ltn12')._VERSION", "LTN12 1.0.3"},
    // Chunk names and lines survive: one comment line precedes upstream line 310.
    {"ltn12 error position", "return select(2, pcall(require('ltn12').pump.all, 1, 1, 1))",
     "ltn12.lua:311: attempt to call local 'step' (a number value)"},
    {"ltn12 members", "return keys(require('ltn12'))", "BLOCKSIZE,_VERSION,filter,pump,sink,source"},
    {"socket.url version", "return require('socket.url')._VERSION", "URL 1.0.3"},
    {"socket.url members", "return keys(require('socket.url'))",
     "_VERSION,absolute,build,build_path,escape,parse,parse_path,unescape"},
    {"socket extends socket.core",
     "local core = require('socket.core') return require('socket') == core", "true"},
    {"socket members after require",
     "return keys(require('socket'))",
     "BLOCKSIZE,_SOCKETINVALID,bind,choose,connect,connect4,connect6,dns,gettime,headers,newtry,"
     "protect,sink,sinkt,sleep,source,sourcet,tcp,tcp4,tcp6,try,udp,udp4,udp6,url"},
    {"socket.bind stays socket.core's",
     "local b = require('socket.core').bind return require('socket').bind == b", "true"},
    {"socket.BLOCKSIZE", "return require('socket').BLOCKSIZE", "2048"},
    {"newtry/protect come from socket.except",
     "local e = require('socket.except') local s = require('socket') "
     "return s.newtry == e.newtry and s.protect == e.protect",
     "true"},
    // Method sets of each socket kind.
    {"master TCP methods", "return keys(getmetatable(require('socket').tcp()).__index)",
     "bind,close,connect,getfd,getsockname,listen,receive,send,setoption"},
    {"listening TCP methods",
     "local s = require('socket').bind('127.0.0.1', 0) local k = keys(getmetatable(s).__index) "
     "s:close() return k",
     "close,getfd,getsockname,listen,receive,send,setoption,settimeout,shutdown"},
    {"UDP methods", "return keys(getmetatable(require('socket').udp()).__index)",
     "close,getfd,receive,receivefrom,sendto,setoption,setpeername,setsockname,settimeout"},
    // Kind metatables are made with the first socket of a kind: later
    // sockets and kind changes must find that same table.
    {"one metatable per kind",
     "local s = require('socket') local a, b, u, v = s.tcp(), s.tcp(), s.udp(), s.udp() "
     "local m = s.tcp() m:bind('127.0.0.1', 0) m:listen() local l = s.bind('127.0.0.1', 0) "
     "local r = {getmetatable(a) == getmetatable(b), getmetatable(u) == getmetatable(v), "
     "getmetatable(a) ~= getmetatable(u), getmetatable(m) == getmetatable(l)} "
     "m:close() l:close() return tostring(r[1] and r[2] and r[3] and r[4])",
     "true"},
    {"methods accept kinds made after them",
     "local s = require('socket') local close = getmetatable(s.tcp()).__index.close "
     "return close(s.udp())",
     "1"},
    {"kind names",
     "local s = require('socket') return getmetatable(s.tcp()).__name .. ' ' .. "
     "getmetatable(s.udp()).__name",
     "tcp{master} udp"},
};

TEST(ModuleSurface, MatchesTheModuleTable) {
  for (const SurfaceCase& c : kSurface) {
    // Requiring socket extends the socket.core table in place, from 14 names to 25. In a shared
    // state, a row run after that would find the longer list under socket.core, and the preload
    // row would no longer see nil in package.loaded.
    LuaFixture lua;  // fresh state per case: "before any require" must hold
    // The fixture's constructor records a failed preparation without reporting it, so it has to be
    // asked for here; otherwise the rows would fail with misleading texts.
    ASSERT_TRUE(lua.entry_points_ok());
    // The helper chunk returns nothing, and eval asks for one result, so Lua supplies nil. A
    // compile error would give a text starting with "error: " and stop the test here.
    ASSERT_EQ(lua.eval(kKeysHelper), "nil");
    EXPECT_EQ(lua.eval(c.code), c.expected) << c.what;
  }
}

// A connected socket needs a peer whose port is known only at run time, so this kind cannot be a
// row of the constant table.
TEST(ModuleSurface, ConnectedSocketMethods) {
  // The handler returns at once: the test reads only the metatable, so no data has to flow.
  TcpPeer peer([](int, const std::atomic<bool>&) {});
  LuaFixture lua;
  lua.eval(kKeysHelper);
  std::string code = "local c = require('socket').connect('127.0.0.1', " +
                     std::to_string(peer.port()) +
                     ") local k = getmetatable(c).__name .. ' ' .. keys(getmetatable(c).__index) "
                     "c:close() return k";
  // These are the methods of a listening socket without listen; bind and connect belong to the
  // master kind.
  EXPECT_EQ(lua.eval(code),
            "tcp{client} close,getfd,getsockname,receive,send,setoption,settimeout,shutdown");
}

// The entry points need the package library. When it is absent they must raise an ordinary Lua
// error that a protected call can catch.
TEST(ModuleSurface, EntryPointsRaiseInsteadOfCrashingWithoutPackage) {
  // A bare state is made by hand because LuaFixture would run the service's preparation, which
  // brings package in.
  lua_State* L = luaL_newstate();
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  // lua_cpcall runs the function in protected mode and returns a nonzero status on error. Outside
  // a protected call, the same error would reach Lua's panic handler and end the process.
  EXPECT_NE(lua_cpcall(L, open_crc16, nullptr), 0);
  // The failed call leaves its error value on the stack; popping it gives the next check an empty
  // stack again.
  lua_pop(L, 1);
  EXPECT_NE(lua_cpcall(L, open_socket, nullptr), 0);
  lua_pop(L, 1);
  lua_close(L);
}

}  // namespace
}  // namespace brivel::lua_modules::testing
