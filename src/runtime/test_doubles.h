#pragma once
// What the local runner's test mode installs around a run, so that tools
// reach them through the runtime: a stand-in for the network that answers
// socket.http (lua_modules/host/http_client.h) and the line observer
// (runtime/sandbox.h). The service installs neither.
#include "lua_modules/host/http_client.h"
#include "runtime/sandbox.h"

namespace brivel::runtime {

using lua_modules::HttpStubs;
using lua_modules::ScopedHttpStubs;
using lua_modules::StubbedHttpAnswer;

}  // namespace brivel::runtime
