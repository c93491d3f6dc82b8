// The template lexer and parser. They follow the grammar and the messages
// of the system's template language closely, so that a template that fails
// there fails here with the same text.

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strconv.h"
#include "base/unicode.h"
#include "cmd/molvar/formats/internal/template_tree.h"

namespace cmd::molvar::formats::internal {
namespace {

// Lies above the largest code point, 0x10FFFF, so no decoded rune can be mistaken for the end of
// input.
constexpr char32_t kEOF = 0xFFFFFFFF;
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
// Deeper nesting of parentheses and blocks is refused rather than risking
// the stack.
constexpr int kMaxDepth = 200;

// The order matters: TokenString() treats whatever compares greater than kKeyword as a keyword and
// prints it in angle brackets. kDot and kNil sit in that part too, so a lone dot reads "<.>" in
// messages. A new token type that is not a keyword has to go before kKeyword.
enum class Item {
  kError,
  kBool,
  kChar,
  kCharConstant,
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  kKeyword,  // keywords follow
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// `pos` is a byte offset into the template text, and the parser turns it into line numbers. `val`
// is a copy of the source text, or the message itself when the type is kError.
struct Token {
  Item type;
  size_t pos;
  std::string val;
};

// How a token reads in messages: "EOF", "<if>" for keywords, the quoted
// text (cut after ten characters) otherwise.
std::string TokenString(const Token& t) {
  if (t.type == Item::kEOF) return "EOF";
  if (t.type == Item::kError) return t.val;
  if (t.type > Item::kKeyword) return "<" + t.val + ">";
  // The limit counts runes, not bytes, and the dots go outside the quotes: the twelve-letter word
  // abcdefghijkl prints as "abcdefghij"... with the last two letters dropped.
  if (base::RuneCount(t.val) > 10) {
    // Ten runes of the text, quoted, then "...".
    std::string_view s = t.val;
    size_t i = 0;
    for (int n = 0; n < 10 && i < s.size(); ++n) {
      // Stepping by whole runes keeps the cut from landing inside a multi-byte sequence.
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::DecodeRune(s.substr(i)).second;
    }
    return base::Quote(s.substr(0, i)) + "...";
  }
  return base::Quote(t.val);
}

bool IsSpaceByte(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool IsAlphaNumeric(char32_t r) { return r == '_' || base::IsLetter(r) || base::IsDigit(r); }

// The blank after the dash is required. It tells "{{- 3}}", which trims the text before it, from
// "{{-3}}", which holds the number minus three.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpaceByte(static_cast<unsigned char>(s[1]));
}
// Mirror image of the left marker: the blank comes first, so the marker is two bytes long and "}}"
// is expected right behind it.
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpaceByte(static_cast<unsigned char>(s[0])) && s[1] == '-';
}
// Returns how many blank bytes end `s`, not the trimmed text, so callers can move a position by
// that amount. A string of blanks gives its full length.
size_t RightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpaceByte(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.size() - n;
}
size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// "U+007D '}'".
std::string RuneDescription(char32_t r) {
  std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (base::IsPrint(r)) {
    s += " '";
    base::AppendRune(s, r);
    s += '\'';
  }
  return s;
}

// A state machine over a borrowed string: each state consumes some input, may emit tokens and
// names the state to run next. The bytes from start_ up to pos_ are the pending token; Emit() and
// Ignore() both close that window by moving start_ up to pos_. The viewed text has to outlive
// Run().
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Meant for one call per Lexer, since the tokens are moved out. The last token is EOF or an
  // error: LexText() emits EOF before stopping, and the other way to stop is Errorf(). The list is
  // therefore not empty, which Parser::At() depends on.
  std::vector<Token> Run() {
    State s = kText;
    while (s != kDone) s = Step(s);
    return std::move(items_);
  }

 private:
  enum State {
    kDone,
    kText,
    kLeftDelimState,
    kComment,
    kRightDelimState,
    kInsideAction,
    kSpaceState,
    kIdentifierState,
    kFieldState,
    kVariableState,
    kCharState,
    kNumberState,
    kQuote,
    kRawQuote,
  };

  char32_t Next() {
    if (pos_ >= in_.size()) {
      // A zero width turns the Backup() that may follow into a no-op, so peeking at the end of
      // input does not move pos_.
      width_ = 0;
      return kEOF;
    }
    unsigned char b = static_cast<unsigned char>(in_[pos_]);
    if (b < 0x80) {
      width_ = 1;
      ++pos_;
      return b;
    }
    auto [r, n] = base::DecodeRune(in_.substr(pos_));
    width_ = n;
    pos_ += n;
    return r;
  }
  // Undoes one Next() and no more, because width_ remembers just the latest rune. Peek() and a
  // failed Accept() overwrite width_ as well, so calling Backup() after them would step by the
  // width of the wrong rune.
  void Backup() { pos_ -= width_; }
  char32_t Peek() {
    char32_t r = Next();
    Backup();
    return r;
  }
  void Emit(Item t) {
    items_.push_back({t, start_, std::string(in_.substr(start_, pos_ - start_))});
    start_ = pos_;
  }
  void Ignore() { start_ = pos_; }
  // Queues the message as a token instead of failing at once. The parser works through the tokens
  // before it first, so a syntax error earlier in the template is reported ahead of this one.
  State Errorf(std::string msg) {
    items_.push_back({Item::kError, start_, std::move(msg)});
    return kDone;
  }
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    // The range test has to come before the cast to char; otherwise a larger rune could be
    // narrowed to a byte that happens to be in the set.
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos)
      return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }
  // The first value says whether a closing delimiter starts here, the second whether it carries a
  // trim marker. The marker is tested first because it begins with a blank, so in " -}}" the
  // delimiter itself is still two bytes ahead. Nothing is consumed.
  std::pair<bool, bool> AtRightDelim() const {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }
  // Whether the next rune may follow a word or field name.
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpaceByte(r)) return true;
    switch (r) {
      // End of input counts as a terminator so that the word before it is still emitted;
      // LexInsideAction() then reports the unclosed action.
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    // One "}" is not enough to end a word; the full delimiter has to be there. A quote does not
    // end one either, so print"x" is refused as a bad character.
    return in_.substr(pos_).starts_with(kRightDelim);
  }

  State Step(State s) {
    switch (s) {
      case kText:
        return LexText();
      case kLeftDelimState:
        return LexLeftDelim();
      case kComment:
        return LexComment();
      case kRightDelimState:
        return LexRightDelim();
      case kInsideAction:
        return LexInsideAction();
      case kSpaceState:
        return LexSpace();
      case kIdentifierState:
        return LexIdentifier();
      case kFieldState:
        return LexFieldOrVariable(Item::kField);
      case kVariableState:
        // A "$" with no name after it is a variable in its own right, the one Parse() puts first
        // in vars_.
        if (AtTerminator()) {
          Emit(Item::kVariable);
          return kInsideAction;
        }
        return LexFieldOrVariable(Item::kVariable);
      case kCharState:
        return LexChar();
      case kNumberState:
        return LexNumber();
      case kQuote:
        return LexQuote();
      case kRawQuote:
        return LexRawQuote();
      case kDone:
        break;
    }
    return kDone;
  }

  State LexText() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      pos_ = x;
      size_t trim = 0;
      if (HasLeftTrimMarker(in_.substr(pos_ + kLeftDelim.size()))) {
        // Measured over the pending text alone, so trimming cannot reach back past the previous
        // action.
        trim = RightTrimLength(in_.substr(start_, pos_ - start_));
      }
      // Steps back over the blanks, emits what is left, then steps forward again and drops them.
      // For "a  {{- b}}" the delimiter is at 3 and trim is 2, so pos_ goes to 1, "a" is emitted
      // and pos_ returns to 3. Text made up of blanks yields no token at all.
      pos_ -= trim;
      if (pos_ > start_) Emit(Item::kText);
      pos_ += trim;
      Ignore();
      return kLeftDelimState;
    }
    pos_ = in_.size();
    if (pos_ > start_) Emit(Item::kText);
    // Nothing is pending at this point, so the EOF token has empty text and the position of the
    // end of the input.
    Emit(Item::kEOF);
    return kDone;
  }

  State LexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trim = HasLeftTrimMarker(in_.substr(pos_));
    // The marker is the dash plus one blank. Further blanks stay in the input and come out as a
    // space token.
    size_t after = trim ? 2 : 0;
    if (in_.substr(pos_ + after).starts_with("/*")) {
      pos_ += after;
      Ignore();
      return kComment;
    }
    Emit(Item::kLeftDelim);
    pos_ += after;
    Ignore();
    // Parentheses are balanced within one action, so the count starts afresh here.
    paren_depth_ = 0;
    return kInsideAction;
  }

  State LexComment() {
    pos_ += 2;
    size_t x = in_.find("*/", pos_);
    if (x == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = x + 2;
    auto [delim, trim] = AtRightDelim();
    if (!delim) return Errorf("comment ends before closing delimiter");
    // Comments print nothing; the tree does not keep them.
    if (trim) pos_ += 2;
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeftTrimLength(in_.substr(pos_));
    Ignore();
    return kText;
  }

  State LexRightDelim() {
    bool trim = HasRightTrimMarker(in_.substr(pos_));
    if (trim) {
      pos_ += 2;
      // Drops the blank and the dash first, so the token's text and position are those of "}}"
      // alone.
      Ignore();
    }
    pos_ += kRightDelim.size();
    Emit(Item::kRightDelim);
    if (trim) {
      // Eats the blanks that open the following text before LexText() starts, so they do not reach
      // a text token.
      pos_ += LeftTrimLength(in_.substr(pos_));
      Ignore();
    }
    return kText;
  }

  State LexInsideAction() {
    // Has to run before a rune is read. Otherwise the blank of " -}}" would be taken for a space
    // and its dash for the start of a number.
    if (AtRightDelim().first) {
      if (paren_depth_ == 0) return kRightDelimState;
      return Errorf("unclosed left paren");
    }
    char32_t r = Next();
    if (r == kEOF) return Errorf("unclosed action");
    if (IsSpaceByte(r)) {
      Backup();
      return kSpaceState;
    }
    switch (r) {
      case '=':
        Emit(Item::kAssign);
        return kInsideAction;
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        Emit(Item::kDeclare);
        return kInsideAction;
      case '|':
        Emit(Item::kPipe);
        return kInsideAction;
      case '"':
        return kQuote;
      case '`':
        return kRawQuote;
      case '$':
        return kVariableState;
      case '\'':
        return kCharState;
      case '.':
        // Looks at the next byte without Next() so that width_ still belongs to the dot and the
        // Backup() below returns to it. ".5" goes to the number state, ".name" and a lone "." to
        // the field state.
        if (pos_ < in_.size()) {
          char c = in_[pos_];
          if (c < '0' || c > '9') return kFieldState;
        }
        Backup();
        return kNumberState;
      case '(':
        Emit(Item::kLeftParen);
        ++paren_depth_;
        return kInsideAction;
      case ')':
        Emit(Item::kRightParen);
        --paren_depth_;
        // The parenthesis has already been emitted, so the parser meets that token before it gets
        // to this error.
        if (paren_depth_ < 0) return Errorf("unexpected right paren " + RuneDescription(r));
        return kInsideAction;
    }
    // Signs belong to numbers here; there are no arithmetic operators. A dash on its own still
    // becomes a number token, which NewNumber() then refuses as illegal syntax.
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return kNumberState;
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      return kIdentifierState;
    }
    // Other printable ASCII passes through as a single character. The parser has a use for the
    // comma, in range declarations, and refuses the rest as unexpected.
    if (r < 0x80 && r >= 0x20 && r != 0x7F) {
      Emit(Item::kChar);
      return kInsideAction;
    }
    return Errorf("unrecognized character in action: " + RuneDescription(r));
  }

  // Spaces are kept as tokens because Command() needs them to separate arguments, and because "$x
  // .f" and "$x.f" mean different things.
  State LexSpace() {
    int spaces = 0;
    while (IsSpaceByte(Peek())) {
      Next();
      ++spaces;
    }
    // A blank before "-}}" belongs to the trim marker.
    std::string_view before = in_.substr(pos_ - 1);
    // Entered with at least one blank ahead, so pos_ - 1 is inside the token. With one blank,
    // giving it back leaves nothing to emit, and LexInsideAction() then finds the delimiter. With
    // three blanks before "-}}", two are emitted and the third is left for the marker.
    if (HasRightTrimMarker(before) && before.substr(2).starts_with(kRightDelim)) {
      --pos_;
      if (spaces == 1) return kInsideAction;
    }
    Emit(Item::kSpace);
    return kInsideAction;
  }

  State LexIdentifier() {
    for (;;) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      // Checked before the word is classified, so a keyword with a stray character attached fails
      // as well.
      if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
      // Keywords match as whole words: "if" is a keyword, while "iffy" stays an identifier to be
      // looked up as a function.
      Item t = Item::kIdentifier;
      if (word == "block")
        t = Item::kBlock;
      else if (word == "break")
        t = Item::kBreak;
      else if (word == "continue")
        t = Item::kContinue;
      else if (word == "define")
        t = Item::kDefine;
      else if (word == "else")
        t = Item::kElse;
      else if (word == "end")
        t = Item::kEnd;
      else if (word == "if")
        t = Item::kIf;
      else if (word == "range")
        t = Item::kRange;
      else if (word == "nil")
        t = Item::kNil;
      else if (word == "template")
        t = Item::kTemplate;
      else if (word == "with")
        t = Item::kWith;
      else if (word == "true" || word == "false")
        t = Item::kBool;
      Emit(t);
      return kInsideAction;
    }
  }

  State LexFieldOrVariable(Item typ) {
    // Nothing follows the dot, so it is the current value itself and not a field name.
    if (AtTerminator()) {
      Emit(typ == Item::kVariable ? Item::kVariable : Item::kDot);
      return kInsideAction;
    }
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
    // The token stops at the next dot, so ".a.b" comes out as the two fields ".a" and ".b" with no
    // space between them. Operand() joins them again.
    Emit(typ);
    return kInsideAction;
  }

  State LexChar() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t e = Next();
        // Whatever follows a backslash is skipped unread, so an escaped quote does not end the
        // constant. Whether the escape is valid, and whether there is exactly one character, is
        // decided later in NewNumber().
        if (e != kEOF && e != '\n') continue;
        return Errorf("unterminated character constant");
      }
      if (r == kEOF || r == '\n') return Errorf("unterminated character constant");
      if (r == '\'') break;
    }
    Emit(Item::kCharConstant);
    return kInsideAction;
  }

  // Finds where a number ends without checking that it makes sense; NewNumber() does that. The
  // prefix picks the digit set, and underscores are let through in each of them.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The length of the digit set tells which base is active: 11 means decimal, 23 hexadecimal.
    // "e" starts an exponent in decimal alone, since in hexadecimal it is a digit and "p" takes
    // its place. Changing a digit set means changing these sizes too.
    if (digits.size() == 10 + 1 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      // Takes in the offending character so that the message shows it: "3k" is quoted whole, not
      // as "3".
      Next();
      return false;
    }
    return true;
  }

  State LexNumber() {
    if (!ScanNumber()) {
      return Errorf("bad number syntax: " + base::Quote(in_.substr(start_, pos_ - start_)));
    }
    char32_t sign = Peek();
    // A sign straight after a number can start the imaginary part. start_ has not moved, so "1+2i"
    // becomes one token. "1+2" fails because the second part does not end in "i".
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i') {
        return Errorf("bad number syntax: " + base::Quote(in_.substr(start_, pos_ - start_)));
      }
      Emit(Item::kComplex);
    } else {
      Emit(Item::kNumber);
    }
    return kInsideAction;
  }

  State LexQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t e = Next();
        // Skips the escaped rune so that \" does not close the string. Unquote() checks the
        // escapes once the parser reaches the token.
        if (e != kEOF && e != '\n') continue;
        return Errorf("unterminated quoted string");
      }
      if (r == kEOF || r == '\n') return Errorf("unterminated quoted string");
      if (r == '"') break;
    }
    Emit(Item::kString);
    return kInsideAction;
  }

  State LexRawQuote() {
    for (;;) {
      char32_t r = Next();
      // Line breaks are allowed here and a backslash has no special meaning; the next backquote
      // ends the string.
      if (r == kEOF) return Errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    Emit(Item::kRawString);
    return kInsideAction;
  }

  std::string_view in_;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t width_ = 0;
  int paren_depth_ = 0;
  std::vector<Token> items_;
};

// Decodes one escape or rune of a quoted literal; `quote` is the delimiter.
bool UnquoteChar(std::string_view* s, char quote, std::string* out) {
  // On success the consumed bytes are removed from *s and the result is appended to *out. After a
  // bad escape, *s may already have moved past the backslash and its letter, and NewNumber() uses
  // that to choose its message.
  if (s->empty()) return false;
  unsigned char c = static_cast<unsigned char>((*s)[0]);
  // A bare delimiter is refused: inside a string it would be a second closing quote, and as the
  // first thing in a character constant it means the constant is empty.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto [r, n] = base::DecodeRune(*s);
    base::AppendRune(*out, r);
    s->remove_prefix(n);
    return true;
  }
  if (c != '\\') {
    *out += static_cast<char>(c);
    s->remove_prefix(1);
    return true;
  }
  if (s->size() <= 1) return false;
  char e = (*s)[1];
  s->remove_prefix(2);
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  switch (e) {
    case 'a':
      *out += '\a';
      return true;
    case 'b':
      *out += '\b';
      return true;
    case 'f':
      *out += '\f';
      return true;
    case 'n':
      *out += '\n';
      return true;
    case 'r':
      *out += '\r';
      return true;
    case 't':
      *out += '\t';
      return true;
    case 'v':
      *out += '\v';
      return true;
    case '\\':
      *out += '\\';
      return true;
    case '\'':
    case '"':
      // A quote may be escaped only inside a literal that it delimits, so \' is an error in "..."
      // and \" is an error in '...'.
      if (e != quote) return false;
      *out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed: two after x, four after u, eight after U. Eight hexadecimal
      // digits are 32 bits, so v cannot overflow before the range check.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s->size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = hex((*s)[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      s->remove_prefix(n);
      if (e == 'x') {
        *out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values beyond Unicode are not characters, so they cannot be encoded.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      base::AppendRune(*out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // The first octal digit is already in `e`; exactly two more must follow. \101 runs through
      // 1, 8 and 65, the letter A.
      if (s->size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t i = 0; i < 2; ++i) {
        char d = (*s)[i];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      // Three octal digits reach 511, but the result has to fit a byte: \377 is 255 and passes,
      // \400 is 256 and fails.
      if (v > 255) return false;
      s->remove_prefix(2);
      *out += static_cast<char>(v);
      return true;
    }
  }
  return false;
}

// The text of a quoted ("...") or raw (`...`) string literal.
base::Result<std::string> Unquote(std::string_view lit) {
  if (lit.size() < 2) return base::Error::New("invalid syntax");
  char q = lit.front();
  if (lit.back() != q) return base::Error::New("invalid syntax");
  std::string_view body = lit.substr(1, lit.size() - 2);
  std::string out;
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return base::Error::New("invalid syntax");
    for (char c : body) {
      // Carriage returns are dropped from raw strings, so a template saved with CRLF line ends
      // gives the same value as one saved with LF.
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q != '"') return base::Error::New("invalid syntax");
  while (!body.empty()) {
    if (body[0] == '\n') return base::Error::New("invalid syntax");
    if (!UnquoteChar(&body, q, &out)) return base::Error::New("invalid syntax");
  }
  return out;
}

// Takes off the sign, the underscores and any "0x" before calling std::from_chars, which accepts
// neither a leading plus nor a hexadecimal prefix. *out is written only on success.
bool ParseFloatLiteral(std::string_view s, double* out) {
  std::string t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  for (char c : s) {
    if (c != '_') t += c;
  }
  if (t.find('_') != std::string::npos) return false;
  auto fmt = std::chars_format::general;
  std::string_view body = t;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    fmt = std::chars_format::hex;
    // A hexadecimal float needs a binary exponent: 0x1p4 is 16, while 0x1.8 is refused.
    if (body.find_first_of("pP") == std::string_view::npos) return false;
  }
  if (body.empty()) return false;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  // The whole text must be used up, and a value out of range for a double, such as 1e999, counts
  // as a failure.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  *out = neg ? -v : v;
  return true;
}

// Recursive descent over the finished token list, filling the tree passed in. Parsing stops at the
// first error, which is why depth_, range_depth_ and vars_ are restored only on the paths that
// succeed. tokens_ is not changed after Parse() fills it, so references to tokens stay valid
// throughout.
class Parser {
 public:
  Parser(Tree& tree, const FuncMap* funcs) : tree_(tree), funcs_(funcs) {}

  base::Result<> Parse() {
    tokens_ = Lexer(tree_.text).Run();
    vars_ = {"$"};
    tree_.root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != Item::kEOF) {
      NodePtr n = TRY(TextOrAction());
      // The end and else nodes are signals for the enclosing block and are not stored in the tree.
      // One that arrives here has no open block to close.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return Errorf("unexpected " + n->String());
      }
      tree_.root->nodes.push_back(std::move(n));
    }
    return base::Ok();
  }

 private:
  // The lexer's last token (EOF or an error) repeats for ever.
  const Token& At(size_t i) const { return tokens_[std::min(i, tokens_.size() - 1)]; }
  const Token& Next() {
    // Remembers the token last read, which is where Errorf() takes its line from. Backup() leaves
    // it alone, so an error raised after backing up still points at the token that was looked at.
    last_ = std::min(i_, tokens_.size() - 1);
    return At(i_++);
  }
  void Backup() {
    if (i_ > 0) --i_;
  }
  const Token& Peek() const { return At(i_); }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.type != Item::kSpace) return t;
    }
  }
  // The spaces it skips stay skipped, since Backup() returns over one token only. Use Peek() where
  // a space still matters, as Operand() does.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }

  // Lines count from 1. The text is scanned from its start on each call.
  int LineOf(size_t pos) const {
    int line = 1;
    for (size_t k = 0; k < pos && k < tree_.text.size(); ++k) {
      if (tree_.text[k] == '\n') ++line;
    }
    return line;
  }

  base::Error Errorf(std::string msg) const {
    return base::Error::New(
        fmt::format("template: {}:{}: {}", tree_.name, LineOf(tokens_[last_].pos), msg));
  }

  base::Error Unexpected(const Token& t, std::string_view context) const {
    if (t.type == Item::kError) {
      std::string extra;
      int line = LineOf(t.pos);
      // The start of the action is mentioned only when the error is on another line; zero means
      // that no action is open.
      if (action_line_ != 0 && action_line_ != line) {
        extra = fmt::format(" in action started at {}:{}", tree_.name, action_line_);
        if (t.val.ends_with(" action")) extra.erase(0, std::string_view(" in action").size());
      }
      return Errorf(t.val + extra);
    }
    return Errorf(fmt::format("unexpected {} in {}", TokenString(t), context));
  }

  base::Result<NodePtr> TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Item::kText:
        return NodePtr(std::make_unique<TextNode>(t.pos, t.val));
      case Item::kLeftDelim: {
        // Set before Action() so that lexer errors met inside it can name the opening line, and
        // cleared afterwards so that later text is not blamed on it.
        action_line_ = LineOf(t.pos);
        auto r = Action();
        action_line_ = 0;
        return r;
      }
      default:
        return Unexpected(t, "input");
    }
  }

  base::Result<NodePtr> Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Item::kBreak:
        return LoopControl(t, NodeType::kBreak, "{{break}}");
      case Item::kContinue:
        return LoopControl(t, NodeType::kContinue, "{{continue}}");
      case Item::kElse:
        return ElseControl();
      case Item::kEnd: {
        const Token& e = TRY(Expect(Item::kRightDelim, "end"));
        return NodePtr(std::make_unique<KeywordNode>(NodeType::kEnd, e.pos));
      }
      case Item::kIf:
        return BranchControl(NodeType::kIf, "if");
      case Item::kRange:
        return BranchControl(NodeType::kRange, "range");
      case Item::kWith:
        return BranchControl(NodeType::kWith, "with");
      default:
        break;
    }
    // The token read was not a control keyword, so it goes back to start the pipeline. The
    // keywords define, block and template have no case above and end in Pipeline() as, for
    // example, "unexpected <define> in command".
    Backup();
    size_t pos = Peek().pos;
    auto pipe = TRY(Pipeline("command", Item::kRightDelim));
    return NodePtr(std::make_unique<ActionNode>(pos, std::move(pipe)));
  }

  // The pointer refers to an element of tokens_. Expect() wraps it as a reference for callers.
  base::Result<const Token*> ExpectPtr(Item want, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != want) return Unexpected(t, context);
    return &t;
  }
  base::Result<std::reference_wrapper<const Token>> Expect(Item want, std::string_view context) {
    const Token* t = TRY(ExpectPtr(want, context));
    return std::cref(*t);
  }

  base::Result<NodePtr> LoopControl(const Token& kw, NodeType type, std::string_view name) {
    size_t pos = kw.pos;
    const Token& t = NextNonSpace();
    if (t.type != Item::kRightDelim) return Unexpected(t, name);
    // The delimiter is checked first, so extra words after the keyword are reported ahead of a
    // missing range. The depth counts all enclosing ranges, so a break inside an if inside a range
    // is accepted.
    if (range_depth_ == 0) return Errorf(std::string(name) + " outside {{range}}");
    return NodePtr(std::make_unique<KeywordNode>(type, pos));
  }

  base::Result<NodePtr> ElseControl() {
    const Token& peek = PeekNonSpace();
    if (peek.type == Item::kIf) {
      // "{{else if ...": the "if" stays for the enclosing if to read.
      return NodePtr(std::make_unique<KeywordNode>(NodeType::kElse, peek.pos));
    }
    const Token& t = TRY(Expect(Item::kRightDelim, "else"));
    return NodePtr(std::make_unique<KeywordNode>(NodeType::kElse, t.pos));
  }

  // Reads until an end or else and hands that node back next to the list, leaving the caller to
  // decide whether it fits. Running out of input means that the block was not closed.
  base::Result<std::pair<std::unique_ptr<ListNode>, NodePtr>> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != Item::kEOF) {
      NodePtr n = TRY(TextOrAction());
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return std::make_pair(std::move(list), std::move(n));
      }
      list->nodes.push_back(std::move(n));
    }
    return Errorf("unexpected EOF");
  }

  base::Result<NodePtr> BranchControl(NodeType type, std::string_view context) {
    // Blocks and pipelines share one depth count. The 199th nested block brings it to 199 and its
    // own pipeline to 200, which still passes; the 200th block fails on its pipeline.
    if (++depth_ > kMaxDepth) return Errorf("max expression depth exceeded");
    // Taken before the pipeline is read, so variables declared there, as in "{{with $x := .a}}",
    // go out of scope at the end of the block together with those of its body.
    size_t vars_mark = vars_.size();
    auto node = std::make_unique<BranchNode>(type, 0);
    node->pipe = TRY(Pipeline(context, Item::kRightDelim));
    node->pos = node->pipe->pos;
    // Raised for the body alone. The pipeline comes before it and the else list after it, so a
    // break in the else list needs a range further out.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = TRY(ItemList());
    if (type == NodeType::kRange) --range_depth_;
    node->list = std::move(list);
    if (next->type == NodeType::kElse) {
      // After "{{else if" the next token is the "if" that ElseControl() left unread; after
      // "{{else}}" it is not. For range and with this test fails, so ItemList() meets that "if"
      // and reports it as unexpected in input.
      if (type == NodeType::kIf && Peek().type == Item::kIf) {
        // "{{else if b}}" reads as "{{else}}{{if b}}...{{end}}" with the one
        // {{end}} shared.
        Next();
        node->else_list = std::make_unique<ListNode>(next->pos);
        // The inner call consumes the shared end, so no other end is looked for here. Each "else
        // if" nests one level deeper and counts toward the depth limit.
        node->else_list->nodes.push_back(TRY(BranchControl(NodeType::kIf, "if")));
      } else {
        auto [else_list, end] = TRY(ItemList());
        if (end->type != NodeType::kEnd) return Errorf("expected end; found " + end->String());
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(vars_mark);
    --depth_;
    return NodePtr(std::move(node));
  }

  // Reads optional variable declarations, then commands up to the `end` token, which it consumes.
  // Called for actions, block headers and parentheses; `context` names the place in messages and
  // also allows the second variable of a range.
  base::Result<std::unique_ptr<PipeNode>> Pipeline(std::string_view context, Item end) {
    if (++depth_ > kMaxDepth) return Errorf("max expression depth exceeded");
    auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
    for (;;) {
      const Token& v = PeekNonSpace();
      if (v.type != Item::kVariable) break;
      // PeekNonSpace() has already moved past any blanks, so this is the index of the variable
      // itself.
      size_t v_index = i_;
      Next();
      const Token& nxt = PeekNonSpace();
      if (nxt.type == Item::kAssign || nxt.type == Item::kDeclare) {
        pipe->is_assign = nxt.type == Item::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, SplitDots(v.val)));
        vars_.push_back(v.val);
        break;
      }
      if (nxt.type == Item::kChar && nxt.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, SplitDots(v.val)));
        vars_.push_back(v.val);
        // For "range $i, $e := .m" the first pass stores $i at the comma and goes round again, and
        // the second stores $e and stops at ":=". A second comma finds two declarations and is
        // refused, as is a first comma outside range.
        if (context == "range" && pipe->decl.size() < 2) {
          Item t = PeekNonSpace().type;
          if (t == Item::kVariable || t == Item::kRightDelim || t == Item::kRightParen) continue;
          return Errorf("range can only initialize variables");
        }
        return Errorf(fmt::format("too many declarations in {}", context));
      }
      // Not a declaration: the variable starts the first command.
      i_ = v_index;
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        TRY(CheckPipeline(*pipe, context));
        --depth_;
        return pipe;
      }
      switch (t.type) {
        case Item::kBool:
        case Item::kCharConstant:
        case Item::kComplex:
        case Item::kDot:
        case Item::kField:
        case Item::kIdentifier:
        case Item::kNumber:
        case Item::kNil:
        case Item::kRawString:
        case Item::kString:
        case Item::kVariable:
        case Item::kLeftParen:
          // The token was read just to check that it can start a command; Command() has to see it
          // again.
          Backup();
          pipe->cmds.push_back(TRY(Command()));
          break;
        default:
          return Unexpected(t, context);
      }
    }
  }

  base::Result<> CheckPipeline(const PipeNode& pipe, std::string_view) const {
    if (pipe.cmds.empty()) return Errorf("missing command");
    // Starts at the second command, since the first may be a plain value. Later ones receive the
    // previous result and so must be something that can be called: "1 | 2" fails at stage 2.
    // args[0] exists because Command() refuses empty commands.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          return Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
    return base::Ok();
  }

  // Gathers operands separated by spaces. A closing token is put back for Pipeline() to match
  // against its `end`, while a pipe is consumed. Two operands without a space between them, such
  // as "(f)(g)", end in an "unexpected" error.
  base::Result<std::unique_ptr<CommandNode>> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr operand = TRY(Operand());
      // No operand is normal after a trailing space: in "{{f }}" the second round finds the
      // delimiter, adds nothing and then ends the command.
      if (operand) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      if (t.type == Item::kSpace) continue;
      if (t.type == Item::kRightDelim || t.type == Item::kRightParen) {
        Backup();
      } else if (t.type != Item::kPipe) {
        return Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) return Errorf("empty command");
    return cmd;
  }

  // Splits at each dot and keeps empty parts: "a.b" gives "a" and "b", and an empty string gives
  // one empty element, so callers may read element 0.
  static std::vector<std::string> SplitDots(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      out.emplace_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  }

  base::Result<NodePtr> Operand() {
    NodePtr node = TRY(Term());
    // No term here; the null goes on to Command(), which judges the next token itself.
    if (!node) return node;
    // Uses Peek() and not PeekNonSpace(): a field belongs to this term only when it touches it. In
    // "$x .f" the space makes .f a separate argument.
    if (Peek().type == Item::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      while (Peek().type == Item::kField) chain->field.push_back(Next().val.substr(1));
      // Fields after a field or variable are merged into one node, so "$x.a.b" holds the names $x,
      // a and b. Literals have no fields and are refused. Anything else, such as a parenthesized
      // pipeline, is wrapped in a chain node.
      switch (node->type) {
        case NodeType::kField: {
          auto* f = static_cast<FieldNode*>(node.get());
          std::vector<std::string> ident = std::move(f->ident);
          for (auto& x : chain->field) ident.push_back(std::move(x));
          return NodePtr(std::make_unique<FieldNode>(chain->pos, std::move(ident)));
        }
        case NodeType::kVariable: {
          auto* v = static_cast<VariableNode*>(node.get());
          std::vector<std::string> ident = std::move(v->ident);
          for (auto& x : chain->field) ident.push_back(std::move(x));
          return NodePtr(std::make_unique<VariableNode>(chain->pos, std::move(ident)));
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          return Errorf("unexpected . after term " + base::Quote(node->String()));
        default:
          chain->node = std::move(node);
          return NodePtr(std::move(chain));
      }
    }
    return node;
  }

  base::Result<NodePtr> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Item::kIdentifier: {
        auto id = std::make_unique<IdentifierNode>(t.pos, t.val);
        if (!Resolve(*id))
          return Errorf(fmt::format("function {} not defined", base::Quote(t.val)));
        return NodePtr(std::move(id));
      }
      case Item::kDot:
        return NodePtr(std::make_unique<DotNode>(t.pos));
      case Item::kNil:
        return NodePtr(std::make_unique<NilNode>(t.pos));
      case Item::kVariable: {
        auto v = std::make_unique<VariableNode>(t.pos, SplitDots(t.val));
        // Checks the name alone. "$" is found because Parse() puts it into the list before
        // anything is read.
        for (const auto& name : vars_) {
          if (name == v->ident[0]) return NodePtr(std::move(v));
        }
        return Errorf(fmt::format("undefined variable {}", base::Quote(v->ident[0])));
      }
      case Item::kField:
        return NodePtr(
            std::make_unique<FieldNode>(t.pos, SplitDots(std::string_view(t.val).substr(1))));
      case Item::kBool:
        return NodePtr(std::make_unique<BoolNode>(t.pos, t.val == "true"));
      case Item::kCharConstant:
      case Item::kComplex:
      case Item::kNumber:
        return NewNumber(t);
      case Item::kLeftParen: {
        auto pipe = TRY(Pipeline("parenthesized pipeline", Item::kRightParen));
        return NodePtr(std::move(pipe));
      }
      case Item::kString:
      case Item::kRawString: {
        auto text = Unquote(t.val);
        if (!text.ok()) return Errorf(text.error().Message());
        return NodePtr(std::make_unique<StringNode>(t.pos, t.val, std::move(*text)));
      }
      default:
        break;
    }
    // Not the start of a term: the token goes back and null is returned, which is not an error at
    // this level.
    Backup();
    return NodePtr();
  }

  bool Resolve(IdentifierNode& id) const {
    // The caller's map is searched first, so an entry there replaces a built-in of the same name.
    if (funcs_ != nullptr) {
      auto it = funcs_->find(id.ident);
      if (it != funcs_->end()) {
        // Points into the caller's map and does not copy the entry, so the map has to stay alive
        // and keep that entry for as long as the tree uses it.
        id.function = &it->second;
        return true;
      }
    }
    static const std::pair<std::string_view, Builtin> kBuiltins[] = {
        {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
        {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
        {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
        {"html", Builtin::kHtml},   {"js", Builtin::kJs},         {"urlquery", Builtin::kUrlquery},
        {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
        {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
    };
    for (const auto& [name, b] : kBuiltins) {
      if (name == id.ident) {
        id.builtin = b;
        return true;
      }
    }
    return false;
  }

  // Fills in each form the literal can take exactly, so that the fitting one can be picked once
  // the wanted type is known. `ideal` holds the value to use when no type is asked for.
  base::Result<NodePtr> NewNumber(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    std::string_view text = t.val;
    if (t.type == Item::kCharConstant) {
      std::string_view body = text.substr(1);
      std::string r;
      // After one character only the closing quote may be left. 'ab' leaves b' and is malformed;
      // '' fails before anything is consumed, which the size test below detects.
      if (!UnquoteChar(&body, '\'', &r) || body != "'") {
        if (body.empty() || body.size() == text.size() - 1) return Errorf("invalid syntax");
        return Errorf("malformed character constant: " + t.val);
      }
      char32_t rune = base::DecodeRune(r).first;
      // A single byte is taken as it is. '\xff' produces the lone byte 0xFF, which is not valid
      // UTF-8 by itself but has to mean 255.
      if (r.size() == 1) rune = static_cast<unsigned char>(r[0]);
      n->is_int = n->is_uint = n->is_float = true;
      n->int64 = rune;
      n->uint64 = rune;
      n->float64 = rune;
      n->ideal = Value(static_cast<int64_t>(rune));
      n->ideal_ok = true;
      return NodePtr(std::move(n));
    }
    if (t.type == Item::kComplex || (!text.empty() && text.back() == 'i')) {
      return Errorf("complex numbers are not supported: " + t.val);
    }
    if (auto u = base::ParseUint(text, 0); u.ok()) {
      n->is_uint = true;
      n->uint64 = *u;
    }
    if (auto i = base::ParseInt(text, 0); i.ok()) {
      n->is_int = true;
      n->int64 = *i;
      // A zero also counts as unsigned, even when ParseUint() refused the text because of a sign.
      if (*i == 0) {
        n->is_uint = true;
        n->uint64 = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else {
      double f = 0;
      if (ParseFloatLiteral(text, &f)) {
        // Both integer parsers have refused the text, yet it reads as a number without point or
        // exponent. 18446744073709551616, which is 2^64, ends here instead of being rounded
        // silently to a float.
        if (text.find_first_of(".eEpP") == std::string_view::npos)
          return Errorf("integer overflow: " + t.val);
        n->is_float = true;
        n->float64 = f;
        // The range test comes first because casting a double that does not fit is undefined
        // behaviour. The bounds are -2^63, which fits, and 2^63, which does not. Casting back then
        // shows whether the value was whole: 1e3 also becomes the integer 1000, 1.5 does not.
        if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 1.8446744073709552e19 &&
            static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->uint64 = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      return Errorf("illegal number syntax: " + base::Quote(t.val));
    }
    // Without a parameter type, a literal with a point or an exponent is a
    // float (hexadecimal digits aside) and any other an integer.
    bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                   text.find_first_of("pP") == std::string_view::npos;
    // 0x1E is the integer 30 although it contains an E, whereas 1e3 is the float 1000 even with
    // is_int set. A value above the signed range, such as 18446744073709551615, matches neither
    // branch and leaves `ideal` unset.
    if (n->is_float && !hex_int && text.find_first_of(".eEpP") != std::string_view::npos) {
      n->ideal = Value(n->float64);
      n->ideal_ok = true;
    } else if (n->is_int) {
      n->ideal = Value(n->int64);
      n->ideal_ok = true;
    }
    return NodePtr(std::move(n));
  }

  Tree& tree_;
  const FuncMap* funcs_;
  std::vector<Token> tokens_;
  size_t i_ = 0;
  size_t last_ = 0;
  // Names in scope, innermost last. BranchControl() cuts the list back to its earlier length when
  // a block ends; names declared at the top level stay until the end of the template.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  int action_line_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Tree>> ParseTree(std::string name, std::string_view text,
                                              const FuncMap* funcs) {
  auto tree = std::make_unique<Tree>();
  tree->name = std::move(name);
  // The tree keeps its own copy of the text, made before parsing because the lexer views it. Node
  // positions are offsets into this copy, and ErrorLocation() needs it later. The name is set
  // beforehand as well, since parse errors quote it.
  tree->text = std::string(text);
  Parser p(*tree, funcs);
  TRY(p.Parse());
  return tree;
}

// The line counts from 1, the column from 0 and in bytes. In "ab\ncd" a node at offset 4 has the
// line break at 2, so its column is 4 - 3 = 1 and its place is 2:1.
std::string ErrorLocation(const Tree& tree, const Node& node) {
  std::string_view before = std::string_view(tree.text).substr(0, node.pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? node.pos : node.pos - (nl + 1);
  size_t line = 1;
  for (char c : before) {
    if (c == '\n') ++line;
  }
  return fmt::format("{}:{}:{}", tree.name, line, col);
}

std::string ErrorContext(const Node& node) {
  std::string s = node.String();
  // Cut at twenty runes, again on a rune boundary, and without the quotes that TokenString() adds.
  if (base::RuneCount(s) > 20) {
    size_t i = 0;
    for (int n = 0; n < 20 && i < s.size(); ++n) {
      i += static_cast<unsigned char>(s[i]) < 0x80
               ? 1
               : base::DecodeRune(std::string_view(s).substr(i)).second;
    }
    s = s.substr(0, i) + "...";
  }
  return s;
}

}  // namespace cmd::molvar::formats::internal
