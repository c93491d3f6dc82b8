/*
 * Parses a command line against nested tables of commands and flags, then runs the matching action
 * or prints help. Run reads the program's flags up to the first plain argument, and RunCommand
 * goes down one level for each command name after that. Each level fills its own Context, linked
 * to the one above, so an action can reach the program's flags through Global. Defaults are stored
 * before arguments are read, so a lookup finds a value for every declared flag, and IsSet tells
 * given values from defaults. Usage errors are written with the help text and also returned.
 */
#include "cmd/ostrelctl/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace cmd::ostrelctl::cli {

namespace {

constexpr char kHelpUsage[] = "show the commands, or the help of one command";

// The switches every command, or the program, has.
const Flag& HelpFlag() {
  // Made on first use and never freed, so the address is the same on each call; ParseFlags
  // compares addresses to recognise this switch.
  static const Flag* f =
      new Flag{.name = "help", .alias = "h", .kind = FlagKind::kBool, .usage = "show help"};
  return *f;
}
const Flag& VersionFlag() {
  static const Flag* f = new Flag{
      .name = "version", .alias = "v", .kind = FlagKind::kBool, .usage = "print the version"};
  return *f;
}

}  // namespace

// Parses option lists into a Context and writes the help texts.
class Parser {
 public:
  Parser(const App& app, base::io::Writer& out, base::io::Writer& err)
      : app_(app), out_(out), err_(err) {}

  base::Result<> Run(const std::vector<std::string>& args);

 private:
  // The built-in switches seen in one option list. They are handed back here and never stored in
  // the Context.
  struct Parsed {
    bool help = false;
    bool version = false;
  };

  // Parses `args` for the command at `path`, then runs it or goes on to a subcommand. The new
  // Context keeps a pointer to `parent`, which must outlive the call.
  base::Result<> RunCommand(const Command& cmd, const std::string& path,
                            std::vector<std::string> args, const Context* parent);
  // Shows the help of the command named by `names` below `cmds`.
  base::Result<> ShowHelpOf(const std::string& path, const std::vector<Command>& cmds,
                            const std::vector<std::string>& names, const std::string& own_help);

  // Parses `args` against `flags` (plus the help switch, and the version
  // switch for the program) into `ctx`.
  static base::Result<Parsed> ParseFlags(const std::vector<Flag>& flags, bool program,
                                         bool stop_at_first_arg,
                                         const std::vector<std::string>& args, Context* ctx);
  // Converts `text` to the flag's kind and stores it. `from_default` lets an empty text stand for
  // the zero value and keeps IsSet false.
  static base::Result<> SetValue(const Flag& f, std::string_view text, bool from_default,
                                 Context* ctx);

  std::string AppHelp() const;
  static std::string GroupHelp(const std::string& path, const Command& cmd);
  static std::string CommandHelp(const std::string& path, const Command& cmd);
  static void AppendCommands(std::string& out, const std::vector<Command>& cmds);
  static void AppendFlags(std::string& out, const std::vector<Flag>& flags);

  base::Result<> Print(base::io::Writer& w, const std::string& text) {
    TRY(w.Write(text));
    return base::Ok();
  }
  // A failed write is ignored here, so the caller still gets the usage error itself.
  base::Result<> UsageError(base::Error e, const std::string& help) {
    (void)err_.Write(fmt::format("Incorrect Usage: {}\n\n{}", e.Message(), help));
    return e;
  }

  // References only: the app and both writers must outlive the parser.
  const App& app_;
  base::io::Writer& out_;
  base::io::Writer& err_;
};

namespace {

// The first match in table order wins, by name or alias, so an earlier command hides a later one
// that shares a word with it. The result points into `cmds`.
const Command* FindCommand(const std::vector<Command>& cmds, std::string_view name) {
  for (const Command& c : cmds) {
    if (c.name == name) return &c;
    if (std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end()) return &c;
  }
  return nullptr;
}

bool IsHelpCommand(std::string_view name) { return name == "help" || name == "h"; }

// Aligns two columns the way help texts do: three blanks of indent, the
// left column padded to the widest entry plus two blanks.
void AppendTable(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // With left entries "a" and "abcd" the width is 4, so they get 5 and 2 blanks before the right
  // column. A row without right text gets no trailing blanks.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, right] : rows) {
    std::string line = "   " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

}  // namespace

// Looks only at this level; a program flag is not found from a command's context without going
// through Global. Null means that the name is not declared here.
const Context::Value* Context::Find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::String(std::string_view name) const {
  const Value* v = Find(name);
  return v ? v->text : std::string();
}

bool Context::Bool(std::string_view name) const {
  const Value* v = Find(name);
  return v ? v->on : false;
}

int64_t Context::Int64(std::string_view name) const {
  const Value* v = Find(name);
  return v ? v->number : 0;
}

// Durations and integers share the same number field, as SetValue stores them.
base::Duration Context::Duration(std::string_view name) const { return Int64(name); }

std::vector<std::string> Context::StringSlice(std::string_view name) const {
  const Value* v = Find(name);
  return v ? v->list : std::vector<std::string>();
}

// Keyed by the flag's main name, also when the user typed its alias.
bool Context::IsSet(std::string_view name) const { return set_.find(name) != set_.end(); }

// Climbs from a command's context to the program's, which is the one without a parent.
const Context& Context::Global() const {
  const Context* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Only these exact spellings count, so "yes", "tRUE" and an empty text are errors.
base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return base::Error::New("parse error");
}

// Takes the sign, then the base prefix, and gathers the digits as an unsigned magnitude. "-0x10"
// gives -16 and "010" gives 8. A bare sign, or a prefix without digits, is a parse error.
base::Result<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [] { return base::Error::New("parse error"); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // The base follows from the prefix: 0x, 0o, 0b or a bare leading 0.
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "0X" works like
    // "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return syntax();
  }
  uint64_t v = 0;
  // The negative range reaches one further: a magnitude of 2^63 is allowed with a minus sign, 2^63
  // - 1 without.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 up to 35 in any base; the comparison with `base` below rejects those
      // too large, and also the 8 in "08".
      d = (c | 0x20) - 'a' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    // Tested before multiplying, so `v` itself cannot wrap. With the limit 9223372036854775807 and
    // `v` at 922337203685477580, a final 7 fits and an 8 does not. The loop still goes on after an
    // overflow, so a bad character later in the text is reported as a parse error instead.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return base::Error::New("value out of range");
  // Negated while still unsigned, so that 2^63 becomes the smallest int64 without signed overflow.
  return neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

base::Result<> Parser::SetValue(const Flag& f, std::string_view text, bool from_default,
                                Context* ctx) {
  Context::Value value;
  // Only a default may be empty. The same empty text from the user, as in "--timeout=", goes to
  // the parser of its kind.
  bool empty_default = text.empty() && from_default;
  switch (f.kind) {
    case FlagKind::kString:
      value.text = text;
      break;
    case FlagKind::kBool:
      value.on = empty_default ? false : TRY(ParseBool(text));
      break;
    case FlagKind::kInt64:
      value.number = empty_default ? 0 : TRY(ParseInt64(text));
      break;
    case FlagKind::kDuration:
      value.number = empty_default ? 0 : TRY(base::ParseDuration(text));
      break;
    case FlagKind::kStringSlice:
      if (!from_default) {
        // The first value given replaces the default; later ones add up.
        if (ctx->IsSet(f.name)) value.list = ctx->StringSlice(f.name);
        // With the default "a", giving "b" and then "c" yields "b" after the first and "b", "c"
        // after the second.
        value.list.emplace_back(text);
      } else if (!text.empty()) {
        value.list.emplace_back(text);
      }
      break;
  }
  // Stored only after the conversion succeeded. It replaces the former value whole, so for kinds
  // other than lists the last one given wins.
  ctx->values_[f.name] = std::move(value);
  if (!from_default) ctx->set_[f.name] = true;
  return base::Ok();
}

base::Result<Parser::Parsed> Parser::ParseFlags(const std::vector<Flag>& flags, bool program,
                                                bool stop_at_first_arg,
                                                const std::vector<std::string>& args,
                                                Context* ctx) {
  // A default that does not convert is a mistake in the flag table, hence the "Internal error"
  // wording.
  for (const Flag& f : flags) {
    TRY_WRAP(SetValue(f, f.default_value, true, ctx), "Internal error: default of -{}", f.name);
  }
  // Declared flags are searched first, so a command can use "h" for itself. The version switch is
  // known only at the program level.
  auto lookup = [&](std::string_view name) -> const Flag* {
    for (const Flag& f : flags) {
      if (f.name == name || (!f.alias.empty() && f.alias == name)) return &f;
    }
    if (name == HelpFlag().name || name == HelpFlag().alias) return &HelpFlag();
    if (program && (name == VersionFlag().name || name == VersionFlag().alias))
      return &VersionFlag();
    return nullptr;
  };

  Parsed parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is an argument, even when it starts with a dash.
    if (a == "--") {
      ctx->args_.insert(ctx->args_.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // An empty string and a lone "-" count as arguments, not as flags.
    if (a.size() < 2 || a[0] != '-') {
      // The rest is left unparsed for the next level. In "--timeout 5s pod --help" the program
      // reads the timeout, and "--help" goes to "pod". Without this stop, flags and arguments may
      // be mixed.
      if (stop_at_first_arg) {
        ctx->args_.insert(ctx->args_.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
        break;
      }
      ctx->args_.push_back(a);
      continue;
    }
    std::string_view name(a);
    name.remove_prefix(a[1] == '-' ? 2 : 1);
    // Rejects forms such as "---x" and "--=v", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Error::Format("bad flag syntax: {}", a);
    }
    // Optional, so that "--name=" with an empty value differs from "--name" with none.
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = lookup(name);
    if (f == nullptr) return base::Error::Format("flag provided but not defined: -{}", name);
    if (f == &HelpFlag() || f == &VersionFlag()) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b.ok()) {
          return base::Error::Format("invalid value {} for flag -{}: {}", base::Quote(*value), name,
                                     b.error().Message());
        }
        on = *b;
      }
      (f == &HelpFlag() ? parsed.help : parsed.version) = on;
      continue;
    }
    // A switch never takes the next argument: "--flag false" turns it on and leaves "false" as an
    // argument, while "--flag=false" turns it off.
    if (f->kind == FlagKind::kBool && !value) {
      value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) return base::Error::Format("flag needs an argument: -{}", name);
      // The next argument is taken whatever it looks like, even with a leading dash, and the loop
      // then skips it.
      value = args[++i];
    }
    auto set = SetValue(*f, *value, false, ctx);
    if (!set.ok()) {
      return base::Error::Format("invalid value {} for flag -{}: {}", base::Quote(*value), name,
                                 set.error().Message());
    }
  }
  return parsed;
}

base::Result<> Parser::Run(const std::vector<std::string>& args) {
  Context root;
  auto parsed = ParseFlags(app_.flags, true, true, args, &root);
  if (!parsed.ok()) return UsageError(parsed.error(), AppHelp());
  // Help comes before version when both are given, and either one ends the run before a command is
  // looked up.
  if (parsed->help) return Print(out_, AppHelp());
  if (parsed->version) return Print(out_, fmt::format("{} version {}\n", app_.name, app_.version));
  const std::vector<std::string>& rest = root.args_;
  if (rest.empty()) return Print(out_, AppHelp());
  // Tested before the table, so the built-in help words win over a command of the same name.
  if (IsHelpCommand(rest[0])) {
    return ShowHelpOf(app_.name, app_.commands, {rest.begin() + 1, rest.end()}, AppHelp());
  }
  const Command* cmd = FindCommand(app_.commands, rest[0]);
  if (cmd == nullptr) {
    return UsageError(base::Error::Format("unknown command {}", base::Quote(rest[0])), AppHelp());
  }
  return RunCommand(*cmd, app_.name + " " + cmd->name, {rest.begin() + 1, rest.end()}, &root);
}

base::Result<> Parser::RunCommand(const Command& cmd, const std::string& path,
                                  std::vector<std::string> args, const Context* parent) {
  Context ctx;
  ctx.parent_ = parent;
  bool group = !cmd.subcommands.empty();
  std::string help = group ? GroupHelp(path, cmd) : CommandHelp(path, cmd);
  // A group must stop at the first argument, because that is the subcommand's name and the flags
  // after it belong to the subcommand.
  auto parsed = ParseFlags(cmd.flags, false, group || cmd.stop_at_first_arg, args, &ctx);
  if (!parsed.ok()) return UsageError(parsed.error(), help);
  if (parsed->help) return Print(out_, help);
  if (!group) {
    if (!cmd.action) return base::Error::Format("Internal error: {} has no action", path);
    return cmd.action(ctx);
  }
  const std::vector<std::string>& rest = ctx.args_;
  if (rest.empty()) return Print(out_, help);
  if (IsHelpCommand(rest[0])) {
    return ShowHelpOf(path, cmd.subcommands, {rest.begin() + 1, rest.end()}, help);
  }
  const Command* sub = FindCommand(cmd.subcommands, rest[0]);
  if (sub == nullptr) {
    return UsageError(
        base::Error::Format("unknown command {} for {}", base::Quote(rest[0]), base::Quote(path)),
        help);
  }
  // `ctx` lives in this frame, which stays until the subcommand returns, so the child's parent
  // pointer holds. The path takes the main name, also when an alias was typed.
  return RunCommand(*sub, path + " " + sub->name, {rest.begin() + 1, rest.end()}, &ctx);
}

base::Result<> Parser::ShowHelpOf(const std::string& path, const std::vector<Command>& cmds,
                                  const std::vector<std::string>& names,
                                  const std::string& own_help) {
  // The recursion ends here with the help of the command reached so far. A name below a command
  // without subcommands finds an empty table and is reported as unknown, with that command's help.
  if (names.empty()) return Print(out_, own_help);
  const Command* cmd = FindCommand(cmds, names[0]);
  if (cmd == nullptr) {
    return UsageError(base::Error::Format("unknown command {}", base::Quote(names[0])), own_help);
  }
  std::string sub_path = path + " " + cmd->name;
  std::string help =
      cmd->subcommands.empty() ? CommandHelp(sub_path, *cmd) : GroupHelp(sub_path, *cmd);
  return ShowHelpOf(sub_path, cmd->subcommands, {names.begin() + 1, names.end()}, help);
}

void Parser::AppendCommands(std::string& out, const std::vector<Command>& cmds) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& c : cmds) {
    std::string left = c.name;
    for (const std::string& a : c.aliases) left += ", " + a;
    rows.emplace_back(left, c.usage);
  }
  // Added to each list by hand, since the parser handles help itself and no table holds it.
  rows.emplace_back("help, h", kHelpUsage);
  AppendTable(out, rows);
}

void Parser::AppendFlags(std::string& out, const std::vector<Flag>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& f : flags) {
    // A flag "output" with alias "o" shows as "--output value, -o value"; a switch shows the names
    // alone, and an alias of several letters gets two dashes.
    std::string left = "--" + f.name;
    bool takes_value = f.kind != FlagKind::kBool;
    if (takes_value) left += " value";
    if (!f.alias.empty()) {
      left += (f.alias.size() == 1 ? ", -" : ", --") + f.alias;
      if (takes_value) left += " value";
    }
    std::string right = f.usage;
    if (!f.default_value.empty() && f.kind != FlagKind::kBool) {
      std::string shown = f.kind == FlagKind::kString || f.kind == FlagKind::kStringSlice
                              ? base::Quote(f.default_value)
                              : f.default_value;
      // Durations are shown in their normal form; one that does not parse stays as written.
      if (f.kind == FlagKind::kDuration) {
        if (auto d = base::ParseDuration(f.default_value); d.ok()) shown = base::FormatDuration(*d);
      }
      right += (right.empty() ? "" : " ") + fmt::format("(default: {})", shown);
    }
    rows.emplace_back(left, right);
  }
  AppendTable(out, rows);
}

std::string Parser::AppHelp() const {
  std::string out = fmt::format("NAME:\n   {} - {}\n\n", app_.name, app_.usage);
  out += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n",
                     app_.name);
  if (!app_.version.empty()) {
    std::string v = app_.version;
    // Indents the second and later lines of the version. The search goes on past the line feed
    // just put in, since it would otherwise find the same one forever.
    size_t pos = 0;
    while ((pos = v.find('\n', pos)) != std::string::npos) v.replace(pos++, 1, "\n   ");
    out += fmt::format("VERSION:\n   {}\n\n", v);
  }
  out += "COMMANDS:\n";
  AppendCommands(out, app_.commands);
  out += "\nGLOBAL OPTIONS:\n";
  // A copy, so the built-in switches can be listed without changing the app's own table.
  std::vector<Flag> flags = app_.flags;
  flags.push_back(HelpFlag());
  flags.push_back(VersionFlag());
  AppendFlags(out, flags);
  return out;
}

std::string Parser::GroupHelp(const std::string& path, const Command& cmd) {
  std::string out = "NAME:\n   " + path + (cmd.usage.empty() ? "" : " - " + cmd.usage) + "\n\n";
  out += fmt::format("USAGE:\n   {} command [command options] [arguments...]\n\n", path);
  out += "COMMANDS:\n";
  AppendCommands(out, cmd.subcommands);
  out += "\nOPTIONS:\n";
  std::vector<Flag> flags = cmd.flags;
  flags.push_back(HelpFlag());
  AppendFlags(out, flags);
  return out;
}

std::string Parser::CommandHelp(const std::string& path, const Command& cmd) {
  std::string out = "NAME:\n   " + path + (cmd.usage.empty() ? "" : " - " + cmd.usage) + "\n\n";
  out += fmt::format("USAGE:\n   {} [command options] [arguments...]\n\n", path);
  if (!cmd.aliases.empty()) {
    std::string joined;
    for (const std::string& a : cmd.aliases) joined += (joined.empty() ? "" : ", ") + a;
    out += "ALIASES:\n   " + joined + "\n\n";
  }
  out += "OPTIONS:\n";
  std::vector<Flag> flags = cmd.flags;
  flags.push_back(HelpFlag());
  AppendFlags(out, flags);
  return out;
}

base::Result<> Run(const App& app, const std::vector<std::string>& args, base::io::Writer& out,
                   base::io::Writer& err) {
  return Parser(app, out, err).Run(args);
}

}  // namespace cmd::ostrelctl::cli
