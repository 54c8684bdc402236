// Host objects keep their values outside Lua memory or as plain data, with
// every outside resource adopted by the state: none of them needs a
// finalizer. A call that makes only host objects therefore ends by bringing
// the prepared image back instead of closing the state, and that end still
// releases everything the call opened.
#include <gtest/gtest.h>
#include <lua.hpp>

#include "runtime/prepared_state.h"
#include "lua/state.h"
#include "peers.h"

namespace brivel::lua_modules::testing {
namespace {

TEST(HostObjects, NeedNoFinalizersAndAreReleasedWhenTheCallEnds) {
  struct Case {
    const char* what;
    const char* code;
    bool finalizers;
  };
  const Case cases[] = {
      {"nothing", "keep = 1", false},
      {"tcp sockets",
       "local socket = require('socket') keep = {socket.tcp4(), socket.bind('127.0.0.1', 0)}",
       false},
      {"udp socket and a datagram larger than its own buffer",
       "local u = require('socket').udp4() u:setsockname('127.0.0.1', 0) u:settimeout(0) "
       "u:receive(65536) keep = u",
       false},
      {"wasmer objects",
       "local W = require('wasmer') keep = {W.Store.default(), W.Value.I32(1), W.Imports.new()}",
       false},
      // The control: a script's own finalizer must still be run by a close.
      {"newproxy", "keep = newproxy(true)", true},
  };
  for (const Case& c : cases) {
    int before = open_descriptor_count();
    // A new state each time: the first call after preparation is the one
    // that would see anything the preparation itself left behind.
    lua::ReusableState prepared(runtime::prepare_lambda_state);
    Result<lua_State*> L = prepared.begin_call(lua::kDefaultMemoryLimit);
    ASSERT_TRUE(L.ok()) << L.status().message;
    ASSERT_EQ(luaL_dostring(*L, c.code), 0) << c.what << ": " << lua_tostring(*L, -1);
    EXPECT_EQ(lua::may_have_finalizers(*L), c.finalizers) << c.what;
    prepared.end_call();
    EXPECT_EQ(open_descriptor_count(), before) << c.what;
  }
}

}  // namespace
}  // namespace brivel::lua_modules::testing
