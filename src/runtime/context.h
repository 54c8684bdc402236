#pragma once
// Context: the lambda's handle on the store, the handler's second argument.
//
// Its methods talk to the file sink (the store) synchronously on the thread that runs the
// lambda. They therefore complete wherever a lambda calls them: directly in
// the handler, inside coroutines, and inside callbacks such as a table.sort
// comparator; they never yield.
#include <lua.hpp>

#include "file_generation/file_sink.h"

namespace brivel::runtime {

// Nesting deeper than this in a service instance is refused.
inline constexpr int kMaxServiceInstanceDepth = 100;

// Pushes a new Context object whose methods write through `files`, which
// must outlive the run.
void push_context(lua_State* L, FileSink& files);

}  // namespace brivel::runtime
