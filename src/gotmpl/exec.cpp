// The executor: walks the parse tree over the data and writes the output.
#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "gotmpl/node.h"
#include "gotmpl/parser.h"
#include "gotmpl/stack.h"
#include "gotmpl/template.h"
#include "util/utf8.h"

namespace brivel::gotmpl {

namespace {

std::span<const std::string_view> names(const Names& n) { return {n.data(), n.size()}; }

// A call's argument values. Most calls take one to three: they are kept off
// the heap, and only as many are made (and destroyed) as the call takes.
class ArgumentValues {
 public:
  // Up to six values are built in place inside slots_, more go to heap_. count_ never changes
  // afterwards, and data() and the destructor pick the storage by the same test.
  explicit ArgumentValues(std::size_t count) : count_(count) {
    if (count_ > kInline) {
      heap_.resize(count_);
      return;
    }
    for (std::size_t i = 0; i < count_; ++i) new (&slots_.values[i]) Value();
  }
  ~ArgumentValues() {
    // heap_ destroys its own values; the inline ones were made by placement new and need explicit
    // destructor calls, exactly count_ of them.
    if (count_ > kInline) return;
    for (std::size_t i = 0; i < count_; ++i) slots_.values[i].~Value();
  }
  ArgumentValues(const ArgumentValues&) = delete;
  ArgumentValues& operator=(const ArgumentValues&) = delete;

  Value& operator[](std::size_t i) { return data()[i]; }
  std::span<const Value> span() { return {data(), count_}; }

 private:
  static constexpr std::size_t kInline = 6;
  Value* data() { return count_ > kInline ? heap_.data() : slots_.values; }

  std::size_t count_;
  // The empty constructor and destructor keep the union from making or destroying all six values;
  // ArgumentValues does both by hand.
  union Slots {
    Slots() {}
    ~Slots() {}
    Value values[kInline];
  } slots_;
  std::vector<Value> heap_;
};

// One run of one template. Nodes are walked with the current dot passed down as a reference,
// output is appended to out_, and the variable stack, template frame and counters are shared by
// all levels of the recursion. A failure travels up as a Status, and the scopes it crosses still
// restore the shared state on their way out.
class Executor {
 public:
  Executor(const Template::Trees& trees, const ExecutionLimits& limits, std::string& out)
      : trees_(trees), limits_(limits), out_(out) {}

  // Failures are INTERNAL with the engine's text.
  Status run(const ListNode& main, const Value& data) {
    root_ = &data;
    return walk_list(main, data);
  }

 private:
  // A variable holds its value, or, for a range's key and element, points
  // at them: the element in the collection that the range holds, the key in
  // the range's own loop, both alive until the range drops its variables.
  struct Variable {
    std::string_view name;
    Value value;
    // When set it wins over value. eval_pipeline first stores the whole collection in a range's
    // variables; lend_var then points them elsewhere for each iteration.
    const Value* borrowed = nullptr;
    const Value& get() const { return borrowed != nullptr ? *borrowed : value; }
  };

  static Status fail(std::string message) { return Status::Internal(std::move(message)); }

  Status step() {
    // One budget for nodes, loop iterations and function calls, so an empty loop body still costs
    // something. With max_steps 3 the third step passes and the fourth fails.
    if (++steps_ > limits_.max_steps) {
      return fail("template execution exceeded the limit of " + std::to_string(limits_.max_steps) + " steps");
    }
    return Status::Ok();
  }

  Status check_output() {
    if (out_.size() > limits_.max_output_bytes) {
      return fail("template output exceeds the limit of " + std::to_string(limits_.max_output_bytes) + " bytes");
    }
    return Status::Ok();
  }

  // Runs f here, or on a fresh stack when this one runs low.
  template <typename F>
  Status guarded(F&& f) {
    if (!detail::stack_is_low()) return f();
    // Bounds how many extra stacks can be nested at one time, not how many a run uses in total:
    // the count drops again once f is done.
    if (segments_ >= kMaxStackSegments * detail::kSegmentScale) return fail("exceeded max template depth");
    ++segments_;
    Status result;
    auto body = [&] { result = f(); };
    bool started = detail::run_on_new_stack(body);
    --segments_;
    if (!started) return fail("exceeded max template depth");
    return result;
  }

  // ---- variables ----
  const Value* find_var(std::string_view name) {
    // Searches from the newest variable down, so an inner declaration hides an outer one of the
    // same name. Stopping at base_ keeps the caller's variables out of reach of an invoked
    // template.
    for (std::size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) return &vars_[i - 1].get();
    }
    return nullptr;
  }

  Status var_value(std::string_view name, const Value*& out) {
    out = find_var(name);
    if (out) return Status::Ok();
    // When vars_ holds no $ of its own, it stands for the dot the current template was started
    // with.
    if (name == "$") {
      out = root_;
      return Status::Ok();
    }
    return fail("variable " + std::string(name) + " not found");
  }

  // Points the variable at `v`, which must outlive its use (see Variable).
  Status lend_var(std::string_view name, const Value& v) {
    for (std::size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) {
        vars_[i - 1].borrowed = &v;
        return Status::Ok();
      }
    }
    return fail("variable " + std::string(name) + " not found");
  }

  // ---- walking ----
  Status walk_list(const ListNode& list, const Value& dot) {
    for (const Node* n : list.nodes) {
      if (Status s = walk(*n, dot); !s.ok()) return s;
    }
    return Status::Ok();
  }

  Status walk(const Node& node, const Value& dot) {
    if (Status s = step(); !s.ok()) return s;
    switch (node.type) {
      case NodeType::kText:
        out_ += static_cast<const TextNode&>(node).text;
        return check_output();
      case NodeType::kAction: {
        const auto& action = static_cast<const ActionNode&>(node);
        // Tried first because it prints without a copy; anything it can't settle goes through
        // eval_pipeline, which produces the proper error text.
        if (const Value* found = read_in_place(*action.pipe, dot)) return print(*found);
        Value v;
        if (Status s = eval_pipeline(*action.pipe, dot, v); !s.ok()) return s;
        // An action that declares a variable prints nothing.
        if (action.pipe->decl.empty()) return print(v);
        return Status::Ok();
      }
      case NodeType::kIf:
      case NodeType::kWith:
        return guarded([&]() -> Status { return walk_if_or_with(static_cast<const BranchNode&>(node), dot); });
      case NodeType::kRange:
        return guarded([&]() -> Status { return walk_range(static_cast<const BranchNode&>(node), dot); });
      case NodeType::kList:
        return walk_list(static_cast<const ListNode&>(node), dot);
      case NodeType::kTemplate:
        return guarded([&]() -> Status { return walk_template(static_cast<const TemplateNode&>(node), dot); });
      default:
        return fail("unknown node: " + node.to_string());
    }
  }

  Status print(const Value& v) {
    if (v.is_text()) {
      out_ += v.as_text();
    } else {
      v.append_text(out_);
    }
    return check_output();
  }

  // The value of an action that only reads a variable or present map
  // entries ({{ $k }}, {{ .name }}, {{ $c.image }}), found where it is
  // instead of copied out; nullptr for any other pipeline, and for a read
  // that would fail, find no value or call a function, which the full
  // evaluation reports and counts as before.
  const Value* read_in_place(const PipeNode& pipe, const Value& dot) {
    if (!pipe.decl.empty() || pipe.cmds.size() != 1 || pipe.cmds[0]->args.size() != 1) return nullptr;
    const Node& first = *pipe.cmds[0]->args[0];
    const Value* cur = nullptr;
    std::span<const std::string_view> fields;
    if (first.type == NodeType::kField) {
      cur = &dot;
      fields = names(static_cast<const FieldNode&>(first).idents);
    } else if (first.type == NodeType::kVariable) {
      const auto& var = static_cast<const VariableNode&>(first);
      // find_var, not var_value: a name absent from vars_, even $, gives null here and is left to
      // the full evaluation. idents[0] is the variable's name, the rest are fields.
      cur = find_var(var.idents[0]);
      fields = names(var.idents).subspan(1);
    }
    for (std::size_t i = 0; cur != nullptr && i < fields.size(); ++i) {
      cur = cur->is_map() ? cur->find(fields[i]) : nullptr;
      if (cur != nullptr && cur->is_function()) return nullptr;
    }
    return cur;
  }

  Status walk_if_or_with(const BranchNode& node, const Value& dot) {
    // Variables declared by the condition stay visible in both branches; the resize below drops
    // them and those of the branch, on failure too.
    std::size_t mark = vars_.size();
    Value v;
    Status status = eval_pipeline(*node.pipe, dot, v);
    if (status.ok()) {
      if (v.truthy()) {
        // with makes the tested value the new dot, if leaves the dot alone. The else branch sees
        // the old dot in both cases.
        status = walk_list(*node.list, node.type == NodeType::kWith ? v : dot);
      } else if (node.else_list) {
        status = walk_list(*node.else_list, dot);
      }
    }
    vars_.resize(mark);
    return status;
  }

  Status one_iteration(const BranchNode& node, const Value& key, const Value& elem) {
    if (Status s = step(); !s.ok()) return s;
    const auto& decl = node.pipe->decl;
    // One name receives the element, two receive key and element: for $i, $x over a list of "a"
    // and "b", the second round has $i at 1 and $x at "b".
    if (decl.size() == 1) {
      if (Status s = lend_var(decl[0], elem); !s.ok()) return s;
    } else if (decl.size() == 2) {
      if (Status s = lend_var(decl[0], key); !s.ok()) return s;
      if (Status s = lend_var(decl[1], elem); !s.ok()) return s;
    }
    // Taken after the range's own variables, so each round drops only what the body declared and
    // the lent ones stay for the next.
    std::size_t mark = vars_.size();
    Status status = walk_list(*node.list, elem);
    vars_.resize(mark);
    return status;
  }

  Status walk_range(const BranchNode& node, const Value& dot) {
    std::size_t mark = vars_.size();
    // The lambda gives every early return one common exit, where the range's variables are
    // dropped.
    Status status = [&]() -> Status {
      Value v;
      if (Status s = eval_pipeline(*node.pipe, dot, v); !s.ok()) return s;
      bool empty = true;
      switch (v.kind()) {
        case Value::Kind::kMap:
          for (const auto& [k, elem] : v.as_map()) {
            empty = false;
            // The key is a temporary that lives until one_iteration returns, which covers the time
            // the body reads it through its variable.
            if (Status s = one_iteration(node, Value::text(k), elem); !s.ok()) return s;
          }
          break;
        case Value::Kind::kList: {
          const List& items = v.as_list();
          for (std::size_t i = 0; i < items.size(); ++i) {
            empty = false;
            if (Status s = one_iteration(node, Value::u64(i), items[i]); !s.ok()) return s;
          }
          break;
        }
        // Ranging over nothing counts as an empty collection and runs the else branch; a number,
        // text or boolean is an error.
        case Value::Kind::kNil:
        case Value::Kind::kNoValue:
          break;
        default:
          return fail("invalid range " + v.to_text());
      }
      if (empty && node.else_list) return walk_list(*node.else_list, dot);
      return Status::Ok();
    }();
    vars_.resize(mark);
    return status;
  }

  Status walk_template(const TemplateNode& node, const Value& dot) {
    // Stops a template that invokes itself without end; the limit is on nesting, not on the number
    // of invocations.
    if (depth_ >= kMaxTemplateDepth) return fail("exceeded max template depth");
    auto it = trees_.trees.find(node.name);
    if (it == trees_.trees.end() || !it->second) return fail("template " + std::string(node.name) + " not defined");
    // Evaluated before the switch of base_ and root_, since the argument belongs to the caller's
    // scope. Without an argument the dot is an empty value, not the caller's dot.
    Value new_dot;
    if (node.pipe) {
      if (Status s = eval_pipeline(*node.pipe, dot, new_dot); !s.ok()) return s;
    }
    // The invoked template sees only its own variables, with $ as its dot.
    std::size_t saved_base = base_;
    const Value* saved_root = root_;
    std::size_t mark = vars_.size();
    base_ = mark;
    root_ = &new_dot;
    ++depth_;
    Status status = walk_list(*it->second, new_dot);
    --depth_;
    vars_.resize(mark);
    base_ = saved_base;
    root_ = saved_root;
    return status;
  }

  // ---- evaluation ----
  Status eval_pipeline(const PipeNode& pipe, const Value& dot, Value& out) {
    // Parenthesised arguments lead back here through eval_arg, so deep nesting needs its own stack
    // check.
    return guarded([&]() -> Status {
      if (pipe.cmds.empty()) return fail("error evaluating pipe: " + pipe.to_string());
      // Each command's value is handed on to the next one (as its last
      // argument) and then replaced: it is moved, not copied.
      Value val;
      Value next;
      for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
        // The last command writes straight into out, earlier ones into next, which stays apart
        // from val because the command may still be reading val. In a | b | c, a fills next, it
        // moves to val, b reads val and fills next again, and c reads val and fills out.
        Value& target = i + 1 == pipe.cmds.size() ? out : next;
        if (Status s = eval_command(*pipe.cmds[i], dot, i == 0 ? nullptr : &val, target); !s.ok()) return s;
        if (&target == &next) val = std::move(next);
      }
      // Pushed only after evaluation, so $x := $x reads the outer $x. Every declared name gets its
      // own copy of the value, and the block that holds the pipeline decides when it is dropped.
      for (std::string_view name : pipe.decl) vars_.push_back(Variable{name, out});
      return Status::Ok();
    });
  }

  Status not_a_function(const CommandNode& cmd, const Value* fin) const {
    // Rejects both forms of argument: a word after the value, as in 3 4, and a piped value, as in
    // .x | 3.
    if (cmd.args.size() > 1 || fin) return fail("can't give argument to non-function " + cmd.args[0]->to_string());
    return Status::Ok();
  }

  // `fin`, the previous command's value in a pipeline, is the last argument
  // and may be moved from.
  Status eval_command(const CommandNode& cmd, const Value& dot, Value* fin, Value& out) {
    if (cmd.args.empty()) return fail("no arguments for command node: " + cmd.to_string());
    const Node& first = *cmd.args[0];
    bool has_args = cmd.args.size() > 1 || fin != nullptr;
    switch (first.type) {
      case NodeType::kField:
        return eval_field_chain(dot, names(static_cast<const FieldNode&>(first).idents), has_args, out);
      case NodeType::kVariable:
        return eval_variable(static_cast<const VariableNode&>(first), &cmd, fin, out);
      case NodeType::kPipe:
        if (Status s = not_a_function(cmd, fin); !s.ok()) return s;
        return eval_pipeline(static_cast<const PipeNode&>(first), dot, out);
      case NodeType::kChain:
        return eval_chain(static_cast<const ChainNode&>(first), dot, has_args, out);
      case NodeType::kIdentifier:
        return eval_function(static_cast<const IdentifierNode&>(first), &cmd, dot, fin, out);
      default:
        break;
    }
    // Constants and the dot take no arguments. A lone nil ends in the default case here, although
    // eval_arg accepts nil as an argument.
    if (Status s = not_a_function(cmd, fin); !s.ok()) return s;
    switch (first.type) {
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        out = static_cast<const ConstantNode&>(first).value;
        return Status::Ok();
      case NodeType::kDot:
        out = dot;
        return Status::Ok();
      default:
        return fail("cannot evaluate command: " + first.to_string());
    }
  }

  Status eval_function(const IdentifierNode& ident, const CommandNode* cmd, const Value& dot, Value* fin,
                       Value& out) {
    if (!ident.fn) return fail(std::string(ident.name) + " is not a defined function");
    // The function name isn't an argument, a piped value is: for .x | f 1 2, cmd->args holds f, 1
    // and 2, so the count is 3 - 1 + 1 = 3.
    std::size_t count = (cmd ? cmd->args.size() - 1 : 0) + (fin ? 1 : 0);
    ArgumentValues args(count);
    std::size_t k = 0;
    if (cmd) {
      for (std::size_t i = 1; i < cmd->args.size(); ++i) {
        if (Status s = eval_arg(*cmd->args[i], dot, args[k++]); !s.ok()) return s;
      }
    }
    if (fin) args[k] = std::move(*fin);
    return call(ident.fn, args.span(), out);
  }

  Status call(NativeFunction fn, std::span<const Value> args, Value& out) {
    if (Status s = step(); !s.ok()) return s;
    Result<Value> r = fn(args);
    // Only the message is kept: whatever status the function chose, the run reports INTERNAL.
    if (!r.ok()) return fail(std::move(r).status().message);
    out = std::move(r).value();
    // Applies to text results alone and before they reach out_ or another function, so repeated
    // doubling in a pipeline is cut off early.
    if (out.is_text() && out.as_text().size() > kMaxTextBytes) {
      return fail("text exceeds the limit of " + std::to_string(kMaxTextBytes) + " bytes");
    }
    return Status::Ok();
  }

  Status eval_arg(const Node& node, const Value& dot, Value& out) {
    switch (node.type) {
      case NodeType::kDot: out = dot; return Status::Ok();
      case NodeType::kField:
        return eval_field_chain(dot, names(static_cast<const FieldNode&>(node).idents), false, out);
      case NodeType::kVariable:
        return eval_variable(static_cast<const VariableNode&>(node), nullptr, nullptr, out);
      case NodeType::kPipe:
        return eval_pipeline(static_cast<const PipeNode&>(node), dot, out);
      case NodeType::kIdentifier:
        return eval_function(static_cast<const IdentifierNode&>(node), nullptr, dot, nullptr, out);
      case NodeType::kChain:
        return eval_chain(static_cast<const ChainNode&>(node), dot, false, out);
      // nil is a value of its own: functions receive it like any other
      // constant and decide for themselves what it means to them.
      case NodeType::kNil:
      case NodeType::kString:
      case NodeType::kBool:
      case NodeType::kNumber:
        out = static_cast<const ConstantNode&>(node).value;
        return Status::Ok();
      default:
        return fail("cannot handle " + node.to_string() + " as argument");
    }
  }

  Status eval_chain(const ChainNode& chain, const Value& dot, bool has_args, Value& out) {
    if (chain.node->type == NodeType::kNil) return fail("indirection through explicit nul in " + chain.to_string());
    Value receiver;
    if (Status s = eval_arg(*chain.node, dot, receiver); !s.ok()) return s;
    return eval_field_chain(receiver, names(chain.fields), has_args, out);
  }

  Status eval_variable(const VariableNode& var, const CommandNode* cmd, const Value* fin, Value& out) {
    const Value* v = nullptr;
    if (Status s = var_value(var.idents[0], v); !s.ok()) return s;
    bool has_args = (cmd && cmd->args.size() > 1) || fin != nullptr;
    if (var.idents.size() == 1) {
      if (cmd) {
        if (Status s = not_a_function(*cmd, fin); !s.ok()) return s;
      }
      out = *v;
      return Status::Ok();
    }
    Value receiver = *v;  // the variable may be reassigned while we read it
    return eval_field_chain(receiver, std::span<const std::string_view>(var.idents.data(), var.idents.size()).subspan(1),
                            has_args, out);
  }

  // Reads receiver.a.b.c; only the last field may be given arguments, which
  // fails since map entries are not methods.
  Status eval_field_chain(const Value& receiver, std::span<const std::string_view> idents, bool has_args, Value& out) {
    // Walks by pointer and copies only the final value into out. holder owns what no map owns: a
    // function's result or the empty value of a missing entry.
    const Value* cur = &receiver;
    Value holder;
    for (std::size_t i = 0; i < idents.size(); ++i) {
      bool last = i + 1 == idents.size();
      if (last && has_args) return fail(std::string(idents[i]) + " has arguments but cannot be invoked as function");
      if (!cur->is_map()) return fail("only maps and objects have fields");
      const Value* field = cur->find(idents[i]);
      if (!field) {
        // A missing entry alone reads as an empty value; if another field follows, the next round
        // fails because that value is no map.
        holder = Value();
        cur = &holder;
        continue;
      }
      if (field->is_function()) {
        // A function stored in the data is called with its map.
        Value result;
        Value self = *cur;
        if (Status s = call(field->as_function(), std::span<const Value>(&self, 1), result); !s.ok()) return s;
        // holder is overwritten only now that the call is over, because cur and field may point
        // into its old value.
        holder = std::move(result);
        cur = &holder;
        continue;
      }
      cur = field;
    }
    out = *cur;
    return Status::Ok();
  }

  const Template::Trees& trees_;
  const ExecutionLimits& limits_;
  std::string& out_;
  std::vector<Variable> vars_;
  std::size_t base_ = 0;
  // Dot of the current template at its start, the fallback for $.
  const Value* root_ = nullptr;
  std::size_t depth_ = 0;
  std::size_t steps_ = 0;
  int segments_ = 0;
};

}  // namespace

// Keeps entries_ sorted by name, which the binary search in find and the order of names() rest on.
// Adding a known name replaces its function.
void FunctionTable::add(std::string_view name, NativeFunction fn) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it != entries_.end() && it->first == name) {
    it->second = fn;
  } else {
    entries_.insert(it, {std::string(name), fn});
  }
}

NativeFunction FunctionTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return (it != entries_.end() && it->first == name) ? it->second : nullptr;
}

std::vector<std::string> FunctionTable::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

Template::Template(std::unique_ptr<Trees> trees) : trees_(std::move(trees)) {}
// A moved-from Template holds a null trees_, so the methods below test for it.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Result<Template> Template::parse(std::string_view text, const FunctionTable& functions) {
  auto trees = parse_trees(text, functions);
  if (!trees.ok()) return std::move(trees).status();
  return Template(std::move(trees).value());
}

// A view into the tree's own copy, valid only while that tree exists.
std::string_view Template::source() const { return trees_ ? std::string_view(trees_->source) : std::string_view(); }

std::size_t Template::memory_bytes() const {
  if (!trees_) return 0;
  const Trees& t = *trees_;
  // Counts capacity, not size, since spare room is held memory too. The text of constants is added
  // separately in the loop below.
  std::size_t bytes = sizeof(Trees) + t.source.capacity() + t.heap.bytes() +
                      t.constants.capacity() * sizeof(ConstantNode*);
  for (const ConstantNode* c : t.constants) {
    if (c->value.is_text()) bytes += c->value.as_text().capacity();
  }
  for (const std::string& name : t.names) bytes += sizeof(std::string) + name.capacity();
  // The name index: a node and a bucket per tree.
  bytes += t.trees.size() * (sizeof(std::string_view) + sizeof(ListNode*) + 4 * sizeof(void*));
  return bytes;
}

Result<std::string> Template::execute(const Value& data, const ExecutionLimits& limits) const {
  // The recursion points keep a margin of stack for the work between them;
  // a caller that is already short of it gets a fresh stack from the start.
  std::optional<Result<std::string>> result;
  // The optional lets the closure build the result on whichever stack it runs; it is empty if the
  // body never ran, so it is read only after that check.
  auto body = [&] { result.emplace(execute_here(data, limits)); };
  if (!detail::call_with_stack(body)) return Status::Internal("exceeded max template depth");
  return std::move(*result);
}

Result<std::string> Template::execute_here(const Value& data, const ExecutionLimits& limits) const {
  if (!trees_) return Status::Internal(" is an incomplete or empty template");
  auto it = trees_->trees.find("");
  if (it == trees_->trees.end() || !it->second) {
    return Status::Internal(" is an incomplete or empty template");
  }
  std::string out;
  Executor ex(*trees_, limits, out);
  // On failure the partial output is dropped with out; callers get either the full text or a
  // status.
  if (Status s = ex.run(*it->second, data); !s.ok()) return s;
  // The finished text is checked as a whole, so a character whose bytes come from two neighbouring
  // pieces still counts as valid.
  if (auto bad = check_utf8(out)) {
    // Misspelt on purpose ("uft-8"): the text clients already see.
    return Status::Internal("unable to convert output to uft-8: " + bad->to_string());
  }
  return out;
}

}  // namespace brivel::gotmpl
