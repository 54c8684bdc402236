#pragma once
#include <string>
#include <string_view>

#include "file_generation/helmish.h"
#include "gotmpl/value.h"

namespace brivel::gotmpl::testing {

// The rendered text, or "ERR(<code>): <message>" so that tables can hold
// successes and failures side by side.
inline std::string render(std::string_view text, const Value& data = Value()) {
  auto r = helmish::generate(text, data);
  if (r.ok()) return *r;
  return "ERR(" + std::string(status_code_upper_name(r.status().code)) + "): " + r.status().message;
}

inline std::string parse_err(std::string_view message) { return "ERR(INVALID_ARGUMENT): " + std::string(message); }
inline std::string exec_err(std::string_view message) { return "ERR(INTERNAL): " + std::string(message); }

struct Case {
  const char* name;
  const char* text;
  std::string want;
};

}  // namespace brivel::gotmpl::testing
