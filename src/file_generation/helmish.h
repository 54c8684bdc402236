#pragma once
// Helm-style rendering: a Go-syntax template rendered against data with the
// engine's built-in functions, the Sprig functions and `quote`.
//
// Limits (see gotmpl/template.h): 100,000 nested template invocations,
// 10,000 nesting levels in one template text, 16 MiB of output and of any
// text a function builds, 10,000,000 execution steps, 1,000,000 `split`
// pieces. Exceeding one fails the rendering with a text naming the limit.
#include <span>
#include <string>
#include <string_view>

#include "file_generation/template_cache.h"
#include "gotmpl/template.h"
#include "gotmpl/value.h"
#include "util/status.h"

namespace brivel::helmish {

// The rendered text. A template that does not parse gives kInvalidArgument,
// one that fails while rendering gives kInternal; the message is the
// engine's failure text. With a cache, a text parsed before is not parsed
// again (null: every call parses).
Result<std::string> generate(std::string_view template_text, const gotmpl::Value& data,
                             TemplateCache* cache = nullptr);

// The template function "quote": the first argument (boolean, number or
// text) between double quotes; a text already quoted at both ends is kept.
Result<gotmpl::Value> quote(std::span<const gotmpl::Value> args);

// The 50 functions `generate` offers: built-ins, Sprig, then quote.
const gotmpl::FunctionTable& function_table();

}  // namespace brivel::helmish
