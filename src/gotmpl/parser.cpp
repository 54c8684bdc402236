#include "gotmpl/parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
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

bool is_empty_tree(const Node& n) {
  switch (n.type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode&>(n).nodes) {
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

class Parser {
 public:
  Parser(std::string_view text, const FunctionTable& functions) : lex_(text), funcs_(functions) {}

  std::unique_ptr<Template::Trees> run() {
    auto trees = std::make_unique<Template::Trees>();
    trees_ = trees.get();
    auto root = parse_main();
    add_tree("", std::move(root));
    return trees;
  }

 private:
  // ---- tokens ----
  Item next() {
    Item t;
    if (!buf_.empty()) {
      t = buf_.front();
      buf_.pop_front();
    } else {
      t = lex_.next();
    }
    line_ = t.line;
    if (t.type == ItemType::kError) fail(std::string(t.val));
    return t;
  }
  void backup(Item t) { buf_.push_front(t); }
  void backup2(Item t0, Item t1) {
    buf_.push_front(t1);
    buf_.push_front(t0);
  }
  void backup3(Item t0, Item t1, Item t2) {
    buf_.push_front(t2);
    buf_.push_front(t1);
    buf_.push_front(t0);
  }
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

  [[noreturn]] void fail(std::string msg) {
    throw ParseFailure{"template: :" + std::to_string(line_) + ":" + msg};
  }
  [[noreturn]] void unexpected(const std::string& what, std::string_view context) {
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
      if (++p.nesting_ > kMaxParseNesting) p.fail(message);
    }
    ~NestingScope() { --p.nesting_; }
    Parser& p;
  };

  template <typename F>
  auto with_stack(F&& f) -> decltype(f()) {
    if (!detail::stack_is_low()) return f();
    decltype(f()) result;
    std::exception_ptr error;
    auto body = [&] {
      try {
        result = f();
      } catch (...) {
        error = std::current_exception();
      }
    };
    if (!detail::run_on_new_stack(body)) fail("max nesting depth exceeded");
    if (error) std::rethrow_exception(error);
    return result;
  }

  // ---- trees ----
  void add_tree(const std::string& name, std::unique_ptr<ListNode> root) {
    auto it = trees_->trees.find(name);
    if (it != trees_->trees.end() && !is_empty_tree(*it->second)) {
      fail("template multiple definitions of template " + name);
    }
    trees_->trees[name] = std::move(root);
  }

  std::unique_ptr<ListNode> parse_main() {
    auto root = std::make_unique<ListNode>(0);
    while (true) {
      Item t = next();
      if (t.type == ItemType::kEOF) break;
      if (t.type == ItemType::kLeftDelim) {
        Item t2 = next_non_space();
        if (t2.type == ItemType::kDefine) {
          parse_definition();
          continue;
        }
        backup2(t, t2);
      } else {
        backup(t);
      }
      NodePtr node = text_or_action();
      if (node->type == NodeType::kEnd || node->type == NodeType::kElse) {
        fail("unexpected " + node->to_string());
      }
      root->nodes.push_back(std::move(node));
    }
    return root;
  }

  void parse_definition() {
    constexpr std::string_view context = "define clause";
    NestingScope scope(*this, "max nesting depth exceeded");
    Item token = next_non_space();
    std::string name = template_name(token, context);
    expect(ItemType::kRightDelim, "define end");
    std::vector<std::string> saved_vars = std::move(vars_);
    vars_.clear();
    auto [list, end] = item_list();
    if (end->type != NodeType::kEnd) unexpected(end->to_string(), context);
    add_tree(name, std::move(list));
    vars_ = std::move(saved_vars);
  }

  std::pair<std::unique_ptr<ListNode>, NodePtr> item_list() {
    return with_stack([&] {
      auto list = std::make_unique<ListNode>(peek_non_space().pos);
      while (peek_non_space().type != ItemType::kEOF) {
        NodePtr node = text_or_action();
        if (node->type == NodeType::kEnd || node->type == NodeType::kElse) {
          return std::pair<std::unique_ptr<ListNode>, NodePtr>(std::move(list), std::move(node));
        }
        list->nodes.push_back(std::move(node));
      }
      fail("unexpected EOF");
    });
  }

  NodePtr text_or_action() {
    Item t = next_non_space();
    if (t.type == ItemType::kText) return std::make_unique<TextNode>(t.pos, std::string(t.val));
    if (t.type == ItemType::kLeftDelim) return action();
    unexpected(item_to_string(t), "input");
  }

  NodePtr action() {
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
    auto pipe = pipeline("command");
    return std::make_unique<ActionNode>(t.pos, std::move(pipe));
  }

  NodePtr branch_control(NodeType type, std::string_view context) {
    NestingScope scope(*this, "max nesting depth exceeded");
    auto node = std::make_unique<BranchNode>(type, 0);
    std::size_t vars_len = vars_.size();
    node->pipe = pipeline(context);
    node->pos = node->pipe->pos;
    auto [list, next_node] = item_list();
    node->list = std::move(list);
    if (next_node->type == NodeType::kElse) {
      if (type == NodeType::kIf && peek_non_space().type == ItemType::kIf) {
        next();
        auto else_list = std::make_unique<ListNode>(next_node->pos);
        else_list->nodes.push_back(branch_control(NodeType::kIf, "if"));
        node->else_list = std::move(else_list);
      } else {
        auto [else_list, end] = item_list();
        if (end->type != NodeType::kEnd) fail("expected end; found " + end->to_string());
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(vars_len);
    return node;
  }

  NodePtr end_control() {
    Item t = expect(ItemType::kRightDelim, "end");
    return std::make_unique<DelimNode>(NodeType::kEnd, t.pos);
  }

  NodePtr else_control() {
    Item peeked = peek_non_space();
    if (peeked.type == ItemType::kIf) return std::make_unique<DelimNode>(NodeType::kElse, peeked.pos);
    Item t = expect(ItemType::kRightDelim, "else");
    return std::make_unique<DelimNode>(NodeType::kElse, t.pos);
  }

  NodePtr block_control() {
    constexpr std::string_view context = "block clause";
    NestingScope scope(*this, "max nesting depth exceeded");
    Item token = next_non_space();
    std::string name = template_name(token, context);
    auto pipe = pipeline(context);
    std::vector<std::string> saved_vars = std::move(vars_);
    vars_.clear();
    auto [root, end] = item_list();
    if (end->type != NodeType::kEnd) unexpected(end->to_string(), context);
    add_tree(name, std::move(root));
    vars_ = std::move(saved_vars);
    return std::make_unique<TemplateNode>(token.pos, std::move(name), std::move(pipe));
  }

  NodePtr template_control() {
    constexpr std::string_view context = "template clause";
    Item token = next_non_space();
    std::string name = template_name(token, context);
    Item after = next_non_space();
    std::unique_ptr<PipeNode> pipe;
    if (after.type != ItemType::kRightDelim) {
      backup(after);
      pipe = pipeline(context);
    }
    return std::make_unique<TemplateNode>(token.pos, std::move(name), std::move(pipe));
  }

  std::string template_name(const Item& token, std::string_view context) {
    if (token.type == ItemType::kString || token.type == ItemType::kRawString) {
      std::string name;
      if (!unquote_string(token.val, name)) fail("unable to parse string: " + std::string(token.val));
      return name;
    }
    unexpected(item_to_string(token), context);
  }

  // ---- pipelines ----
  std::unique_ptr<PipeNode> pipeline(std::string_view context) {
    return with_stack([&] { return pipeline_here(context); });
  }

  std::unique_ptr<PipeNode> pipeline_here(std::string_view context) {
    std::vector<std::string> decl;
    Item token = next_non_space();
    std::size_t pos = token.pos;
    if (token.type == ItemType::kVariable) {
      while (true) {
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
          vars_.emplace_back(token.val);
          decl.emplace_back(token.val);
          if (nxt.type == ItemType::kChar) {
            if (context == "range" && decl.size() < 2) {
              token = next_non_space();
              if (token.type != ItemType::kVariable) fail("range can only initialize variables");
              continue;
            }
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
    auto pipe = std::make_unique<PipeNode>(pos);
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

  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peek_non_space().pos);
    while (true) {
      peek_non_space();
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      Item t = next();
      switch (t.type) {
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

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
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
    std::vector<std::string> fields{std::string(nxt.val.substr(1))};
    while (peek().type == ItemType::kField) fields.emplace_back(next().val.substr(1));
    if (node->type == NodeType::kField) {
      auto& f = static_cast<FieldNode&>(*node);
      f.idents.insert(f.idents.end(), fields.begin(), fields.end());
      return node;
    }
    if (node->type == NodeType::kVariable) {
      auto& v = static_cast<VariableNode&>(*node);
      v.idents.insert(v.idents.end(), fields.begin(), fields.end());
      return node;
    }
    auto chain = std::make_unique<ChainNode>(nxt.pos, std::move(node));
    chain->fields = std::move(fields);
    return chain;
  }

  NodePtr term() {
    Item t = next_non_space();
    switch (t.type) {
      case ItemType::kIdentifier: {
        NativeFunction fn = funcs_.find(t.val);
        if (!fn) fail("function " + std::string(t.val) + " not defined");
        return std::make_unique<IdentifierNode>(t.pos, std::string(t.val), fn);
      }
      case ItemType::kDot: return std::make_unique<ConstantNode>(NodeType::kDot, t.pos, ".", Value());
      case ItemType::kNil: return std::make_unique<ConstantNode>(NodeType::kNil, t.pos, "nil", Value::nil());
      case ItemType::kVariable: {
        std::string name(t.val);
        if (name != "$" && std::find(vars_.begin(), vars_.end(), name) == vars_.end()) {
          fail("undefined variable " + name);
        }
        return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{name});
      }
      case ItemType::kField:
        return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{std::string(t.val.substr(1))});
      case ItemType::kBool:
        return std::make_unique<ConstantNode>(NodeType::kBool, t.pos, std::string(t.val),
                                              Value::boolean(t.val == "true"));
      case ItemType::kCharConstant: {
        char32_t r = 0;
        if (!unquote_char(t.val, r)) fail("malformed character constant: " + std::string(t.val));
        return std::make_unique<ConstantNode>(NodeType::kNumber, t.pos, std::string(t.val),
                                              Value::u64(static_cast<uint64_t>(r)));
      }
      case ItemType::kNumber: {
        Value v;
        if (!parse_number_literal(t.val, v)) fail("illegal number syntax: " + std::string(t.val));
        return std::make_unique<ConstantNode>(NodeType::kNumber, t.pos, std::string(t.val), std::move(v));
      }
      case ItemType::kLeftParen: {
        NestingScope scope(*this, "max expression depth exceeded");
        auto pipe = pipeline("parenthesized pipeline");
        Item close = next();
        if (close.type != ItemType::kRightParen) fail("unclosed right paren: unexpected " + item_to_string(close));
        return pipe;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        if (!unquote_string(t.val, s)) fail("unable to unqote string: " + std::string(t.val));
        return std::make_unique<ConstantNode>(NodeType::kString, t.pos, std::string(t.val), Value::text(std::move(s)));
      }
      default:
        backup(t);
        return nullptr;
    }
  }

  Lexer lex_;
  const FunctionTable& funcs_;
  std::deque<Item> buf_;
  int line_ = 1;
  std::size_t nesting_ = 0;
  std::vector<std::string> vars_;
  Template::Trees* trees_ = nullptr;
};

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
    if (d >= base) return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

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
      out = Value::i64(mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag));
      return true;
    }
    // Falls through to a float for magnitudes beyond the 64-bit range.
  }
  if (body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || s.find_first_of("0123456789") == std::string::npos) return false;
  if (std::isinf(d)) return false;  // out of range, as Go's parser refuses it
  out = Value::f64(d);
  return true;
}

Result<std::unique_ptr<Template::Trees>> parse_trees(std::string_view text, const FunctionTable& functions) {
  try {
    Parser p(text, functions);
    return p.run();
  } catch (ParseFailure& f) {
    return Status(StatusCode::kInvalidArgument, std::move(f.message));
  }
}

}  // namespace brivel::gotmpl
