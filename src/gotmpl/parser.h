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

// Passes the arena's requests to the heap and counts what they hold, so that
// a parsed template can say what it costs to keep.
class CountingResource final : public std::pmr::memory_resource {
 public:
  std::size_t bytes() const { return bytes_; }

 private:
  void* do_allocate(std::size_t size, std::size_t align) override {
    void* p = std::pmr::new_delete_resource()->allocate(size, align);
    bytes_ += size;
    return p;
  }
  void do_deallocate(void* p, std::size_t size, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, size, align);
    bytes_ -= size;
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::size_t bytes_ = 0;
};

struct Template::Trees {
  explicit Trees(std::string_view text) : source(text), arena(4096 + text.size() * 8, &heap) {}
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
  CountingResource heap;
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
