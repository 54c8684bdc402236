#pragma once
// Internal: the parser turns template text into named trees.
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gotmpl/node.h"
#include "gotmpl/template.h"

namespace brivel::gotmpl {

struct Template::Trees {
  explicit Trees(std::string_view text) : source(text), arena(4096 + text.size() * 8) {}
  ~Trees() {
    for (ConstantNode* c : constants) c->~ConstantNode();
  }
  Trees(const Trees&) = delete;
  Trees& operator=(const Trees&) = delete;

  template <typename T, typename... Args>
  T* make(Args&&... args) {
    void* p = arena.allocate(sizeof(T), alignof(T));
    T* node = new (p) T(std::forward<Args>(args)...);
    if constexpr (std::is_same_v<T, ConstantNode>) constants.push_back(node);
    return node;
  }
  std::pmr::memory_resource* resource() { return &arena; }

  std::string source;  // the template text; nodes point into it
  std::pmr::monotonic_buffer_resource arena;
  std::vector<ConstantNode*> constants;
  std::deque<std::string> names;  // unquoted template names
  // The main template is named "" and always present after a parse.
  std::unordered_map<std::string_view, ListNode*> trees;
};

// The parsed trees, or the parse failure text ("template: :{line}:{msg}").
Result<std::unique_ptr<Template::Trees>> parse_trees(std::string_view text, const FunctionTable& functions);

// A number constant's value, or false for illegal syntax.
bool parse_number_literal(std::string_view text, Value& out);

}  // namespace brivel::gotmpl
