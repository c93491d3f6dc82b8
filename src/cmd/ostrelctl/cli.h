#pragma once

// The command-line parser: a tree of commands with options, in the style
// operators type them for this kind of tool. An option is written "-name"
// or "--name", its value as the next argument or after "=" ("--timeout=2s");
// a switch takes no value unless after "=" ("-quiet=false"). "--" ends the
// options. Options may follow arguments, except in commands that stop at
// their first argument (those whose arguments are a command to run). Every
// command gets a "--help"/"-h" switch, every command with sub-commands and
// the program a "help" ("h") command, and the program a "--version"/"-v"
// switch.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace cmd::ostrelctl::cli {

enum class FlagKind { kString, kBool, kInt64, kDuration, kStringSlice };

struct Flag {
  std::string name;
  std::string alias;  // a second, usually one-letter, name; may be empty
  FlagKind kind = FlagKind::kString;
  std::string usage;
  // The default in the form the option takes on the command line; empty
  // for none (false, 0 and the empty text).
  std::string default_value;
};

class Context;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;
  // Options end at the first argument: what follows is all arguments.
  bool stop_at_first_arg = false;
  // Runs a command without sub-commands.
  std::function<base::Result<>(Context&)> action;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Flag> flags;
  std::vector<Command> commands;
};

// The parsed options and arguments of one command, with the program's
// global options reachable through Global().
class Context {
 public:
  // One option's value; the member of its kind is the one in use.
  struct Value {
    std::string text;
    bool on = false;
    int64_t number = 0;  // an int64 option, or a duration's nanoseconds
    std::vector<std::string> list;
  };

  // Values of the command's own options; a name the command does not define
  // gives the empty value of the asked type.
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
  base::Duration Duration(std::string_view name) const;
  std::vector<std::string> StringSlice(std::string_view name) const;
  // Whether the option was given on the command line (its default does not
  // count).
  bool IsSet(std::string_view name) const;

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Argument `i`, or empty when there are fewer.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The program's context, holding the global options.
  const Context& Global() const;

 private:
  friend class Parser;
  const Value* Find(std::string_view name) const;

  const Context* parent_ = nullptr;
  std::map<std::string, Value, std::less<>> values_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> args_;
};

// Parses `args` (without the program name) and runs the selected command's
// action. Help and version texts go to `out`; asking for them succeeds. A
// parse error (an unknown option or command, a missing or bad value) is
// returned, its usage text having been written to `err`.
base::Result<> Run(const App& app, const std::vector<std::string>& args, base::io::Writer& out,
                   base::io::Writer& err);

// Go-style value parsers behind the options, for their messages:
// "parse error" or "value out of range".
base::Result<bool> ParseBool(std::string_view s);
base::Result<int64_t> ParseInt64(std::string_view s);

}  // namespace cmd::ostrelctl::cli
