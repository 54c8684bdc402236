#pragma once
// Internal: the parser turns template text into named trees.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gotmpl/node.h"
#include "gotmpl/template.h"

namespace brivel::gotmpl {

struct Template::Trees {
  // The main template is named "" and always present after a parse.
  std::unordered_map<std::string, std::unique_ptr<ListNode>> trees;
};

// The parsed trees, or the parse failure text ("template: :{line}:{msg}").
Result<std::unique_ptr<Template::Trees>> parse_trees(std::string_view text, const FunctionTable& functions);

// A number constant's value, or false for illegal syntax.
bool parse_number_literal(std::string_view text, Value& out);

}  // namespace brivel::gotmpl
