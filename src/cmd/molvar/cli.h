#pragma once

// The command line of `molvar`: a program with global options and one level
// of commands, each with its own options. CLI11 stores the values and writes
// the help and version texts; this layer reads the forms that users of such
// tools type:
//   - every name and alias after one or two dashes: "-debug", "--debug",
//     "-ns", "--notruncate";
//   - a value as the next word or after "=": "--format json",
//     "--format=json", "-format=json", "--config=" (an empty value);
//   - a switch takes no word but may take "=": "--human=false", "-H=0";
//   - "--" ends the options; options may follow arguments; no bundling
//     ("-qa" is the option "qa");
//   - global options only before the command's name;
//   - "-h"/"--help" (also after a command) and "--version" (before one).
// Errors use the system's texts: "flag provided but not defined: -x",
// "flag needs an argument: -format", "invalid boolean value \"yes\" for -H:
// parse error", "invalid value \"x\" for flag -n: parse error".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace cmd::molvar::cli {

enum class FlagKind {
  kString,
  kBool,         // a switch, false unless given
  kBoolTrue,     // a switch that is true unless given "=false"
  kInt,          // signed 64-bit, "0x10", "010" and "1_000" forms too
  kUint,         // unsigned 64-bit
  kStringSlice,  // repeatable; each use adds one value, never split at commas
};

struct Flag {
  // At least two characters; `aliases` may be single letters.
  std::string name;
  std::vector<std::string> aliases;
  FlagKind kind = FlagKind::kString;
  std::string usage;
  // The value when the option is not given (texts and numbers).
  std::string value;
  bool hidden = false;
};

class Context;
using Action = std::function<base::Result<>(Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  // Shown after the command in its help ("ID-NAME").
  std::string args_usage;
  std::string description;
  std::vector<Flag> flags;
  Action action;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Flag> flags;
  std::vector<Command> commands;
  // Runs after the options were read and before the command's action.
  Action before;
  // Runs after the action, whether or not it failed.
  Action after;
  // Ends the process with a status; called after help or version was
  // printed. When it returns (tests), Run returns too.
  std::function<void(int)> exit;
};

// The parsed command line of one command.
class Context {
 public:
  // The command's own options; a name it does not define gives the empty
  // value.
  bool IsSet(std::string_view name) const;
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  uint64_t Uint(std::string_view name) const;
  std::vector<std::string> StringSlice(std::string_view name) const;

  // The global options.
  bool GlobalIsSet(std::string_view name) const;
  std::string GlobalString(std::string_view name) const;
  bool GlobalBool(std::string_view name) const;
  std::vector<std::string> GlobalStringSlice(std::string_view name) const;

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return args_; }
  const App& app() const { return *app_; }
  // Null when no command was given.
  const Command* command() const { return command_; }

  // One option's value.
  struct Slot {
    const Flag* flag = nullptr;
    bool set = false;
    std::string text;
    bool on = false;
    std::vector<std::string> list;
  };
  using Slots = std::map<std::string, Slot, std::less<>>;

 private:
  friend class Parser;
  static const Slot* Find(const Slots& slots, std::string_view name);

  const App* app_ = nullptr;
  const Command* command_ = nullptr;
  Slots own_;
  Slots global_;
  std::vector<std::string> args_;
};

// What a command line asks for.
struct Parsed {
  enum class Kind { kRun, kHelp, kVersion };
  Kind kind = Kind::kRun;
  // The help or version text, as the parser writes it.
  std::string text;
  Context context;
};

// Reads `argv` (the program's name first) against `app`. With no command
// and no option the result is the program's help.
base::Result<Parsed> Parse(const App& app, const std::vector<std::string>& argv);

// Parses, then either prints help or version to `out` and calls app.exit(0),
// or runs the before hook, the command's action and the after hook.
// Returns the first error of the parse, the hook or the action.
base::Result<> Run(const App& app, const std::vector<std::string>& argv, base::io::Writer& out);

}  // namespace cmd::molvar::cli
