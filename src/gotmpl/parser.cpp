/*
 * Turns template source text into named trees of nodes by recursive descent, pulling tokens from
 * the lexer on demand. The main text becomes the tree named "", while each define or block found
 * on the way is registered as a tree of its own. The methods share a small stack of pushed-back
 * tokens, a list of the variables in scope and a nesting count, and each grammar method leaves the
 * token stream where its caller expects to continue. Any syntax error is thrown as ParseFailure
 * and becomes an InvalidArgument status at the module's edge. Number literals are converted here
 * too, integers first and floating point as the fallback.
 */
#include "gotmpl/parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "gotmpl/lexer.h"
#include "gotmpl/quote.h"
#include "gotmpl/stack.h"

namespace brivel::gotmpl {

namespace {

// Parse failures unwind the parser as this exception; it never leaves the module.
struct ParseFailure {
  std::string message;
};

// A list is empty when all its children are, and text when it is pure whitespace; any other node
// counts as content, even an action that would print nothing. add_tree uses this to let a blank
// definition be replaced.
bool is_empty_tree(const Node& n) {
  switch (n.type) {
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode&>(n).nodes) {
        if (!is_empty_tree(*c)) return false;
      }
      return true;
    case NodeType::kText: {
      for (char c : static_cast<const TextNode&>(n).text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Tokens and most node texts are views into trees.source, so the nodes stay valid only as long as
// the Trees object does. An instance is good for one run, since the lexer moves through the source
// once.
class Parser {
 public:
  Parser(Template::Trees& trees, const FunctionTable& functions)
      : t_(trees), mr_(trees.resource()), lex_(trees.source), funcs_(functions) {}

  // The main tree is added after parsing finishes, so definitions inside the text are registered
  // before it.
  void run() { add_tree("", parse_main()); }

 private:
  // ---- tokens ----
  // Two return paths rather than one conditional copy: the merged copy made
  // the compiler rebuild the item on the stack field by field and read it
  // back whole, stalling on every token.
  Item next() {
    if (buffered_ > 0) {
      const Item& t = buf_[--buffered_];
      // Re-reading a pushed-back token moves the failure position too, so messages point at the
      // token being handled and not at the furthest one seen.
      last_pos_ = t.pos;
      return t;  // errors never reach the buffer: they fail when first read
    }
    Item t = lex_.next();
    last_pos_ = t.pos;
    // The text is copied because the view may point into the lexer, which is destroyed while the
    // exception unwinds.
    if (t.type == ItemType::kError) fail(std::string(t.val));
    return t;
  }
  // Pushed-back tokens form a small stack: the parser looks at most three
  // tokens ahead.
  void backup(const Item& t) {
    if (buffered_ == buf_.size()) fail("parser lookahead overflow");
    buf_[buffered_++] = t;
  }
  // Pushes in reverse order, because the buffer is last in, first out: after backup2(a, b), next()
  // returns a and then b.
  void backup2(const Item& t0, const Item& t1) {
    backup(t1);
    backup(t0);
  }
  void backup3(const Item& t0, const Item& t1, const Item& t2) {
    backup(t2);
    backup(t1);
    backup(t0);
  }
  // Skipped spaces are dropped for good, also when called through peek_non_space. Code for which a
  // space matters, such as operand(), must use next() or peek() instead.
  Item next_non_space() {
    Item t;
    do {
      t = next();
    } while (t.type == ItemType::kSpace);
    return t;
  }
  Item peek_non_space() {
    Item t = next_non_space();
    backup(t);
    return t;
  }
  Item peek() {
    Item t = next();
    backup(t);
    return t;
  }

  // Failures are rare: keeping them out of line keeps the token helpers
  // small enough to inline, so items are not spilled through the stack.
  [[noreturn, gnu::cold, gnu::noinline]] void fail(std::string msg) {
    // The line is counted from the last token read, which may be one that was only peeked at. An
    // error on the third line reads "template: :3:" followed by the message.
    throw ParseFailure{"template: :" + std::to_string(line_at(t_.source, last_pos_)) + ":" + msg};
  }
  [[noreturn, gnu::cold, gnu::noinline]] void unexpected(const std::string& what, std::string_view context) {
    fail("unexpected " + what + " in " + std::string(context));
  }
  Item expect(ItemType type, std::string_view context) {
    Item t = next_non_space();
    if (t.type != type) unexpected(item_to_string(t), context);
    return t;
  }

  // Bounds the nesting of parentheses and control structures, and moves the
  // recursion to a fresh stack when the current one runs low.
  struct NestingScope {
    NestingScope(Parser& p, const char* message) : p(p) {
      // When fail throws here the destructor does not run and the count stays one too high. That
      // does no harm, as a ParseFailure ends the whole parse.
      if (++p.nesting_ > kMaxParseNesting) p.fail(message);
    }
    ~NestingScope() { --p.nesting_; }
    Parser& p;
  };

  // Calls f directly while there is stack left. Otherwise the result is default-constructed first
  // and assigned on the new stack, so f must return a type that allows both, such as a pointer or
  // a pair of pointers.
  template <typename F>
  auto with_stack(F&& f) -> decltype(f()) {
    if (!detail::stack_is_low()) return f();
    decltype(f()) result;
    std::exception_ptr error;
    auto body = [&] {
      try {
        result = f();
      } catch (...) {
        // Failures are carried back by hand and rethrown on the caller's stack, so that no
        // exception unwinds out of body across the stack switch.
        error = std::current_exception();
      }
    };
    if (!detail::run_on_new_stack(body)) fail("max nesting depth exceeded");
    if (error) std::rethrow_exception(error);
    return result;
  }

  // ---- trees ----
  void add_tree(std::string_view name, ListNode* root) {
    // Only the tree already registered is tested for emptiness. A whitespace-only definition can
    // be replaced by a later one of the same name, but one with content makes any second
    // definition fail.
    auto it = t_.trees.find(name);
    if (it != t_.trees.end() && !is_empty_tree(*it->second)) {
      fail("template multiple definitions of template " + std::string(name));
    }
    t_.trees[name] = root;
  }

  // Parses the top level, the one place where define is accepted. Inside a branch or another
  // definition, action() has no case for it, so it ends up in pipeline_here and fails as an
  // unexpected token.
  ListNode* parse_main() {
    auto* root = t_.make<ListNode>(0, mr_);
    while (true) {
      Item t = next();
      if (t.type == ItemType::kEOF) break;
      if (t.type == ItemType::kLeftDelim) {
        Item t2 = next_non_space();
        if (t2.type == ItemType::kDefine) {
          parse_definition();
          continue;
        }
        // Both tokens go back so that text_or_action sees the delimiter again and dispatches on
        // the keyword itself.
        backup2(t, t2);
      } else {
        backup(t);
      }
      Node* node = text_or_action();
      // An end or else is handed up as a node. Here no open control structure can claim it, so it
      // is an error.
      if (node->type == NodeType::kEnd || node->type == NodeType::kElse) {
        fail("unexpected " + node->to_string());
      }
      root->nodes.push_back(node);
    }
    return root;
  }

  void parse_definition() {
    constexpr std::string_view context = "define clause";
    NestingScope scope(*this, "max nesting depth exceeded");
    Item token = next_non_space();
    std::string_view name = template_name(token, context);
    expect(ItemType::kRightDelim, context);
    // The body starts with no variables of its own surroundings: in {{$x := 1}}{{define
    // "a"}}{{$x}}{{end}} the second $x is undefined. The explicit clear is needed because a
    // moved-from vector has unspecified contents.
    std::vector<std::string_view> saved_vars = std::move(vars_);
    vars_.clear();
    auto [list, end] = item_list();
    if (end->type != NodeType::kEnd) unexpected(end->to_string(), context);
    add_tree(name, list);
    vars_ = std::move(saved_vars);
  }

  // Collects nodes up to an end or else and returns that closing node beside the list, leaving the
  // caller to decide whether else is allowed. Running out of input first is a failure, so a
  // returned closing node is not null.
  std::pair<ListNode*, Node*> item_list() {
    return with_stack([&] {
      auto* list = t_.make<ListNode>(peek_non_space().pos, mr_);
      while (peek_non_space().type != ItemType::kEOF) {
        Node* node = text_or_action();
        if (node->type == NodeType::kEnd || node->type == NodeType::kElse) {
          return std::pair<ListNode*, Node*>(list, node);
        }
        list->nodes.push_back(node);
      }
      fail("unexpected EOF");
    });
  }

  Node* text_or_action() {
    Item t = next_non_space();
    if (t.type == ItemType::kText) return t_.make<TextNode>(t.pos, t.val);
    if (t.type == ItemType::kLeftDelim) return action();
    unexpected(item_to_string(t), "input");
  }

  // Runs with the left delimiter already consumed. Control keywords go to their own methods; any
  // other token is put back as the start of a pipeline, which also covers declarations such as
  // {{$x := 1}}.
  Node* action() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::kBlock: return block_control();
      case ItemType::kElse: return else_control();
      case ItemType::kEnd: return end_control();
      case ItemType::kIf: return branch_control(NodeType::kIf, "if");
      case ItemType::kRange: return branch_control(NodeType::kRange, "range");
      case ItemType::kTemplate: return template_control();
      case ItemType::kWith: return branch_control(NodeType::kWith, "with");
      default: break;
    }
    backup(t);
    PipeNode* pipe = pipeline("command");
    return t_.make<ActionNode>(t.pos, pipe);
  }

  Node* branch_control(NodeType type, std::string_view context) {
    NestingScope scope(*this, "max nesting depth exceeded");
    // The position is a placeholder until the pipeline has been parsed and can supply it.
    auto* node = t_.make<BranchNode>(type, 0);
    // Remembers the scope's size. Variables declared in the pipeline or the bodies stay known
    // through the else part and are cut off by the resize at the end.
    std::size_t vars_len = vars_.size();
    node->pipe = pipeline(context);
    node->pos = node->pipe->pos;
    auto [list, next_node] = item_list();
    node->list = list;
    if (next_node->type == NodeType::kElse) {
      // An else if becomes an else list holding one nested if. In {{if .A}}a{{else if .B}}b{{end}}
      // the nested call consumes the single {{end}}, so the outer one must not look for another.
      // Each link of such a chain also counts as a nesting level. For range and with, the pending
      // if reaches item_list and is rejected there.
      if (type == NodeType::kIf && peek_non_space().type == ItemType::kIf) {
        next();
        auto* else_list = t_.make<ListNode>(next_node->pos, mr_);
        else_list->nodes.push_back(branch_control(NodeType::kIf, "if"));
        node->else_list = else_list;
      } else {
        auto [else_list, end] = item_list();
        // A second else in the same structure is caught here.
        if (end->type != NodeType::kEnd) fail("expected end; found " + end->to_string());
        node->else_list = else_list;
      }
    }
    vars_.resize(vars_len);
    return node;
  }

  Node* end_control() {
    Item t = expect(ItemType::kRightDelim, "end");
    return t_.make<DelimNode>(NodeType::kEnd, t.pos);
  }

  Node* else_control() {
    Item peeked = peek_non_space();
    // The if keyword stays in the buffer and the right delimiter is not consumed, since
    // branch_control goes on to parse the rest as a nested if.
    if (peeked.type == ItemType::kIf) return t_.make<DelimNode>(NodeType::kElse, peeked.pos);
    Item t = expect(ItemType::kRightDelim, "else");
    return t_.make<DelimNode>(NodeType::kElse, t.pos);
  }

  // Defines a template and calls it in the same place: the body is registered under the name and a
  // TemplateNode takes its position. The argument pipeline is parsed before the variables are set
  // aside, so it can use outer variables while the body cannot.
  Node* block_control() {
    constexpr std::string_view context = "block clause";
    NestingScope scope(*this, "max nesting depth exceeded");
    Item token = next_non_space();
    std::string_view name = template_name(token, context);
    PipeNode* pipe = pipeline(context);
    std::vector<std::string_view> saved_vars = std::move(vars_);
    vars_.clear();
    auto [root, end] = item_list();
    if (end->type != NodeType::kEnd) unexpected(end->to_string(), context);
    add_tree(name, root);
    vars_ = std::move(saved_vars);
    return t_.make<TemplateNode>(token.pos, name, pipe);
  }

  Node* template_control() {
    constexpr std::string_view context = "template clause";
    Item token = next_non_space();
    std::string_view name = template_name(token, context);
    Item after = next_non_space();
    PipeNode* pipe = nullptr;
    // The argument is optional here, and without one the pipe stays null. A block has no such
    // test, so leaving out its argument fails in check_pipeline.
    if (after.type != ItemType::kRightDelim) {
      backup(after);
      pipe = pipeline(context);
    }
    return t_.make<TemplateNode>(token.pos, name, pipe);
  }

  std::string_view template_name(const Item& token, std::string_view context) {
    if (token.type == ItemType::kString || token.type == ItemType::kRawString) {
      std::string name;
      if (!unquote_string(token.val, name)) fail("unable to parse string: " + std::string(token.val));
      // The unquoted name does not exist in the source, so it is stored in t_.names and nodes hold
      // a view of it. This relies on that container keeping its elements in place as it grows.
      return t_.names.emplace_back(std::move(name));
    }
    unexpected(item_to_string(token), context);
  }

  // ---- pipelines ----
  PipeNode* pipeline(std::string_view context) {
    // Each level of parentheses passes through here by way of term(), which makes it the point to
    // check the stack for nested expressions.
    return with_stack([&] { return pipeline_here(context); });
  }

  // Parses optional declarations and then commands up to the closing token. A right delimiter is
  // consumed, but a right parenthesis is pushed back for term() to check.
  PipeNode* pipeline_here(std::string_view context) {
    Names decl(mr_);
    Item token = next_non_space();
    std::size_t pos = token.pos;
    if (token.type == ItemType::kVariable) {
      while (true) {
        // A leading variable may start a declaration or be a plain operand, which only the
        // following tokens tell. next() is used so that a space is noticed and can be restored:
        // {{$x .A}} puts back three tokens and yields two arguments, whereas without the space .A
        // would be read as a field of $x.
        Item after = next();
        Item nxt = after;
        if (after.type == ItemType::kSpace) {
          nxt = next_non_space();
          if (nxt.type != ItemType::kColonEquals && !(nxt.type == ItemType::kChar && nxt.val == ",")) {
            backup3(token, after, nxt);
            break;
          }
        }
        if (nxt.type == ItemType::kColonEquals || (nxt.type == ItemType::kChar && nxt.val == ",")) {
          vars_.push_back(token.val);
          decl.push_back(token.val);
          if (nxt.type == ItemType::kChar) {
            // In {{range $i, $e := .L}} the comma comes with one name declared, so a second is
            // read. Another comma would find two and fail, and outside range the first comma
            // already fails.
            if (context == "range" && decl.size() < 2) {
              token = next_non_space();
              if (token.type != ItemType::kVariable) fail("range can only initialize variables");
              continue;
            }
            // Misspelt on purpose: the text clients already see.
            fail("to many decalarations in " + std::string(context));
          }
        } else {
          backup2(token, nxt);
        }
        break;
      }
    } else {
      backup(token);
    }
    auto* pipe = t_.make<PipeNode>(pos, mr_);
    pipe->decl = std::move(decl);
    while (true) {
      token = next_non_space();
      switch (token.type) {
        case ItemType::kRightDelim:
        case ItemType::kRightParen:
          check_pipeline(*pipe, context);
          if (token.type == ItemType::kRightParen) backup(token);
          return pipe;
        case ItemType::kBool: case ItemType::kCharConstant: case ItemType::kDot: case ItemType::kField:
        case ItemType::kIdentifier: case ItemType::kNumber: case ItemType::kNil:
        case ItemType::kRawString: case ItemType::kString: case ItemType::kVariable:
        case ItemType::kLeftParen:
          backup(token);
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(item_to_string(token), context);
      }
    }
  }

  // A constant may open a pipeline but not follow a pipe sign, as it cannot take the previous
  // result. For {{.A | 3}} the index is 1 and the message names stage 2.
  void check_pipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) fail("missing value for " + std::string(context));
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      const auto& args = pipe.cmds[i]->args;
      NodeType t = args.empty() ? NodeType::kNil : args[0]->type;
      if (t == NodeType::kBool || t == NodeType::kDot || t == NodeType::kNil || t == NodeType::kNumber ||
          t == NodeType::kString) {
        fail("non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
  }

  // Gathers operands separated by spaces. A pipe sign is consumed as the end of the command, while
  // a closing token is left for pipeline_here. In {{f .A }} the trailing space leads to one more
  // operand() call, which returns null and adds nothing.
  CommandNode* command() {
    auto* cmd = t_.make<CommandNode>(peek_non_space().pos, mr_);
    while (true) {
      if (Node* op = operand()) cmd->args.push_back(op);
      Item t = next();
      switch (t.type) {
        // This continues the outer loop, while a break leaves just the switch and reaches the
        // break below it.
        case ItemType::kSpace: continue;
        case ItemType::kRightDelim:
        case ItemType::kRightParen: backup(t); break;
        case ItemType::kPipe: break;
        default: fail("unexpected " + item_to_string(t) + " in operand");
      }
      break;
    }
    if (cmd->args.empty()) fail("empty command");
    return cmd;
  }

  Node* operand() {
    Node* node = term();
    if (!node) return nullptr;
    // Only a field that follows without a space belongs to the operand: .A.B is one path, but .A
    // .B is two arguments.
    Item nxt = next();
    if (nxt.type != ItemType::kField) {
      backup(nxt);
      return node;
    }
    switch (node->type) {
      case NodeType::kBool: case NodeType::kString: case NodeType::kNumber: case NodeType::kNil:
      case NodeType::kDot:
        fail("unexpected . after term " + node->to_string());
      default: break;
    }
    Names* path = nullptr;
    Node* result = node;
    // Fields and variables extend their own path, so $x.A is stored as "$x", "A". Other operands,
    // such as (f).A, are wrapped in a ChainNode that becomes the result.
    if (node->type == NodeType::kField) {
      path = &static_cast<FieldNode*>(node)->idents;
    } else if (node->type == NodeType::kVariable) {
      path = &static_cast<VariableNode*>(node)->idents;
    } else {
      auto* chain = t_.make<ChainNode>(nxt.pos, node, mr_);
      path = &chain->fields;
      result = chain;
    }
    // Drops the leading dot from the token; the remaining view still points into the source.
    path->push_back(nxt.val.substr(1));
    while (peek().type == ItemType::kField) path->push_back(next().val.substr(1));
    return result;
  }

  Node* term() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::kIdentifier: {
        // Functions are resolved while parsing, so an unknown name fails even in a branch that
        // would not be executed.
        NativeFunction fn = funcs_.find(t.val);
        if (!fn) fail("function " + std::string(t.val) + " not defined");
        return t_.make<IdentifierNode>(t.pos, t.val, fn);
      }
      case ItemType::kDot: return t_.make<ConstantNode>(NodeType::kDot, t.pos, ".", Value());
      case ItemType::kNil: return t_.make<ConstantNode>(NodeType::kNil, t.pos, "nil", Value::nil());
      case ItemType::kVariable: {
        // A bare $ needs no declaration and is not looked up.
        if (t.val != "$" && std::find(vars_.begin(), vars_.end(), t.val) == vars_.end()) {
          fail("undefined variable " + std::string(t.val));
        }
        auto* var = t_.make<VariableNode>(t.pos, mr_);
        var->idents.push_back(t.val);
        return var;
      }
      case ItemType::kField: {
        auto* field = t_.make<FieldNode>(t.pos, mr_);
        field->idents.push_back(t.val.substr(1));
        return field;
      }
      case ItemType::kBool:
        return t_.make<ConstantNode>(NodeType::kBool, t.pos, t.val, Value::boolean(t.val == "true"));
      // A character constant is a number holding its code point, so 'a' becomes 97, while the node
      // keeps the quoted form for messages.
      case ItemType::kCharConstant: {
        char32_t r = 0;
        if (!unquote_char(t.val, r)) fail("malformed character constant: " + std::string(t.val));
        return t_.make<ConstantNode>(NodeType::kNumber, t.pos, t.val, Value::u64(static_cast<uint64_t>(r)));
      }
      case ItemType::kNumber: {
        Value v;
        if (!parse_number_literal(t.val, v)) fail("illegal number syntax: " + std::string(t.val));
        return t_.make<ConstantNode>(NodeType::kNumber, t.pos, t.val, std::move(v));
      }
      case ItemType::kLeftParen: {
        NestingScope scope(*this, "max expression depth exceeded");
        PipeNode* pipe = pipeline("parenthesized pipeline");
        Item close = next();
        if (close.type != ItemType::kRightParen) fail("unclosed right paren: unexpected " + item_to_string(close));
        return pipe;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        // Misspelt on purpose: the text clients already see.
        if (!unquote_string(t.val, s)) fail("unable to unqote string: " + std::string(t.val));
        return t_.make<ConstantNode>(NodeType::kString, t.pos, t.val, Value::text(std::move(s)));
      }
      default:
        // The token does not start an operand. It goes back, and null lets command() decide
        // whether it is a valid end.
        backup(t);
        return nullptr;
    }
  }

  Template::Trees& t_;
  std::pmr::memory_resource* mr_;
  Lexer lex_;
  const FunctionTable& funcs_;
  std::array<Item, 8> buf_;
  std::size_t buffered_ = 0;
  std::size_t last_pos_ = 0;  // where the last token read starts; locates failures
  std::size_t nesting_ = 0;
  // Names in scope, with their $, in order of declaration. Shadowing adds a duplicate, so cutting
  // the list back at the end of a scope leaves the outer entry in place.
  std::vector<std::string_view> vars_;
};

// Leaves out untouched on failure, which lets the caller try one base after another with the same
// variable.
bool parse_unsigned(std::string_view digits, int base, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // This also rejects the e of 1e3 in base 10, as its digit value is 14, and so sends such
    // literals on to the float path.
    if (d >= base) return false;
    // Tests for overflow before multiplying. In base 10 with v = 1844674407370955161, a digit 5
    // gives exactly UINT64_MAX and passes, while for a digit 6 the limit drops to
    // 1844674407370955160 and it is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

// Yields an unsigned value for non-negative integers, a signed one after a minus sign, and
// otherwise a float. out is written only on success.
bool parse_number_literal(std::string_view text, Value& out) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  // Integers: 0x hex, leading-zero octal, decimal.
  uint64_t mag = 0;
  bool is_int = false;
  // Once the 0x prefix is seen there is no fallback: bad digits or more than 64 bits fail
  // outright.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (!parse_unsigned(body.substr(2), 16, mag)) return false;
    is_int = true;
  } else if (body.size() > 1 && body[0] == '0' && parse_unsigned(body.substr(1), 8, mag)) {
    is_int = true;
  } else if (parse_unsigned(body, 10, mag)) {
    is_int = true;
  }
  if (is_int) {
    if (!negative) {
      out = Value::u64(mag);
      return true;
    }
    if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      // The magnitude 2^63 fits a signed value only as INT64_MIN, and negating it after the cast
      // would overflow, so it is handled apart.
      out = Value::i64(mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag));
      return true;
    }
    // Falls through to a float for magnitudes beyond the 64-bit range.
  }
  // strtod would also take words such as inf and nan as well as hexadecimal floats, so other
  // characters are refused first. This also stops a negative hex literal too large for a signed
  // integer.
  if (body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  // strtod needs a terminated string, which a view does not guarantee. The sign is still included,
  // as text is copied and not body.
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so 1.2.3 ends early and is rejected.
  if (end != s.c_str() + s.size() || s.find_first_of("0123456789") == std::string::npos) return false;
  if (std::isinf(d)) return false;  // out of range, as Go's parser refuses it
  out = Value::f64(d);
  return true;
}

namespace {

// Only ParseFailure is turned into a status; other exceptions pass through. On failure the partly
// built trees are released, and the message survives because it is a string of its own.
Result<std::unique_ptr<Template::Trees>> parse_trees_here(std::string_view text, const FunctionTable& functions) {
  auto trees = std::make_unique<Template::Trees>(text);
  try {
    Parser p(*trees, functions);
    p.run();
    return trees;
  } catch (ParseFailure& f) {
    return Status::InvalidArgument(std::move(f.message));
  }
}

}  // namespace

Result<std::unique_ptr<Template::Trees>> parse_trees(std::string_view text, const FunctionTable& functions) {
  // As in execution: a caller already short of stack gets a fresh one.
  std::optional<Result<std::unique_ptr<Template::Trees>>> result;
  auto body = [&] { result.emplace(parse_trees_here(text, functions)); };
  if (!detail::call_with_stack(body)) {
    return Status::InvalidArgument("template: :1:max nesting depth exceeded");
  }
  return std::move(*result);
}

}  // namespace brivel::gotmpl
