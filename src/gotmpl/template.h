#pragma once
// A Go-syntax template engine: parse a template text against a function
// table, then execute it over a Value.
//
// Failure texts: parse failures read "template: :{line}:{message}" and carry
// StatusCode::kInvalidArgument; execution failures carry
// StatusCode::kInternal, and a failing function's own text is passed through
// unchanged.
//
// Limits (so that no template or data can exhaust memory or run forever):
//  - nested template invocations: 100,000 ("exceeded max template depth");
//  - nesting inside one template text (parentheses and control structures):
//    10,000 ("max expression depth exceeded" / "max nesting depth exceeded");
//  - rendered output: 16 MiB; any text a function builds: 16 MiB;
//  - execution steps (actions, iterations, invocations, calls): 10,000,000;
//  - `split` pieces: 1,000,000; printf width and precision: 1,000,000 (Go's).
// Deep recursion never overflows the caller's stack: it continues on fresh
// 256 MiB stacks (reserved lazily), at most kMaxStackSegments of them (under
// AddressSanitizer: smaller ones, more of them; see stack.h).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gotmpl/value.h"
#include "util/status.h"

namespace brivel::gotmpl {

inline constexpr std::size_t kMaxTemplateDepth = 100000;
inline constexpr std::size_t kMaxParseNesting = 10000;
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxExecutionSteps = 10000000;
inline constexpr std::size_t kMaxSplitPieces = 1000000;
inline constexpr int kMaxStackSegments = 4;

// Names to functions. Lookup is by exact name.
class FunctionTable {
 public:
  // Adds or replaces `name`.
  void add(std::string_view name, NativeFunction fn);
  NativeFunction find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, NativeFunction>> entries_;  // sorted by name
};

// The functions built into the engine: and, or, not, len, index, print,
// println, printf, urlquery, call, eq, ne, lt, le, gt, ge.
void add_builtin_functions(FunctionTable& table);
// The Sprig string, encoding, random, time and default functions (the list
// is add_sprig_functions in sprig.cpp).
void add_sprig_functions(FunctionTable& table);

struct ListNode;

// Per-execution limits; the defaults are the documented ones above.
struct ExecutionLimits {
  std::size_t max_steps = kMaxExecutionSteps;
  std::size_t max_output_bytes = kMaxOutputBytes;
};

// A parsed template is immutable: one may be executed by several threads at
// once.
class Template {
 public:
  static Result<Template> parse(std::string_view text, const FunctionTable& functions);
  // Renders the main template with `data` as dot and $.
  Result<std::string> execute(const Value& data, const ExecutionLimits& limits = ExecutionLimits()) const;

  // The text this template was parsed from.
  std::string_view source() const;
  // What keeping this template costs: its copy of the text, its nodes and
  // their constants, its template names.
  std::size_t memory_bytes() const;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

  struct Trees;

 private:
  explicit Template(std::unique_ptr<Trees> trees);
  Result<std::string> execute_here(const Value& data, const ExecutionLimits& limits) const;
  std::unique_ptr<Trees> trees_;
};

}  // namespace brivel::gotmpl
