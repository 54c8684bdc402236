#pragma once
// The parse tree. Nodes live in the template's arena and point into the
// template's own copy of the source text, so parsing allocates little and
// a tree is released all at once. Each node can render itself back to
// template syntax, which is how nodes appear in failure texts.
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "gotmpl/stack.h"
#include "gotmpl/value.h"

namespace brivel::gotmpl {

enum class NodeType {
  kList, kText, kAction, kIf, kRange, kWith, kTemplate, kPipe, kCommand, kField, kVariable,
  kIdentifier, kDot, kNil, kBool, kNumber, kString, kChain, kEnd, kElse,
};

// Nodes are never destroyed one by one (the arena is released as a whole);
// only constants, which hold values, are destroyed explicitly.
struct Node {
  Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual void write(std::string& out) const = 0;
  std::string to_string() const {
    std::string s;
    write(s);
    return s;
  }
  NodeType type;
  std::size_t pos;

 protected:
  ~Node() = default;
};

using Names = std::pmr::vector<std::string_view>;

struct ListNode final : Node {
  ListNode(std::size_t p, std::pmr::memory_resource* mr) : Node(NodeType::kList, p), nodes(mr) {}
  void write(std::string& out) const override {
    for (const Node* n : nodes) n->write(out);
  }
  std::pmr::vector<Node*> nodes;
};

struct TextNode final : Node {
  TextNode(std::size_t p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  void write(std::string& out) const override { out += text; }
  std::string_view text;
};

// Writes a parenthesised pipeline. Parentheses nest as deep as the parser
// allows, and a node's text is wanted in failure texts from any depth of
// execution, so this recursion moves to a fresh stack when this one runs low.
inline void write_nested(const Node& n, std::string& out) {
  auto body = [&] { n.write(out); };
  if (!detail::call_with_stack(body)) out += "...";
}

struct CommandNode final : Node {
  CommandNode(std::size_t p, std::pmr::memory_resource* mr) : Node(NodeType::kCommand, p), args(mr) {}
  void write(std::string& out) const override {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ' ';
      if (args[i]->type == NodeType::kPipe) {
        out += '(';
        write_nested(*args[i], out);
        out += ')';
      } else {
        args[i]->write(out);
      }
    }
  }
  std::pmr::vector<Node*> args;
};

struct PipeNode final : Node {
  PipeNode(std::size_t p, std::pmr::memory_resource* mr) : Node(NodeType::kPipe, p), decl(mr), cmds(mr) {}
  void write(std::string& out) const override {
    for (std::size_t i = 0; i < decl.size(); ++i) {
      if (i) out += ", ";
      out += decl[i];
    }
    if (!decl.empty()) out += " := ";
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      if (i) out += " | ";
      cmds[i]->write(out);
    }
  }
  Names decl;  // declared variable names, "$x"
  std::pmr::vector<CommandNode*> cmds;
};

struct ActionNode final : Node {
  ActionNode(std::size_t p, PipeNode* pp) : Node(NodeType::kAction, p), pipe(pp) {}
  void write(std::string& out) const override {
    out += "{{";
    pipe->write(out);
    out += "}}";
  }
  PipeNode* pipe;
};

// if, range and with.
struct BranchNode final : Node {
  BranchNode(NodeType t, std::size_t p) : Node(t, p) {}
  void write(std::string& out) const override {
    out += type == NodeType::kIf ? "{{if " : (type == NodeType::kRange ? "{{range " : "{{with ");
    pipe->write(out);
    out += "}}";
    list->write(out);
    if (else_list) {
      out += "{{else}}";
      else_list->write(out);
    }
    out += "{{end}}";
  }
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* else_list = nullptr;  // may be null
};

struct TemplateNode final : Node {
  TemplateNode(std::size_t p, std::string_view n, PipeNode* pp) : Node(NodeType::kTemplate, p), name(n), pipe(pp) {}
  void write(std::string& out) const override {
    out += "{{template \"";
    out += name;
    out += '"';
    if (pipe) {
      out += ' ';
      pipe->write(out);
    }
    out += "}}";
  }
  std::string_view name;  // unquoted, stored in the template
  PipeNode* pipe;         // may be null
};

inline void write_path(std::string& out, const Names& idents, std::size_t from) {
  for (std::size_t i = from; i < idents.size(); ++i) {
    out += '.';
    out += idents[i];
  }
}

struct FieldNode final : Node {
  FieldNode(std::size_t p, std::pmr::memory_resource* mr) : Node(NodeType::kField, p), idents(mr) {}
  void write(std::string& out) const override { write_path(out, idents, 0); }
  Names idents;
};

struct VariableNode final : Node {
  VariableNode(std::size_t p, std::pmr::memory_resource* mr) : Node(NodeType::kVariable, p), idents(mr) {}
  void write(std::string& out) const override {
    out += idents[0];
    write_path(out, idents, 1);
  }
  Names idents;  // idents[0] is the variable, "$x"; the rest are fields
};

struct IdentifierNode final : Node {
  IdentifierNode(std::size_t p, std::string_view n, NativeFunction f)
      : Node(NodeType::kIdentifier, p), name(n), fn(f) {}
  void write(std::string& out) const override { out += name; }
  std::string_view name;
  NativeFunction fn;
};

struct ChainNode final : Node {
  ChainNode(std::size_t p, Node* n, std::pmr::memory_resource* mr) : Node(NodeType::kChain, p), node(n), fields(mr) {}
  void write(std::string& out) const override {
    if (node->type == NodeType::kPipe) {
      out += '(';
      node->write(out);
      out += ')';
    } else {
      node->write(out);
    }
    write_path(out, fields, 0);
  }
  Node* node;
  Names fields;
};

// Constants and keywords that evaluate to a fixed value (dot is evaluated
// at run time and holds no value here).
struct ConstantNode final : Node {
  ConstantNode(NodeType t, std::size_t p, std::string_view src, Value v)
      : Node(t, p), source(src), value(std::move(v)) {}
  ~ConstantNode() = default;
  void write(std::string& out) const override { out += source; }
  std::string_view source;  // as written: ".", "nil", "true", "0x1F", "\"a\""
  Value value;
};

// {{end}} and {{else}}: only seen while parsing.
struct DelimNode final : Node {
  DelimNode(NodeType t, std::size_t p) : Node(t, p) {}
  void write(std::string& out) const override { out += type == NodeType::kEnd ? "{{end}}" : "{{else}}"; }
};

}  // namespace brivel::gotmpl
