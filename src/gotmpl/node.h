#pragma once
// The parse tree. Each node can render itself back to template syntax, which
// is how nodes appear in failure texts.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gotmpl/value.h"

namespace brivel::gotmpl {

enum class NodeType {
  kList, kText, kAction, kIf, kRange, kWith, kTemplate, kPipe, kCommand, kField, kVariable,
  kIdentifier, kDot, kNil, kBool, kNumber, kString, kChain, kEnd, kElse,
};

struct Node {
  Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void write(std::string& out) const = 0;
  std::string to_string() const {
    std::string s;
    write(s);
    return s;
  }
  NodeType type;
  std::size_t pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  explicit ListNode(std::size_t p) : Node(NodeType::kList, p) {}
  void write(std::string& out) const override {
    for (const auto& n : nodes) n->write(out);
  }
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(std::size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void write(std::string& out) const override { out += text; }
  std::string text;
};

struct CommandNode;

struct PipeNode final : Node {
  explicit PipeNode(std::size_t p) : Node(NodeType::kPipe, p) {}
  void write(std::string& out) const override;
  std::vector<std::string> decl;  // declared variable names, "$x"
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct CommandNode final : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::kCommand, p) {}
  void write(std::string& out) const override {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ' ';
      if (args[i]->type == NodeType::kPipe) {
        out += '(';
        args[i]->write(out);
        out += ')';
      } else {
        args[i]->write(out);
      }
    }
  }
  std::vector<NodePtr> args;
};

inline void PipeNode::write(std::string& out) const {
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

struct ActionNode final : Node {
  ActionNode(std::size_t p, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), pipe(std::move(pp)) {}
  void write(std::string& out) const override {
    out += "{{";
    pipe->write(out);
    out += "}}";
  }
  std::unique_ptr<PipeNode> pipe;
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
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode final : Node {
  TemplateNode(std::size_t p, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kTemplate, p), name(std::move(n)), pipe(std::move(pp)) {}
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
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

inline void write_path(std::string& out, const std::vector<std::string>& idents) {
  for (const auto& id : idents) {
    out += '.';
    out += id;
  }
}

struct FieldNode final : Node {
  FieldNode(std::size_t p, std::vector<std::string> ids) : Node(NodeType::kField, p), idents(std::move(ids)) {}
  void write(std::string& out) const override { write_path(out, idents); }
  std::vector<std::string> idents;
};

struct VariableNode final : Node {
  VariableNode(std::size_t p, std::vector<std::string> ids)
      : Node(NodeType::kVariable, p), idents(std::move(ids)) {}
  void write(std::string& out) const override {
    out += idents[0];
    write_path(out, std::vector<std::string>(idents.begin() + 1, idents.end()));
  }
  std::vector<std::string> idents;  // idents[0] is the variable, "$x"
};

struct IdentifierNode final : Node {
  IdentifierNode(std::size_t p, std::string n, NativeFunction f)
      : Node(NodeType::kIdentifier, p), name(std::move(n)), fn(f) {}
  void write(std::string& out) const override { out += name; }
  std::string name;
  NativeFunction fn;
};

struct ChainNode final : Node {
  ChainNode(std::size_t p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void write(std::string& out) const override {
    if (node->type == NodeType::kPipe) {
      out += '(';
      node->write(out);
      out += ')';
    } else {
      node->write(out);
    }
    write_path(out, fields);
  }
  NodePtr node;
  std::vector<std::string> fields;
};

// Constants and keywords that evaluate to a fixed value.
struct ConstantNode final : Node {
  ConstantNode(NodeType t, std::size_t p, std::string src, Value v)
      : Node(t, p), source(std::move(src)), value(std::move(v)) {}
  void write(std::string& out) const override { out += source; }
  std::string source;  // as written: ".", "nil", "true", "0x1F", "\"a\""
  Value value;
};

// {{end}} and {{else}}: only seen while parsing.
struct DelimNode final : Node {
  DelimNode(NodeType t, std::size_t p) : Node(t, p) {}
  void write(std::string& out) const override { out += type == NodeType::kEnd ? "{{end}}" : "{{else}}"; }
};

}  // namespace brivel::gotmpl
