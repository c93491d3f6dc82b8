// Template execution and the built-in functions.

#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "cmd/molvar/formats/internal/template_tree.h"
#include "cmd/molvar/formats/print.h"
#include "cmd/molvar/formats/template.h"

namespace cmd::molvar::formats {

// Keeps the parsed tree behind a type that the header only declares, so users of Template need no
// tree definitions. Template holds it through a shared pointer to const: copies of a Template
// share one tree, and a run reads it without changing it.
struct Template::Impl {
  std::unique_ptr<internal::Tree> tree;
};

namespace {

using namespace internal;  // NOLINT
using Kind = Value::Kind;
using base::Error;
using base::Result;

// A value during execution: missing ("no value": a map key that is not
// there, nil data), borrowed from the data or the template, or owned (a
// function's result).
class Ref {
 public:
  Ref() = default;
  // Keeps only the address, so `v` has to outlive this Ref and the parts borrowed from it. That
  // holds for the caller's data during Execute and for literals kept in the tree; a temporary has
  // to go through Own.
  static Ref Borrow(const Value& v) {
    Ref r;
    r.state_ = kBorrowed;
    r.borrowed_ = &v;
    return r;
  }
  static Ref Own(Value v) {
    Ref r;
    r.state_ = kOwned;
    r.own_ = std::move(v);
    return r;
  }
  // A part of this value: borrowed while this one is, else a copy.
  Ref Sub(const Value& part) const { return state_ == kOwned ? Own(part) : Borrow(part); }

  bool valid() const { return state_ != kMissing; }
  // Needs valid(): on a missing Ref this would dereference a null pointer. For an owned value the
  // reference points into the Ref itself, so it ends with the Ref and shows other content once the
  // Ref is assigned.
  const Value& operator*() const { return state_ == kOwned ? own_ : *borrowed_; }
  const Value* operator->() const { return &**this; }
  // The value for a parameter that takes anything: missing becomes nil.
  Value Get() const { return valid() ? **this : Value(); }

 private:
  enum State { kMissing, kBorrowed, kOwned };
  State state_ = kMissing;
  const Value* borrowed_ = nullptr;
  Value own_;
};

// How a node ended. Walk hands kBreak and kContinue up through lists, if and with until WalkRange
// takes them; kNormal lets the next node run.
enum class Flow { kNormal, kBreak, kContinue };

// A few references without an allocation.
class RefList {
 public:
  // The first six go into the array and later ones into the vector: the seventh has index 6 and
  // lands in more_[0]. A push can move the vector's elements, so addresses taken from operator[]
  // hold only once the last push is done, which is the order Printf keeps.
  void push_back(Ref r) {
    if (n_ < kInline) {
      inline_[n_] = std::move(r);
    } else {
      more_.push_back(std::move(r));
    }
    ++n_;
  }
  const Ref& operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kInline = 6;
  std::array<Ref, kInline> inline_;
  std::vector<Ref> more_;
  size_t n_ = 0;
};

// True for a typed nil pointer as well as for an untyped nil; code that must tell them apart also
// looks at record_type().
bool IsNilValue(const Value& v) { return v.is_null(); }

// Truth as if, with, and, or and not see it: false, zero, empty, nil and
// missing values are false.
bool Truth(const Ref& r) {
  if (!r.valid()) return false;
  const Value& v = *r;
  switch (v.kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt() != 0;
    case Kind::kUint:
      return v.AsUint() != 0;
    case Kind::kFloat:
      return v.AsFloat() != 0;
    case Kind::kString:
    case Kind::kRawJSON:
      return !v.AsString().empty();
    case Kind::kList:
      // The pointer is null for a nil list, which counts as false just like a list that is present
      // but empty.
      return v.AsList() != nullptr && !v.AsList()->empty();
    case Kind::kMap:
      return v.AsMap() != nullptr && !v.AsMap()->empty();
    case Kind::kDuration:
      return v.AsDuration() != 0;
    // Records and times are true whatever they contain, so a record with nothing but empty fields
    // still enters an if.
    case Kind::kRecord:
    case Kind::kTime:
      return true;
  }
  return false;
}

// The comparison classes of eq, lt and the others.
enum class BasicKind { kInvalid, kBool, kInt, kUint, kFloat, kString, kTime };

// Durations join the integers, so a duration of 90 equals the integer 90. Nil, lists, maps,
// records and raw JSON fall to kInvalid together with missing values, so a caller that treats them
// differently has to look at the kind again, as Eq does.
BasicKind BasicKindOf(const Ref& r) {
  if (!r.valid()) return BasicKind::kInvalid;
  switch (r->kind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
    case Kind::kDuration:
      return BasicKind::kInt;
    case Kind::kUint:
      return BasicKind::kUint;
    case Kind::kFloat:
      return BasicKind::kFloat;
    case Kind::kString:
      return BasicKind::kString;
    case Kind::kTime:
      return BasicKind::kTime;
    default:
      return BasicKind::kInvalid;
  }
}

int64_t IntOf(const Value& v) { return v.kind() == Kind::kDuration ? v.AsDuration() : v.AsInt(); }

constexpr std::string_view kBadComparisonType = "invalid type for comparison";
constexpr std::string_view kBadComparison = "incompatible types for comparison";

// True when `a` equals at least one of `others`: eq 3 1 3 fails on 1 and succeeds on 3. It returns
// at the first match, so operands behind the match are not checked for their type: eq 3 3 "x" is
// true, while eq 3 "x" 3 is an error.
Result<bool> Eq(const Ref& a, std::span<const Ref> others) {
  if (a.valid()) {
    Kind k = a->kind();
    // With these kinds refused up front, the class kInvalid can only mean further down that `a` is
    // nil or missing.
    if (k == Kind::kList || k == Kind::kMap || k == Kind::kRecord || k == Kind::kRawJSON) {
      return Error::New(std::string(kBadComparisonType));
    }
  }
  if (others.empty()) return Error::New("missing argument for comparison");
  BasicKind k1 = BasicKindOf(a);
  for (const Ref& b : others) {
    BasicKind k2 = BasicKindOf(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        // The sign is checked before the cast: -1 as uint64_t is 18446744073709551615 and would
        // equal that unsigned value.
        truth = IntOf(*a) >= 0 && static_cast<uint64_t>(IntOf(*a)) == b->AsUint();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = IntOf(*b) >= 0 && a->AsUint() == static_cast<uint64_t>(IntOf(*b));
      } else {
        // A nil or missing operand differs from a value of another class without being an error,
        // so truth stays false. Two present values of different classes, such as 1 and "1", cannot
        // be compared.
        bool a_zero = !a.valid() || IsNilValue(*a);
        bool b_zero = !b.valid() || IsNilValue(*b);
        if (!a_zero && !b_zero) return Error::New(std::string(kBadComparison));
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = a->AsBool() == b->AsBool();
          break;
        case BasicKind::kInt:
          truth = IntOf(*a) == IntOf(*b);
          break;
        case BasicKind::kUint:
          truth = a->AsUint() == b->AsUint();
          break;
        case BasicKind::kFloat:
          truth = a->AsFloat() == b->AsFloat();
          break;
        case BasicKind::kString:
          truth = a->AsString() == b->AsString();
          break;
        case BasicKind::kTime:
          // Equal times must also carry the same offset, so one moment expressed at +0000 and at
          // -0530 compares unequal.
          truth = a->AsTime() == b->AsTime() && a->AsTime().offset() == b->AsTime().offset();
          break;
        case BasicKind::kInvalid: {
          // `a` is nil or missing here. A right side that is neither must be a list, map, record
          // or raw JSON and is refused; otherwise both sides are nil or missing, which makes them
          // equal.
          bool a_nil = !a.valid() || IsNilValue(*a);
          bool b_nil = !b.valid() || IsNilValue(*b);
          if (!a_nil || !b_nil) {
            if (b.valid() && !b_nil) {
              Kind k = b->kind();
              if (k == Kind::kList || k == Kind::kMap || k == Kind::kRecord ||
                  k == Kind::kRawJSON) {
                return Error::Format("non-comparable type {}: {}", ValueString(*b), b->TypeName());
              }
            }
          }
          truth = a_nil == b_nil;
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

// Orders integers, durations, unsigned numbers, floats and strings. Two booleans share a class but
// have no order, so they end in the default of the last switch. The builtin ge is the negation of
// this result, and le and gt combine it with Eq.
Result<bool> Lt(const Ref& a, const Ref& b) {
  BasicKind k1 = BasicKindOf(a);
  BasicKind k2 = BasicKindOf(b);
  if (k1 == BasicKind::kInvalid || k2 == BasicKind::kInvalid || k1 == BasicKind::kTime ||
      k2 == BasicKind::kTime) {
    return Error::New(std::string(kBadComparisonType));
  }
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative integer is below each unsigned value, which the first test settles before the
      // cast could wrap. For -1 and 3 it gives true; for 5 and 3 the cast is reached and 5 < 3
      // gives false.
      return IntOf(*a) < 0 || static_cast<uint64_t>(IntOf(*a)) < b->AsUint();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      // The mirror case: no unsigned value lies below a negative number, so 3 < -1 is false before
      // the cast is reached.
      return IntOf(*b) >= 0 && a->AsUint() < static_cast<uint64_t>(IntOf(*b));
    }
    return Error::New(std::string(kBadComparison));
  }
  switch (k1) {
    case BasicKind::kFloat:
      return a->AsFloat() < b->AsFloat();
    case BasicKind::kInt:
      return IntOf(*a) < IntOf(*b);
    case BasicKind::kString:
      return a->AsString() < b->AsString();
    case BasicKind::kUint:
      return a->AsUint() < b->AsUint();
    default:
      return Error::New(std::string(kBadComparisonType));
  }
}

// Works byte by byte, which leaves UTF-8 sequences whole, since their bytes are 0x80 or above and
// take the default. A NUL byte becomes the three bytes of U+FFFD.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xef\xbf\xbd";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes below 0x80 are whole characters and are handled singly. Anything else is decoded as a
    // rune, and `i` then moves on by the number of bytes the decoder reports.
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (base::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    i += n;
  }
  return out;
}

// Escapes byte by byte, so a character of several bytes gives one group for each: C3 A9 becomes
// %C3%A9. A blank turns into + and a literal + into %2B, which keeps the two apart.
std::string URLQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The text of the escaping functions' operands.
std::string EscaperText(std::span<const Value> args) {
  // A lone text passes as it is. Otherwise Sprint joins the plain forms: 1 and 2 give "1 2". A
  // missing operand has already been turned into nil and gives "<nil>", whose angle brackets html
  // then escapes.
  if (args.size() == 1 && args[0].kind() == Kind::kString) return args[0].AsString();
  return Sprint(args);
}

std::string_view ParamTypeName(ParamType t) {
  switch (t) {
    case ParamType::kString:
      return "string";
    case ParamType::kInt:
      return "int";
    case ParamType::kStringList:
      return "[]string";
    case ParamType::kAny:
      break;
  }
  return "interface {}";
}

// One run of a template. Walk goes down the tree and appends to out_, the Eval methods turn
// pipelines, commands and arguments into Refs, vars_ is the stack of variables, and node_ is the
// place an error will name. A failure leaves through TRY without unwinding vars_, so a State is
// meant for a single Run.
class State {
 public:
  State(const Tree& tree, std::string& out) : tree_(tree), out_(out) {}

  Result<> Run(const Value& data) {
    // An untyped nil becomes a missing value. A typed nil pointer is kept, so that field access on
    // it can name its type in the error.
    Ref dot = data.is_null() && data.record_type() == nullptr ? Ref() : Ref::Borrow(data);
    // $ borrows the data instead of going through Push, which would copy it; the caller's data
    // outlives the run.
    vars_.push_back({"$", dot});
    TRY(Walk(dot, *tree_.root));
    return base::Ok();
  }

 private:
  struct Variable {
    std::string name;
    Ref value;
  };

  // The place comes from the node last passed to At. Before the first such call the message
  // carries only the template's name.
  Error Errorf(std::string msg) const {
    if (node_ == nullptr) return Error::New(fmt::format("template: {}: {}", tree_.name, msg));
    return Error::New(fmt::format("template: {}: executing {} at <{}>: {}",
                                  ErrorLocation(tree_, *node_), base::Quote(tree_.name),
                                  ErrorContext(*node_), msg));
  }
  // Nothing restores the earlier node after a nested evaluation, so a method that wants its own
  // place in an error has to call At again once it has evaluated other nodes.
  void At(const Node& n) { node_ = &n; }

  // Mark and Pop delimit a scope: what was pushed after the mark goes away, newest first. An
  // assignment to an older variable survives the Pop, since SetVar changes the entry where it
  // stands.
  size_t Mark() const { return vars_.size(); }
  void Pop(size_t mark) {
    while (vars_.size() > mark) vars_.pop_back();
  }
  void Push(std::string name, Ref value) {
    vars_.push_back({std::move(name), Keep(std::move(value))});
  }
  // Variables keep their own copies: a borrowed value may end before them.
  static Ref Keep(Ref r) { return r.valid() ? Ref::Own(*r) : r; }
  Result<> SetVar(const std::string& name, Ref value) {
    // Searched from the newest entry, so an inner variable hides an outer one of the same name and
    // takes the assignment.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = Keep(std::move(value));
        return base::Ok();
      }
    }
    return Errorf("undefined variable: " + name);
  }
  Result<Ref> VarValue(const std::string& name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      // The caller gets a Ref of its own, so a later Pop or assignment does not pull the value
      // away from it.
      if (vars_[i].name == name) return Ref(vars_[i].value);
    }
    return Errorf("undefined variable: " + name);
  }

  // Runs one node and tells how it ended. `dot` is handed down as an argument and not stored, so
  // the outer dot applies again as soon as a with or range body returns.
  Result<Flow> Walk(const Ref& dot, const Node& node) {
    switch (node.type) {
      case NodeType::kAction: {
        const auto& a = static_cast<const ActionNode&>(node);
        // An action that declares variables prints nothing and needs the value, so it takes the
        // general path even when it ends in printf.
        if (a.pipe->decl.empty() && IsPrintf(*a.pipe->cmds.back())) {
          TRY(PrintfPipeline(dot, *a.pipe));
          return Flow::kNormal;
        }
        Ref v = TRY(EvalPipeline(dot, *a.pipe));
        if (a.pipe->decl.empty()) Print(v);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode&>(node).nodes) {
          Flow f = TRY(Walk(dot, *n));
          // The rest of the list is skipped after a break or continue, and the enclosing range
          // decides what follows.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::kText:
        out_ += static_cast<const TextNode&>(node).text;
        return Flow::kNormal;
      case NodeType::kComment:
        return Flow::kNormal;
      default:
        return Errorf("unknown node: " + node.String());
    }
  }

  // A function from the caller's map that replaces printf has `function` set, so it is not
  // mistaken for the builtin.
  static bool IsPrintf(const CommandNode& cmd) {
    const Node& head = *cmd.args[0];
    return head.type == NodeType::kIdentifier &&
           static_cast<const IdentifierNode&>(head).function == nullptr &&
           static_cast<const IdentifierNode&>(head).builtin == Builtin::kPrintf;
  }

  // An action whose last command is printf prints straight into the output,
  // which is what a table's columns mostly are.
  Result<> PrintfPipeline(const Ref& dot, const PipeNode& pipe) {
    At(pipe);
    Ref value;
    bool have_final = false;
    // The commands before printf are handled as in EvalPipeline: each result is the last argument
    // of the next command, and an untyped nil becomes missing. The two loops have to stay in step,
    // or the same pipeline would act differently as an action and inside parentheses.
    for (size_t i = 0; i + 1 < pipe.cmds.size(); ++i) {
      value = TRY(EvalCommand(dot, *pipe.cmds[i], have_final ? &value : nullptr));
      have_final = true;
      if (value.valid() && value->is_null() && value->record_type() == nullptr) value = Ref();
    }
    const CommandNode& cmd = *pipe.cmds.back();
    // The cast relies on IsPrintf having accepted this command.
    const auto& id = static_cast<const IdentifierNode&>(*cmd.args[0]);
    At(id);
    return Printf(out_, dot, id, std::span(cmd.args).subspan(1), have_final ? &value : nullptr);
  }

  // Serves the direct action and the builtin call alike. The format is the first written argument,
  // or the piped value when nothing is written. For {{.ID | printf "%.12s"}} `args` holds the
  // format and `final` the ID, so refs gets one entry. With more operands the piped value goes
  // last.
  Result<> Printf(std::string& out, const Ref& dot, const IdentifierNode& id,
                  std::span<const NodePtr> args, const Ref* final) {
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    if (num_in < 1) {
      return Errorf(fmt::format("wrong number of args for {}: want at least 1 got {}", id.ident,
                                args.size()));
    }
    // `format` points either into the tree or into this holder, so the holder has to live until
    // AppendPrintf returns.
    Value format_holder;
    const std::string* format;
    RefList refs;
    if (!args.empty()) {
      if (args[0]->type == NodeType::kString) {
        format = &static_cast<const StringNode&>(*args[0]).text;
      } else {
        format_holder = TRY(EvalArg(dot, ParamType::kString, *args[0]));
        format = &format_holder.AsString();
      }
      for (size_t i = 1; i < args.size(); ++i) refs.push_back(TRY(EvalArgAny(dot, *args[i])));
      if (final != nullptr) refs.push_back(*final);
    } else {
      format_holder = TRY(ValidateType(*final, ParamType::kString));
      format = &format_holder.AsString();
    }
    static const Value kNil;
    // Pointers for up to eight operands need no allocation; more go into the vector. They are
    // filled in after refs is complete, because a push could move the references they point to.
    std::array<const Value*, 8> inline_ptrs;
    std::vector<const Value*> more;
    std::span<const Value*> ptrs;
    if (refs.size() <= inline_ptrs.size()) {
      ptrs = std::span(inline_ptrs.data(), refs.size());
    } else {
      more.resize(refs.size());
      ptrs = std::span(more);
    }
    // A missing operand is printed as nil, so %v gives "<nil>" here and not the "<no value>" of a
    // plain action.
    for (size_t i = 0; i < refs.size(); ++i) ptrs[i] = refs[i].valid() ? &*refs[i] : &kNil;
    AppendPrintf(out, *format, ptrs);
    return base::Ok();
  }

  void Print(const Ref& v) {
    // Missing covers an absent map key and also an untyped nil, which EvalPipeline has turned into
    // missing by now. A typed nil pointer is valid and prints as "<nil>".
    if (!v.valid()) {
      out_ += "<no value>";
      return;
    }
    AppendValue(out_, *v);
  }

  // The mark is taken before the pipeline runs, so a variable declared in the condition is visible
  // in both branches and gone afterwards. Only the first branch of a with gets the value as dot;
  // the else part keeps the outer one.
  Result<Flow> WalkIfOrWith(const Ref& dot, const BranchNode& n) {
    size_t mark = Mark();
    Ref val = TRY(EvalPipeline(dot, *n.pipe));
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      f = TRY(Walk(n.type == NodeType::kWith ? val : dot, *n.list));
    } else if (n.else_list) {
      f = TRY(Walk(dot, *n.else_list));
    }
    Pop(mark);
    return f;
  }

  // Two marks are in use: `outer` lies below the variables the pipeline declares and `mark` above
  // them. Each pass drops back to `mark`, which removes what the body declared but keeps the loop
  // variables, and the end drops back to `outer`. In {{range $i, $v := .L}} $i sits at mark - 2
  // and $v at mark - 1.
  Result<Flow> WalkRange(const Ref& dot, const BranchNode& r) {
    At(r);
    size_t outer = Mark();
    Ref val = TRY(EvalPipeline(dot, *r.pipe));
    size_t mark = Mark();
    const auto& decl = r.pipe->decl;
    auto one = [&](Ref index, Ref elem) -> Result<bool> {
      // The declared variables were pushed by the pipeline; the last one
      // takes the element, the one before it the index.
      if (!decl.empty()) {
        // With = the pipeline pushed nothing, so mark - 1 would hit an unrelated variable. The
        // names are looked up instead, and the last element stays in the variable after the range.
        if (r.pipe->is_assign) {
          TRY(SetVar(decl[0]->ident[0], decl.size() > 1 ? index : elem));
        } else {
          vars_[mark - 1].value = Keep(elem);
        }
      }
      if (decl.size() > 1) {
        if (r.pipe->is_assign) {
          TRY(SetVar(decl[1]->ident[0], elem));
        } else {
          vars_[mark - 2].value = Keep(index);
        }
      }
      Flow f = TRY(Walk(elem, *r.list));
      Pop(mark);
      // A continue ends only this pass and so counts as true, like a normal end; false stops the
      // loop that made the call. Neither goes beyond this range.
      return f != Flow::kBreak;
    };
    bool iterated = false;
    // A missing value, which includes an untyped nil, leads to the else part like an empty list. A
    // typed nil pointer is valid and ends in the error below.
    if (val.valid()) {
      const Value& v = *val;
      if (v.kind() == Kind::kList) {
        const Value::List* items = v.AsList();
        if (items != nullptr && !items->empty()) {
          iterated = true;
          for (size_t i = 0; i < items->size(); ++i) {
            if (!TRY(one(Ref::Own(Value(static_cast<int64_t>(i))), val.Sub((*items)[i])))) break;
          }
        }
      } else if (v.kind() == Kind::kMap) {
        const Value::Map* entries = v.AsMap();
        if (entries != nullptr && !entries->empty()) {
          iterated = true;
          // The key takes the place of the index, so {{range $k, $e := .M}} sees keys and entries.
          for (const auto& [k, e] : *entries) {
            if (!TRY(one(Ref::Own(Value(k)), val.Sub(e)))) break;
          }
        }
      } else {
        return Errorf("range can't iterate over " + ValueString(v));
      }
    }
    // A break or continue in the else part belongs to an enclosing range.
    Flow f = Flow::kNormal;
    if (!iterated && r.else_list) f = TRY(Walk(dot, *r.else_list));
    Pop(outer);
    return f;
  }

  // Evaluates the commands from left to right, each getting the result of the one before as its
  // last argument, and binds the final result to the declared variables. In {{.A | len}} the
  // second command receives .A through `final`. The new variables stay on the stack until a caller
  // pops to an earlier mark.
  Result<Ref> EvalPipeline(const Ref& dot, const PipeNode& pipe) {
    At(pipe);
    Ref value;
    bool have_final = false;
    for (const auto& cmd : pipe.cmds) {
      // `value` is both the input and the target: the command has finished reading it when the new
      // result is assigned.
      value = TRY(EvalCommand(dot, *cmd, have_final ? &value : nullptr));
      have_final = true;
      // A nil interface is no value once a command produced it.
      if (value.valid() && value->is_null() && value->record_type() == nullptr) value = Ref();
    }
    // For a range this first binds the whole value, and WalkRange then overwrites it for each
    // element. An else part therefore still sees the whole value.
    for (const auto& v : pipe.decl) {
      if (pipe.is_assign) {
        TRY(SetVar(v->ident[0], value));
      } else {
        Push(v->ident[0], value);
      }
    }
    return value;
  }

  // Refuses arguments, written or piped, on something that cannot be called: {{"a" 1}} has two
  // entries in args and ends in this error.
  Result<> NotAFunction(const CommandNode& cmd, const Ref* final) {
    if (cmd.args.size() > 1 || final != nullptr) {
      return Errorf("can't give argument to non-function " + cmd.args[0]->String());
    }
    return base::Ok();
  }

  // Picks the evaluation by the command's first word. Fields, chains, variables and functions
  // receive the arguments and decide themselves whether these fit. The remaining kinds take none,
  // which NotAFunction checks before their value is produced.
  Result<Ref> EvalCommand(const Ref& dot, const CommandNode& cmd, const Ref* final) {
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::kField: {
        At(first);
        const auto& f = static_cast<const FieldNode&>(first);
        return EvalFieldChain(dot, dot, f.ident, &cmd, final);
      }
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(first), &cmd, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, final);
      case NodeType::kPipe:
        TRY(NotAFunction(cmd, final));
        return EvalPipeline(dot, static_cast<const PipeNode&>(first));
      case NodeType::kVariable:
        return EvalVariable(dot, static_cast<const VariableNode&>(first), &cmd, final);
      default:
        break;
    }
    At(first);
    TRY(NotAFunction(cmd, final));
    switch (first.type) {
      case NodeType::kBool:
        // The Value made here is a temporary, so it has to be owned. The number and string cases
        // can borrow, because their values live in the tree.
        return Ref::Own(Value(static_cast<const BoolNode&>(first).value));
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(first));
      case NodeType::kString:
        return Ref::Borrow(static_cast<const StringNode&>(first).value);
      default:
        return Errorf("can't evaluate command " + base::Quote(first.String()));
    }
  }

  Result<Ref> IdealConstant(const NumberNode& n) {
    At(n);
    // The check runs only when the number is evaluated, so an unusable constant in a branch that
    // is not taken raises no error here.
    if (!n.ideal_ok) return Errorf(n.text + " overflows int");
    return Ref::Borrow(n.ideal);
  }

  // Handles fields on a parenthesised expression, as in (index .L 0).Name: first the inner node is
  // evaluated, then the fields are followed on its result. Arguments of the command apply to the
  // last field and not to the inner node.
  Result<Ref> EvalChain(const Ref& dot, const ChainNode& chain, const CommandNode* cmd,
                        const Ref* final) {
    At(chain);
    if (chain.node->type == NodeType::kNil)
      return Errorf("indirection through explicit nil in " + chain.String());
    Ref pipe = TRY(EvalArgAny(dot, *chain.node));
    return EvalFieldChain(dot, pipe, chain.field, cmd, final);
  }

  // ident[0] names the variable and the rest are fields: $x.A.B looks up the variable and then
  // follows A and B on its value.
  Result<Ref> EvalVariable(const Ref& dot, const VariableNode& v, const CommandNode* cmd,
                           const Ref* final) {
    At(v);
    Ref value = TRY(VarValue(v.ident[0]));
    if (v.ident.size() == 1) {
      // `cmd` is null when the variable is itself an argument, and then there are no further
      // arguments to refuse.
      if (cmd != nullptr) TRY(NotAFunction(*cmd, final));
      return value;
    }
    return EvalFieldChain(dot, value, std::span(v.ident).subspan(1), cmd, final);
  }

  Result<Ref> EvalFieldChain(const Ref& dot, Ref receiver, std::span<const std::string> ident,
                             const CommandNode* cmd, const Ref* final) {
    (void)dot;
    // Only the last field sees the command's arguments. With the names A, B and C the loop
    // resolves A and B, and the return handles C. `ident` must not be empty, as back() needs an
    // element.
    for (size_t i = 0; i + 1 < ident.size(); ++i) {
      receiver = TRY(EvalField(ident[i], nullptr, nullptr, receiver));
    }
    return EvalField(ident.back(), cmd, final, receiver);
  }

  Result<Ref> EvalField(const std::string& name, const CommandNode* cmd, const Ref* final,
                        const Ref& receiver) {
    // A missing receiver gives a missing result, so .a.b on a map without the key a prints "<no
    // value>" and does not fail.
    if (!receiver.valid()) return Ref();
    const Value& r = *receiver;
    bool has_args = (cmd != nullptr && cmd->args.size() > 1) || final != nullptr;
    switch (r.kind()) {
      case Kind::kRecord: {
        // Find gives the field's position, which also indexes fields(), or a negative number when
        // the type has no such field.
        int i = r.record_type()->Find(name);
        if (i >= 0) {
          if (has_args) return Errorf(name + " has arguments but cannot be invoked as function");
          return receiver.Sub(r.fields()[static_cast<size_t>(i)]);
        }
        break;
      }
      case Kind::kMap: {
        if (has_args) return Errorf(name + " is not a method but has arguments");
        const Value::Map* m = r.AsMap();
        // A nil map behaves like one without the key: the result is missing, whereas an unknown
        // record field is an error.
        if (m == nullptr) return Ref();
        auto it = m->find(name);
        if (it == m->end()) return Ref();
        return receiver.Sub(it->second);
      }
      case Kind::kNull: {
        // A typed nil pointer still knows its fields. A known name gives the nil pointer error,
        // and an unknown one breaks out to the same error as on a real record.
        const RecordType* t = r.record_type();
        if (t == nullptr) return Errorf("nil pointer evaluating interface {}." + name);
        if (t->Find(name) < 0) break;
        return Errorf("nil pointer evaluating " + r.TypeName() + "." + name);
      }
      default:
        break;
    }
    return Errorf("can't evaluate field " + name + " in type " + r.TypeName());
  }

  // An argument for a parameter that takes anything; missing stays missing.
  Result<Ref> EvalArgAny(const Ref& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        // An explicit nil is a valid Ref that holds nil, which is not the same as a missing one,
        // though Eq treats the two alike.
        return Ref::Own(Value());
      case NodeType::kField:
        return EvalFieldChain(dot, dot, static_cast<const FieldNode&>(n).ident, nullptr, nullptr);
      case NodeType::kVariable:
        return EvalVariable(dot, static_cast<const VariableNode&>(n), nullptr, nullptr);
      case NodeType::kPipe:
        return EvalPipeline(dot, static_cast<const PipeNode&>(n));
      case NodeType::kIdentifier:
        // A bare function name used as an argument is called without arguments of its own; a call
        // with arguments needs parentheses and arrives as a kPipe node.
        return EvalFunctionArgs(dot, static_cast<const IdentifierNode&>(n), n, {}, nullptr);
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(n), nullptr, nullptr);
      case NodeType::kBool:
        return Ref::Own(Value(static_cast<const BoolNode&>(n).value));
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode&>(n));
      case NodeType::kString:
        return Ref::Borrow(static_cast<const StringNode&>(n).value);
      default:
        return Errorf("can't handle " + n.String() + " for arg of type interface {}");
    }
  }

  // An argument checked against a parameter type.
  Result<Value> EvalArg(const Ref& dot, ParamType type, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::kDot:
      case NodeType::kField:
      case NodeType::kVariable:
      case NodeType::kPipe:
      case NodeType::kIdentifier:
      case NodeType::kChain: {
        // What these nodes yield is known only after evaluation, so the check works on the value.
        // The literals further down are judged by their node type.
        Ref v = TRY(EvalArgAny(dot, n));
        return ValidateType(v, type);
      }
      case NodeType::kNil:
        if (type == ParamType::kAny) return Value();
        return Errorf(fmt::format("cannot assign nil to {}", ParamTypeName(type)));
      default:
        break;
    }
    switch (type) {
      case ParamType::kString:
        if (n.type == NodeType::kString) return static_cast<const StringNode&>(n).value;
        return Errorf("expected string; found " + n.String());
      case ParamType::kInt:
        if (n.type == NodeType::kNumber && static_cast<const NumberNode&>(n).is_int) {
          return Value(static_cast<const NumberNode&>(n).int64);
        }
        return Errorf("expected integer; found " + n.String());
      case ParamType::kAny: {
        Ref v = TRY(EvalArgAny(dot, n));
        return v.Get();
      }
      // No literal is a list of texts, so a literal that gets here for such a parameter ends in
      // the error after the switch.
      case ParamType::kStringList:
        break;
    }
    return Errorf(
        fmt::format("can't handle {} for arg of type {}", n.String(), ParamTypeName(type)));
  }

  Result<Value> ValidateType(const Ref& v, ParamType type) {
    if (!v.valid()) {
      // Missing turns into an empty value where the parameter has one to offer: nil for kAny and a
      // nil list for kStringList. Text and integer parameters refuse it.
      if (type == ParamType::kAny || type == ParamType::kStringList)
        return type == ParamType::kAny ? Value() : Value::NilList();
      return Errorf(fmt::format("invalid value; expected {}", ParamTypeName(type)));
    }
    const Value& x = *v;
    bool ok = true;
    switch (type) {
      case ParamType::kAny:
        break;
      case ParamType::kString:
        ok = x.kind() == Kind::kString;
        break;
      case ParamType::kInt:
        // Unsigned numbers and durations are refused here and not converted.
        ok = x.kind() == Kind::kInt;
        break;
      case ParamType::kStringList:
        ok = x.kind() == Kind::kList;
        if (ok && x.AsList() != nullptr) {
          for (const Value& e : *x.AsList()) {
            if (e.kind() != Kind::kString) ok = false;
          }
        }
        break;
    }
    if (!ok) {
      return Errorf(fmt::format("wrong type for value; expected {}; got {}", ParamTypeName(type),
                                x.TypeName()));
    }
    return x;
  }

  Result<Ref> EvalFunction(const Ref& dot, const IdentifierNode& id, const CommandNode& cmd,
                           const Ref* final) {
    At(id);
    return EvalFunctionArgs(dot, id, cmd, std::span(cmd.args).subspan(1), final);
  }

  // Calls the function of `id` with the argument nodes `args` and the piped
  // value `final`; `node` is reported when the call fails.
  Result<Ref> EvalFunctionArgs(const Ref& dot, const IdentifierNode& id, const Node& node,
                               std::span<const NodePtr> args, const Ref* final) {
    At(id);
    const std::string& name = id.ident;
    // The piped value counts as one more argument, so {{.A | eq 1}} calls eq with two.
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    auto arity = [&](size_t fixed, bool variadic) -> Result<> {
      if (variadic) {
        if (num_in < fixed) {
          return Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name,
                                    fixed, args.size()));
        }
      } else if (num_in != fixed) {
        return Errorf(
            fmt::format("wrong number of args for {}: want {} got {}", name, fixed, num_in));
      }
      return base::Ok();
    };
    // Evaluating the arguments has moved node_, so the call's own node is set again before the
    // message is built.
    auto call_error = [&](const Error& e) {
      At(node);
      return Errorf(fmt::format("error calling {}: {}", name, e.Message()));
    };

    if (id.function != nullptr) {
      const Function& fn = *id.function;
      // `fixed` counts the parameters before the variadic one, and param() gives the last type for
      // positions past them. With params string and int and variadic set, `fixed` is 1, and the
      // second and later arguments are checked as integers. A variadic function needs at least one
      // entry in params, or the subtraction wraps.
      size_t fixed = fn.variadic ? fn.params.size() - 1 : fn.params.size();
      TRY(arity(fn.variadic ? fixed : fn.params.size(), fn.variadic));
      auto param = [&](size_t i) { return i < fixed ? fn.params[i] : fn.params.back(); };
      std::vector<Value> argv;
      argv.reserve(num_in);
      for (size_t i = 0; i < args.size(); ++i)
        argv.push_back(TRY(EvalArg(dot, param(i), *args[i])));
      // The piped value follows the written arguments, so its position, and with it its parameter
      // type, is args.size().
      if (final != nullptr) argv.push_back(TRY(ValidateType(*final, param(args.size()))));
      auto r = fn.call(argv);
      if (!r.ok()) return call_error(r.error());
      return Ref::Own(std::move(*r));
    }

    // Builtins take their arguments as they are, missing values included.
    auto eval_all = [&]() -> Result<std::vector<Ref>> {
      std::vector<Ref> v;
      v.reserve(num_in);
      for (const auto& a : args) v.push_back(TRY(EvalArgAny(dot, *a)));
      if (final != nullptr) v.push_back(*final);
      return v;
    };
    auto values = [](const std::vector<Ref>& refs) {
      std::vector<Value> v;
      v.reserve(refs.size());
      for (const Ref& r : refs) v.push_back(r.Get());
      return v;
    };

    switch (id.builtin) {
      case Builtin::kAnd:
      case Builtin::kOr: {
        TRY(arity(1, true));
        bool is_or = id.builtin == Builtin::kOr;
        Ref v;
        for (const auto& a : args) {
          v = TRY(EvalArgAny(dot, *a));
          // Stops at the deciding argument and returns that value itself: or gives the first true
          // one, and the first false one. Arguments behind it are not evaluated, so errors in them
          // do not surface.
          if (Truth(v) == is_or) return v;
        }
        // The piped value comes last and needs no test: once the written arguments have not
        // decided, it is the result whether true or false.
        if (final != nullptr) v = *final;
        return v;
      }
      case Builtin::kNot: {
        TRY(arity(1, false));
        auto a = TRY(eval_all());
        return Ref::Own(Value(!Truth(a[0])));
      }
      case Builtin::kLen: {
        TRY(arity(1, false));
        auto a = TRY(eval_all());
        auto r = Len(a[0]);
        if (!r.ok()) return call_error(r.error());
        return Ref::Own(Value(*r));
      }
      case Builtin::kIndex: {
        TRY(arity(1, true));
        auto a = TRY(eval_all());
        auto r = Index(a[0], std::span(a).subspan(1));
        if (!r.ok()) return call_error(r.error());
        return *r;
      }
      case Builtin::kSlice: {
        TRY(arity(1, true));
        auto a = TRY(eval_all());
        auto r = Slice(a[0], std::span(a).subspan(1));
        if (!r.ok()) return call_error(r.error());
        return Ref::Own(std::move(*r));
      }
      case Builtin::kPrint:
      case Builtin::kPrintln:
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery: {
        TRY(arity(0, true));
        auto v = values(TRY(eval_all()));
        switch (id.builtin) {
          case Builtin::kPrint:
            return Ref::Own(Value(Sprint(v)));
          case Builtin::kPrintln:
            return Ref::Own(Value(Sprintln(v)));
          case Builtin::kHtml:
            return Ref::Own(Value(HTMLEscape(EscaperText(v))));
          case Builtin::kJs:
            return Ref::Own(Value(JSEscape(EscaperText(v))));
          default:
            return Ref::Own(Value(URLQueryEscape(EscaperText(v))));
        }
      }
      case Builtin::kPrintf: {
        std::string out;
        TRY(Printf(out, dot, id, args, final));
        return Ref::Own(Value(std::move(out)));
      }
      case Builtin::kEq:
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        bool eq = id.builtin == Builtin::kEq;
        // eq gets past this check with a single operand, and Eq then reports the missing one. The
        // other comparisons need exactly two.
        TRY(arity(eq ? 1 : 2, eq));
        auto a = TRY(eval_all());
        Result<bool> r = false;
        switch (id.builtin) {
          case Builtin::kEq:
            r = Eq(a[0], std::span(a).subspan(1));
            break;
          case Builtin::kNe: {
            auto e = Eq(a[0], std::span(a).subspan(1));
            r = e.ok() ? Result<bool>(!*e) : e;
            break;
          }
          case Builtin::kLt:
            r = Lt(a[0], a[1]);
            break;
          case Builtin::kGe: {
            auto l = Lt(a[0], a[1]);
            r = l.ok() ? Result<bool>(!*l) : l;
            break;
          }
          default: {
            // <= is < or ==, and > is not <=.
            auto le = Lt(a[0], a[1]);
            // Eq runs only when Lt gave false: for 2 and 2 Lt is false and Eq true, so le is true
            // and gt false. An error from either step passes through.
            if (le.ok() && !*le) le = Eq(a[0], std::span(a).subspan(1));
            if (!le.ok()) {
              r = le;
            } else {
              r = id.builtin == Builtin::kLe ? *le : !*le;
            }
          }
        }
        if (!r.ok()) return call_error(r.error());
        return Ref::Own(Value(*r));
      }
      case Builtin::kNone:
        break;
    }
    return Errorf(base::Quote(name) + " is not a defined function");
  }

  static Result<int64_t> Len(const Ref& item) {
    if (!item.valid()) return Error::New("reflect: call of reflect.Value.Type on zero Value");
    const Value& v = *item;
    switch (v.kind()) {
      case Kind::kNull:
        return Error::New("len of nil pointer");
      case Kind::kString:
      case Kind::kRawJSON:
        // Counts bytes and not runes: a text made of C3 A9 has length 2.
        return static_cast<int64_t>(v.AsString().size());
      case Kind::kList:
        return v.AsList() ? static_cast<int64_t>(v.AsList()->size()) : 0;
      case Kind::kMap:
        return v.AsMap() ? static_cast<int64_t>(v.AsMap()->size()) : 0;
      default:
        return Error::Format("len of type {}", v.TypeName());
    }
  }

  // Turns an index operand into a position checked against `len`. Slicing may name the end itself,
  // indexing may not: with a length of 3, position 3 passes when `slice` is set and fails
  // otherwise.
  static Result<size_t> IndexArg(const Ref& index, size_t len, bool slice) {
    int64_t x = 0;
    if (!index.valid() || (index->is_null() && index->record_type() == nullptr)) {
      return Error::New("cannot index slice/array with nil");
    }
    switch (index->kind()) {
      case Kind::kInt:
      case Kind::kDuration:
        x = IntOf(*index);
        break;
      case Kind::kUint:
        // A value above the int64_t maximum becomes negative in the cast, which the next line
        // catches.
        x = static_cast<int64_t>(index->AsUint());
        if (x < 0) return Error::Format("index out of range: {}", x);
        break;
      default:
        return Error::Format("cannot index slice/array with type {}", index->TypeName());
    }
    if (x < 0 || static_cast<uint64_t>(x) > len || (!slice && static_cast<uint64_t>(x) == len)) {
      return Error::Format("index out of range: {}", x);
    }
    return static_cast<size_t>(x);
  }

  // Applies the indexes one after another, each to the result of the one before: index .M "a" 0
  // first finds the entry a and then its first element. Without indexes the item itself comes
  // back.
  static Result<Ref> Index(Ref item, std::span<const Ref> indexes) {
    if (!item.valid() || (item->is_null() && item->record_type() == nullptr)) {
      return Error::New("index of untyped nil");
    }
    for (const Ref& index : indexes) {
      // Checked on each pass, because an earlier index may have produced nil, for example from a
      // key that the map does not hold.
      if (!item.valid() || item->is_null()) return Error::New("index of nil pointer");
      const Value& v = *item;
      switch (v.kind()) {
        case Kind::kList: {
          const Value::List* l = v.AsList();
          // A nil list counts as length 0, so IndexArg refuses each position and the dereference
          // of `l` is not reached.
          size_t x = TRY(IndexArg(index, l ? l->size() : 0, false));
          // `v` and `l` may point into the old item, so they must not be used after this
          // assignment.
          item = item.Sub((*l)[x]);
          break;
        }
        case Kind::kString: {
          size_t x = TRY(IndexArg(index, v.AsString().size(), false));
          // The result is one byte as an unsigned number and not a text: index "abc" 1 gives 98.
          item = Ref::Own(Value(static_cast<uint8_t>(v.AsString()[x])));
          break;
        }
        case Kind::kMap: {
          if (!index.valid() || index->is_null())
            return Error::New("value is nil; should be of type string");
          if (index->kind() != Kind::kString) {
            return Error::Format("value has type {}; should be string", index->TypeName());
          }
          const Value::Map* m = v.AsMap();
          auto it = m ? m->find(index->AsString()) : Value::Map::const_iterator();
          if (m == nullptr || it == m->end()) {
            // An absent key gives nil, which EvalPipeline turns into missing, so {{index .M "x"}}
            // prints "<no value>". A further index on it is an error.
            item = Ref::Own(Value());
          } else {
            item = item.Sub(it->second);
          }
          break;
        }
        default:
          return Error::Format("can't index item of type {}", v.TypeName());
      }
    }
    return item;
  }

  static Result<Value> Slice(const Ref& item, std::span<const Ref> indexes) {
    if (!item.valid() || (item->is_null() && item->record_type() == nullptr)) {
      return Error::New("slice of untyped nil");
    }
    if (indexes.size() > 3) return Error::Format("too many slice indexes: {}", indexes.size());
    const Value& v = *item;
    size_t len = 0;
    if (v.kind() == Kind::kString) {
      if (indexes.size() == 3) return Error::New("cannot 3-index slice a string");
      len = v.AsString().size();
    } else if (v.kind() == Kind::kList) {
      len = v.AsList() ? v.AsList()->size() : 0;
    } else {
      return Error::Format("can't slice item of type {}", v.TypeName());
    }
    // Indexes that are left out keep these defaults: slice "abcdef" 2 works with 2 and 6 and gives
    // "cdef".
    size_t idx[3] = {0, len, len};
    for (size_t i = 0; i < indexes.size(); ++i) idx[i] = TRY(IndexArg(indexes[i], len, true));
    if (idx[0] > idx[1]) return Error::Format("invalid slice index: {} > {}", idx[0], idx[1]);
    // The third index is only checked and does not shape the result, which is a new list of the
    // elements from idx[0] up to idx[1].
    if (indexes.size() == 3 && idx[1] > idx[2]) {
      return Error::Format("invalid slice index: {} > {}", idx[1], idx[2]);
    }
    if (v.kind() == Kind::kString) return Value(v.AsString().substr(idx[0], idx[1] - idx[0]));
    if (v.AsList() == nullptr) return Value::NilList();
    // idx[0] <= idx[1] <= len holds by now, so both iterators stay within the list.
    Value::List out(v.AsList()->begin() + static_cast<ptrdiff_t>(idx[0]),
                    v.AsList()->begin() + static_cast<ptrdiff_t>(idx[1]));
    return Value::ListOf(std::move(out));
  }

  const Tree& tree_;
  std::string& out_;
  // The innermost variables are last. The first entry is $, which Run pushes before it walks the
  // tree.
  std::deque<Variable> vars_;
  // Set by At and null until then, which Errorf allows for.
  const Node* node_ = nullptr;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       const FuncMap* funcs) {
  auto impl = std::make_shared<Impl>();
  // A parse error returns from here, before a Template is built around the tree.
  impl->tree = TRY(internal::ParseTree(std::move(name), text, funcs));
  return Template(std::move(impl));
}

base::Result<> Template::Execute(std::string& out, const Value& data) const {
  // A new State for each call gives it a fresh variable stack, so variables do not carry over from
  // one Execute to the next.
  State s(*impl_->tree, out);
  return s.Run(data);
}

const std::string& Template::name() const { return impl_->tree->name; }

}  // namespace cmd::molvar::formats
