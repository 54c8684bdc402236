#pragma once
// Context: the lambda's handle on the store, the handler's second argument.
//
// Its methods talk to the file sink (the store) synchronously on the thread that runs the
// lambda. They therefore complete wherever a lambda calls them: directly in
// the handler, inside coroutines, and inside callbacks such as a table.sort
// comparator; they never yield.
#include <lua.hpp>

#include "file_generation/file_sink.h"
#include "file_generation/template_cache.h"
#include "gotmpl/value.h"
#include "util/status.h"

namespace brivel::runtime {

// Nesting deeper than this in a service instance is refused.
inline constexpr int kMaxServiceInstanceDepth = 100;

// The template data of the service instance at idx: a table converted to
// one map, nested tables depth-first. A failure's message is the whole text
// the method raises ("runtime error: Unsupported datatype in service
// instance", a conversion error for a refused key, ...).
Result<gotmpl::Value> to_context_value(lua_State* L, int idx);

// Pushes a new Context object whose methods write through `files` and take
// parsed templates from `templates` (null: parse on every call); both must
// outlive the run.
void push_context(lua_State* L, FileSink& files, helmish::TemplateCache* templates = nullptr);

}  // namespace brivel::runtime
