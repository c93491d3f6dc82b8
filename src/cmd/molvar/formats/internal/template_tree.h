/*
 * Declares the node structs that hold a parsed template and the functions that parse one and
 * describe a node in an error. Ownership runs downward through unique_ptr: a Tree owns its root
 * list, lists own their nodes, branches own a pipeline and their bodies, and pipelines own
 * commands, which own their arguments. Printing follows the same path, since AppendString on a
 * parent calls it on its children and adds only the delimiters between them. The type tag is set
 * at construction and tells code holding a plain Node which struct it has.
 */
#pragma once

// The parse tree of a template, shared by the parser and the executor.
// Every node knows its byte offset in the template text (for the line and
// column of execution errors) and prints itself in the template syntax (for
// the "at <...>" part of those errors).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvar/formats/template.h"

namespace cmd::molvar::formats::internal {

enum class NodeType {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
  // Only while parsing.
  kElse,
  kEnd,
};

// The built-in functions, dispatched without a Function record.
enum class Builtin {
  kNone,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

// The virtual destructor is needed because nodes are held and deleted through NodePtr, a pointer
// to this base.
struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void AppendString(std::string& out) const = 0;
  // Starts from an empty string and lets the whole subtree append to it, so nested nodes build no
  // temporary strings of their own.
  std::string String() const {
    std::string s;
    AppendString(s);
    return s;
  }

  NodeType type;
  size_t pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  void AppendString(std::string& out) const override {
    for (const auto& n : nodes) n->AppendString(out);
  }
  // Printed with nothing in between, because text nodes carry their own white space.
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void AppendString(std::string& out) const override { out += text; }
  std::string text;
};

struct CommentNode : Node {
  CommentNode(size_t p, std::string t) : Node(NodeType::kComment, p), text(std::move(t)) {}
  void AppendString(std::string& out) const override {
    out += "{{";
    out += text;
    out += "}}";
  }
  std::string text;
};

// Names are joined by dots with none in front, so {"$x", "Name"} prints as "$x.Name". No '$' is
// added here, so the first name has to hold it.
struct VariableNode : Node {
  VariableNode(size_t p, std::vector<std::string> i)
      : Node(NodeType::kVariable, p), ident(std::move(i)) {}
  void AppendString(std::string& out) const override {
    for (size_t i = 0; i < ident.size(); ++i) {
      if (i > 0) out += '.';
      out += ident[i];
    }
  }
  std::vector<std::string> ident;
};

// Pipelines hold commands and commands can hold pipelines as arguments, so one of the two must be
// declared ahead. PipeNode::AppendString is defined further down because it needs the complete
// CommandNode.
struct CommandNode;

// With the variables $i and $v declared and two commands, this prints "$i, $v := f x | g";
// is_assign turns the ":=" into "=".
struct PipeNode : Node {
  explicit PipeNode(size_t p) : Node(NodeType::kPipe, p) {}
  void AppendString(std::string& out) const override;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  void AppendString(std::string& out) const override {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += ' ';
      // A nested pipeline needs its parentheses back: "len (f x)" would otherwise print as "len f
      // x", a call with two arguments.
      if (args[i]->type == NodeType::kPipe) {
        out += '(';
        args[i]->AppendString(out);
        out += ')';
      } else {
        args[i]->AppendString(out);
      }
    }
  }
  std::vector<NodePtr> args;
};

inline void PipeNode::AppendString(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->AppendString(out);
    }
    out += is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->AppendString(out);
  }
}

struct ActionNode : Node {
  ActionNode(size_t p, std::unique_ptr<PipeNode> pi)
      : Node(NodeType::kAction, p), pipe(std::move(pi)) {}
  void AppendString(std::string& out) const override {
    out += "{{";
    pipe->AppendString(out);
    out += "}}";
  }
  std::unique_ptr<PipeNode> pipe;
};

// The Function pointer is borrowed, not owned, so the record it points to must outlive the tree.
struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string i) : Node(NodeType::kIdentifier, p), ident(std::move(i)) {}
  void AppendString(std::string& out) const override { out += ident; }
  std::string ident;
  // One of the two is set.
  const Function* function = nullptr;
  Builtin builtin = Builtin::kNone;
};

struct DotNode : Node {
  explicit DotNode(size_t p) : Node(NodeType::kDot, p) {}
  void AppendString(std::string& out) const override { out += '.'; }
};

struct NilNode : Node {
  explicit NilNode(size_t p) : Node(NodeType::kNil, p) {}
  void AppendString(std::string& out) const override { out += "nil"; }
};

// Unlike in a variable, each name gets a leading dot: {"A", "B"} prints as ".A.B".
struct FieldNode : Node {
  FieldNode(size_t p, std::vector<std::string> i)
      : Node(NodeType::kField, p), ident(std::move(i)) {}
  void AppendString(std::string& out) const override {
    for (const auto& id : ident) {
      out += '.';
      out += id;
    }
  }
  std::vector<std::string> ident;
};

// Field names applied to the result of another node, as in "(f x).Name". The inner node must not
// be null, as printing dereferences it unchecked.
struct ChainNode : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void AppendString(std::string& out) const override {
    if (node->type == NodeType::kPipe) {
      out += '(';
      node->AppendString(out);
      out += ')';
    } else {
      node->AppendString(out);
    }
    for (const auto& f : field) {
      out += '.';
      out += f;
    }
  }
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  void AppendString(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

// Prints from the source text, so a literal keeps its spelling whatever values were derived from
// it. The three flags are independent, so one literal can be marked as several kinds at once.
struct NumberNode : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  void AppendString(std::string& out) const override { out += text; }
  bool is_int = false, is_uint = false, is_float = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::string text;
  // The value a number has where no parameter type guides it.
  Value ideal;
  bool ideal_ok = false;
};

struct StringNode : Node {
  // `value` is built from the member `text`, which works because members are initialised in
  // declaration order; `text` must stay declared before `value`.
  StringNode(size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)), value(text) {}
  void AppendString(std::string& out) const override { out += quoted; }
  std::string quoted;
  std::string text;
  Value value;
};

// if, range, with.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p) : Node(t, p) {}
  void AppendString(std::string& out) const override {
    out += "{{";
    // The tag comes from the caller, and a tag other than kIf or kRange prints as "with".
    out += type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
    out += ' ';
    pipe->AppendString(out);
    out += "}}";
    list->AppendString(out);
    // A null else_list means there is no else part; `pipe` and `list` are dereferenced unchecked
    // and must be set before printing.
    if (else_list) {
      out += "{{else}}";
      else_list->AppendString(out);
    }
    out += "{{end}}";
  }
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

// Carries nothing but its tag; kEnd is printed by the default case.
struct KeywordNode : Node {
  KeywordNode(NodeType t, size_t p) : Node(t, p) {}
  void AppendString(std::string& out) const override {
    switch (type) {
      case NodeType::kBreak:
        out += "{{break}}";
        break;
      case NodeType::kContinue:
        out += "{{continue}}";
        break;
      case NodeType::kElse:
        out += "{{else}}";
        break;
      default:
        out += "{{end}}";
        break;
    }
  }
};

// The parsed template.
struct Tree {
  std::string name;
  // Kept with the tree because the `pos` of a node is only meaningful against this exact text.
  std::string text;
  std::unique_ptr<ListNode> root;
};

base::Result<std::unique_ptr<Tree>> ParseTree(std::string name, std::string_view text,
                                              const FuncMap* funcs);

// "NAME:LINE:COL" of a node and its text, cut to 20 runes.
std::string ErrorLocation(const Tree& tree, const Node& node);
std::string ErrorContext(const Node& node);

}  // namespace cmd::molvar::formats::internal
