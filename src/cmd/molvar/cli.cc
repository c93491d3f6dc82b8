/*
 * Turns the words of a command line into a Context and runs the chosen command between its hooks.
 * Reading takes two passes: the parser first walks argv itself, checks the options and rewrites
 * them as canonical tokens, then builds a CLI11 program from the App and lets that parse the
 * tokens. Bind ties CLI11's options to Slots, so values land straight in the Context, where the
 * accessors find them by name or alias. A Context points into the App, which must therefore
 * outlive it.
 */
#include "cmd/molvar/cli.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strconv.h"

namespace cmd::molvar::cli {
namespace {

// "-c,--config": one-letter names with one dash, as the help lists them.
std::string CliNames(const Flag& f) {
  std::string names;
  auto add = [&](const std::string& n) {
    if (!names.empty()) names += ',';
    names += (n.size() == 1 ? "-" : "--") + n;
  };
  for (const auto& a : f.aliases) {
    if (a.size() == 1) add(a);
  }
  // The main name stands before the long aliases, so "no-trunc" with the alias "notruncate" gives
  // "--no-trunc,--notruncate".
  add(f.name);
  for (const auto& a : f.aliases) {
    if (a.size() > 1) add(a);
  }
  return names;
}

// The result points into `flags` and becomes invalid when that vector changes. The first match in
// table order wins, by name or alias.
const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
    for (const auto& a : f.aliases) {
      if (a == name) return &f;
    }
  }
  return nullptr;
}

const Command* FindCommand(const App& app, std::string_view name) {
  for (const Command& c : app.commands) {
    if (c.name == name) return &c;
    for (const auto& a : c.aliases) {
      if (a == name) return &c;
    }
  }
  return nullptr;
}

// Shows a command's argument text in its usage line.
class Formatter : public CLI::Formatter {
 public:
  // Filled while the subcommands are built. The program itself has no entry, so its usage line
  // stays CLI11's own.
  std::map<const CLI::App*, const Command*> commands;

  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = commands.find(app);
    if (it == commands.end()) return CLI::Formatter::make_usage(app, std::move(name));
    std::string s = get_label("Usage") + ": " + name + " [" + get_label("OPTIONS") + "]";
    if (!it->second->args_usage.empty()) s += " " + it->second->args_usage;
    return s + "\n";
  }
};

}  // namespace

// Tries the map's key first and scans the aliases only when that fails. Bind sets `flag` as soon
// as it creates a slot, so the scan can follow it without a null check.
const Context::Slot* Context::Find(const Slots& slots, std::string_view name) {
  auto it = slots.find(name);
  if (it != slots.end()) return &it->second;
  for (const auto& [_, s] : slots) {
    for (const auto& a : s.flag->aliases) {
      if (a == name) return &s;
    }
  }
  return nullptr;
}

// Tells a given option from a default: "--debug=false" is set although its value is false.
bool Context::IsSet(std::string_view name) const {
  const Slot* s = Find(own_, name);
  return s != nullptr && s->set;
}
std::string Context::String(std::string_view name) const {
  const Slot* s = Find(own_, name);
  return s ? s->text : std::string();
}
bool Context::Bool(std::string_view name) const {
  const Slot* s = Find(own_, name);
  return s != nullptr && s->on;
}
int64_t Context::Int(std::string_view name) const {
  const Slot* s = Find(own_, name);
  if (s == nullptr) return 0;
  // Base 0 lets the prefix choose the base, so "0x10" gives 16. ReadFlag has already refused a
  // malformed number from the command line; a default text that does not parse reads as 0.
  auto v = base::ParseInt(s->text, 0);
  return v.ok() ? *v : 0;
}
uint64_t Context::Uint(std::string_view name) const {
  const Slot* s = Find(own_, name);
  if (s == nullptr) return 0;
  auto v = base::ParseUint(s->text, 0);
  return v.ok() ? *v : 0;
}
std::vector<std::string> Context::StringSlice(std::string_view name) const {
  const Slot* s = Find(own_, name);
  return s ? s->list : std::vector<std::string>();
}
bool Context::GlobalIsSet(std::string_view name) const {
  const Slot* s = Find(global_, name);
  return s != nullptr && s->set;
}
std::string Context::GlobalString(std::string_view name) const {
  const Slot* s = Find(global_, name);
  return s ? s->text : std::string();
}
bool Context::GlobalBool(std::string_view name) const {
  const Slot* s = Find(global_, name);
  return s != nullptr && s->on;
}
std::vector<std::string> Context::GlobalStringSlice(std::string_view name) const {
  const Slot* s = Find(global_, name);
  return s ? s->list : std::vector<std::string>();
}

// Serves one Run: `bound_` holds pointers to CLI11 options and slots that are locals of that call.
class Parser {
 public:
  explicit Parser(const App& app) : app_(app) {}

  base::Result<Parsed> Run(const std::vector<std::string>& argv) {
    Parsed parsed;
    Context& ctx = parsed.context;
    ctx.app_ = &app_;
    // Our reading of the words gives CLI11 one canonical form: long names,
    // switches as "--name=true", values as the next word, and the
    // arguments after "--".
    std::vector<std::string> tokens;
    bool help = false, version = false;
    // Word 0 is the program's name.
    size_t i = 1;
    for (; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--") {
        ++i;
        break;
      }
      // A lone "-" or a word without a dash ends the global options and is looked up as the
      // command's name.
      if (a.size() < 2 || a[0] != '-') break;
      TRY(ReadFlag(app_.flags, /*global=*/true, argv, &i, &tokens, &help, &version));
      // Nothing after a global help or version switch is read, so "--help list" shows the
      // program's help and not that of "list".
      if (help || version) break;
    }
    if (!help && !version && i < argv.size()) {
      const Command* cmd = FindCommand(app_, argv[i]);
      if (cmd == nullptr) return base::Error::Format("unknown command {}", base::Quote(argv[i]));
      ctx.command_ = cmd;
      tokens.push_back(cmd->name);
      std::vector<std::string> args;
      bool only_args = false;
      for (++i; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (!only_args && a == "--") {
          only_args = true;
          // Only the first "--" is dropped. After "-- -q --" the arguments are "-q" and "--".
          continue;
        }
        if (!only_args && a.size() > 1 && a[0] == '-') {
          TRY(ReadFlag(cmd->flags, /*global=*/false, argv, &i, &tokens, &help, &version));
          // `version` needs no test here, because ReadFlag sets it for global options only.
          if (help) break;
          continue;
        }
        args.push_back(a);
      }
      if (!help) {
        // The arguments go behind "--" so that CLI11 does not take one such as "-q" for an option.
        tokens.push_back("--");
        tokens.insert(tokens.end(), args.begin(), args.end());
      }
    } else if (!help && !version && tokens.empty()) {
      // Reached with no command and no token. "--debug" alone leaves a token, so it is a normal
      // run with a null command.
      help = true;
    }
    // Comes after the command's name, if there is one, so that CLI11 shows that command's help. No
    // "--" was pushed in this case, so the word still counts as an option.
    if (help) tokens.push_back("--help");

    CLI::App cli(app_.usage, app_.name);
    auto formatter = std::make_shared<Formatter>();
    // Must come before add_subcommand, since a new subcommand takes over its parent's formatter.
    cli.formatter(formatter);
    cli.set_version_flag("--version", app_.version);
    cli.require_subcommand(0, 1);
    Bind(cli, app_.flags, ctx.global_);
    for (const Command& c : app_.commands) {
      CLI::App* sub = cli.add_subcommand(c.name, c.usage);
      for (const auto& a : c.aliases) sub->alias(a);
      if (!c.description.empty()) sub->footer(c.description);
      formatter->commands[sub] = &c;
      // Options are bound for the chosen command alone: `own_` is one map, and equal names of
      // different commands would share a slot.
      if (&c == ctx.command_) {
        Bind(*sub, c.flags, ctx.own_);
        // The empty group keeps this entry out of the help; the usage line shows args_usage
        // instead.
        sub->add_option("args", ctx.args_)->group("");
      }
    }
    // CLI11's parse of a vector expects the words in reverse order.
    std::reverse(tokens.begin(), tokens.end());
    // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
    // before the general one.
    try {
      cli.parse(tokens);
    } catch (const CLI::CallForHelp& e) {
      parsed.kind = Parsed::Kind::kHelp;
      parsed.text = ExitText(cli, e);
      return parsed;
    } catch (const CLI::CallForVersion& e) {
      parsed.kind = Parsed::Kind::kVersion;
      parsed.text = ExitText(cli, e);
      return parsed;
    } catch (const CLI::ParseError& e) {
      return base::Error::New(e.what());
    }
    // Runs after a successful parse only; for a help or version result the slots' `set` stays
    // false.
    for (auto& [opt, slot] : bound_) slot->set = opt->count() > 0;
    return parsed;
  }

 private:
  static std::string ExitText(CLI::App& cli, const CLI::ParseError& e) {
    std::ostringstream out, err;
    // Despite its name, exit ends nothing: it writes the text to the stream and returns a status,
    // which is not needed here.
    cli.exit(e, out, err);
    return out.str();
  }

  // CLI11 and `bound_` keep references to the slots while more are inserted. That works because a
  // std::map does not move its elements.
  void Bind(CLI::App& cli, const std::vector<Flag>& flags, Context::Slots& slots) {
    for (const Flag& f : flags) {
      Context::Slot& s = slots[f.name];
      s.flag = &f;
      std::string names = CliNames(f);
      // A word in backquotes names the value in the help: "`pathname` of
      // a file" shows as "--x pathname  pathname of a file".
      std::string usage = f.usage, placeholder;
      if (size_t open = usage.find('`'); open != std::string::npos) {
        if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
          placeholder = usage.substr(open + 1, close - open - 1);
          // The closing quote goes first, because erasing the opening one would shift its
          // position.
          usage.erase(close, 1);
          usage.erase(open, 1);
        }
      }
      CLI::Option* opt = nullptr;
      switch (f.kind) {
        case FlagKind::kString:
        case FlagKind::kInt:
        case FlagKind::kUint:
          // The default is stored before the parse and stays when the option is not given.
          s.text = f.value;
          // The last use wins: "--format a --format b" reads as "b".
          opt = cli.add_option(names, s.text, usage)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          if (f.kind == FlagKind::kInt) opt->type_name("INT");
          if (f.kind == FlagKind::kUint) opt->type_name("UINT");
          // Set after INT and UINT, so a name from the usage text replaces them.
          if (!placeholder.empty()) opt->type_name(placeholder);
          if (!f.value.empty()) opt->default_str(f.value);
          break;
        case FlagKind::kBool:
        case FlagKind::kBoolTrue:
          s.on = f.kind == FlagKind::kBoolTrue;
          opt = cli.add_flag(names, s.on, usage)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          if (s.on) opt->default_str("true");
          break;
        case FlagKind::kStringSlice:
          // One word belongs to each use, so a command's name after the value is not swallowed;
          // TakeAll then collects the values of repeated uses in order.
          opt = cli.add_option(names, s.list, usage)
                    ->expected(1)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
          break;
      }
      // An empty group hides the option from the help, but it is still accepted.
      if (f.hidden) opt->group("");
      bound_.emplace_back(opt, &s);
    }
  }

  // Reads the option at argv[*i] (and its value word) into `tokens`.
  base::Result<> ReadFlag(const std::vector<Flag>& flags, bool global,
                          const std::vector<std::string>& argv, size_t* i,
                          std::vector<std::string>* tokens, bool* help, bool* version) {
    // The caller guarantees at least two characters, the first a dash, so a[1] exists.
    const std::string& a = argv[*i];
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    // Catches "---q", which leaves "-q", and "-=x", which leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Error::Format("bad flag syntax: {}", a);
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // Cuts at the first "=", so "--storage-opt=a=1" has the value "a=1". The value must be taken
      // before `name` is shortened.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto read_bool = [&]() -> base::Result<bool> {
      if (!value) return true;
      auto b = base::ParseBool(*value);
      if (!b.ok())
        return base::Error::Format("invalid boolean value {} for -{}: parse error",
                                   base::Quote(*value), name);
      return *b;
    };
    // Comes before the lookup, so these two names work without being in any flag table.
    if (name == "help" || name == "h") {
      *help = TRY(read_bool());
      return base::Ok();
    }
    if (global && name == "version") {
      if (TRY(read_bool())) {
        *version = true;
        tokens->push_back("--version");
      }
      return base::Ok();
    }
    const Flag* f = FindFlag(flags, name);
    if (f == nullptr) return base::Error::Format("flag provided but not defined: -{}", name);
    // The main name replaces whatever alias was typed: "-H=0" becomes "--human=false".
    std::string canonical = "--" + f->name;
    if (f->kind == FlagKind::kBool || f->kind == FlagKind::kBoolTrue) {
      bool on = TRY(read_bool());
      tokens->push_back(canonical + (on ? "=true" : "=false"));
      return base::Ok();
    }
    std::string v;
    if (value) {
      v = std::string(*value);
    } else {
      if (*i + 1 >= argv.size()) return base::Error::Format("flag needs an argument: -{}", name);
      // The next word is the value even if it starts with a dash. Moving the caller's index keeps
      // its loop from reading that word again.
      v = argv[++*i];
    }
    // The slot holds text, so CLI11 would accept any word here; the number has to be checked now.
    // The error names the option as it was typed, such as "-n".
    if (f->kind == FlagKind::kInt || f->kind == FlagKind::kUint) {
      base::Result<> ok = base::Ok();
      if (f->kind == FlagKind::kInt) {
        if (auto n = base::ParseInt(v, 0); !n.ok()) ok = n.error();
      } else {
        if (auto n = base::ParseUint(v, 0); !n.ok()) ok = n.error();
      }
      if (!ok.ok()) {
        return base::Error::Format(
            "invalid value {} for flag -{}: {}", base::Quote(v), name,
            ok.error().Is(base::ErrRange) ? "value out of range" : "parse error");
      }
    }
    tokens->push_back(canonical);
    tokens->push_back(v);
    return base::Ok();
  }

  const App& app_;
  std::vector<std::pair<CLI::Option*, Context::Slot*>> bound_;
};

// The result's context keeps pointers into `app`, so do not pass a temporary App.
base::Result<Parsed> Parse(const App& app, const std::vector<std::string>& argv) {
  Parser p(app);
  return p.Run(argv);
}

base::Result<> Run(const App& app, const std::vector<std::string>& argv, base::io::Writer& out) {
  Parsed p = TRY(Parse(app, argv));
  if (p.kind != Parsed::Kind::kRun) {
    // A write error is kept until after the exit hook, and is returned only if that hook returns.
    auto w = out.Write(p.text);
    if (app.exit) app.exit(0);
    if (!w.ok()) return w.error();
    return base::Ok();
  }
  Context& ctx = p.context;
  // An error here returns at once: neither the action nor the after hook runs.
  if (app.before) TRY(app.before(ctx));
  base::Result<> r = base::Ok();
  if (ctx.command() != nullptr && ctx.command()->action) r = ctx.command()->action(ctx);
  if (app.after) {
    auto a = app.after(ctx);
    // The action's error takes precedence; one from the after hook counts only when the action
    // succeeded.
    if (r.ok() && !a.ok()) r = a;
  }
  return r;
}

}  // namespace cmd::molvar::cli
