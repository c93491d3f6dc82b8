/*
 * Checks the command-line layer against one small program defined here. TestApp builds its table
 * and P parses words against it, so the first three tests look at the parse result alone: values,
 * error texts, and help or version output. The last test goes through Run and records the order in
 * which hooks, action and exit are called.
 */
#include "cmd/molvar/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The table holds deliberate overlaps: "debug" exists both globally and in "list", and "ns" begins
// with "n", the alias of another option. It also has a switch that starts true, a number with a
// default and a hidden option.
App TestApp() {
  App app;
  app.name = "prog";
  app.usage = "a test program";
  app.version = "9.9";
  app.flags = {
      {.name = "config", .aliases = {"c"}, .usage = "config file"},
      {.name = "debug", .kind = FlagKind::kBool, .usage = "debug"},
      {.name = "storage-opt", .kind = FlagKind::kStringSlice, .usage = "driver option"},
  };
  // "list" has to stay first, since the hook test sets its action through commands[0].
  app.commands = {
      {.name = "list",
       .aliases = {"ls"},
       .usage = "list things",
       .args_usage = "[NAME]",
       .description = "Lists the things.",
       .flags =
           {
               {.name = "format", .usage = "output format"},
               {.name = "human",
                .aliases = {"H"},
                .kind = FlagKind::kBoolTrue,
                .usage = "human sizes"},
               {.name = "last",
                .aliases = {"n"},
                .kind = FlagKind::kInt,
                .usage = "last n",
                .value = "-1"},
               {.name = "tail", .kind = FlagKind::kUint, .usage = "tail"},
               {.name = "namespace",
                .aliases = {"ns"},
                .kind = FlagKind::kBool,
                .usage = "namespaces"},
               {.name = "no-trunc",
                .aliases = {"notruncate"},
                .kind = FlagKind::kBool,
                .usage = "no trunc"},
               {.name = "quiet", .aliases = {"q"}, .kind = FlagKind::kBool, .usage = "quiet"},
               {.name = "archive", .kind = FlagKind::kBool, .usage = "secret", .hidden = true},
               {.name = "debug",
                .aliases = {"D"},
                .kind = FlagKind::kBool,
                .usage = "the command's own debug"},
           }},
      {.name = "other", .usage = "another command"},
  };
  return app;
}

base::Result<Parsed> P(std::vector<std::string> args) {
  // Static because the returned Parsed points into the App; a local one would be gone before the
  // caller looks at the context.
  static const App app = TestApp();
  // Parse skips the first word as the program's name, so the cases leave it out.
  args.insert(args.begin(), "prog");
  return Parse(app, args);
}

// Each case pairs a word list with a check of the resulting context; the loop at the end parses it
// and expects a normal run.
TEST(CliTest, GoStyleForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Context&)> check;
  } cases[] = {
      {{"-debug", "list"}, [](const Context& c) { EXPECT_TRUE(c.GlobalBool("debug")); }},
      {{"--debug=false", "list"},
       [](const Context& c) {
         EXPECT_FALSE(c.GlobalBool("debug"));
         // A switch turned off by hand still counts as given.
         EXPECT_TRUE(c.GlobalIsSet("debug"));
       }},
      {{"list", "--format", "json"},
       [](const Context& c) { EXPECT_EQ(c.String("format"), "json"); }},
      {{"list", "--format=json"}, [](const Context& c) { EXPECT_EQ(c.String("format"), "json"); }},
      {{"list", "-format=json"}, [](const Context& c) { EXPECT_EQ(c.String("format"), "json"); }},
      {{"list", "-format", "-x"}, [](const Context& c) { EXPECT_EQ(c.String("format"), "-x"); }},
      {{"list", "--format", "a", "--format", "b"},
       [](const Context& c) { EXPECT_EQ(c.String("format"), "b"); }},
      {{"--config=", "list"},
       [](const Context& c) {
         // An empty value is a value: the option is set, which an absent one is not.
         EXPECT_TRUE(c.GlobalIsSet("config"));
         EXPECT_EQ(c.GlobalString("config"), "");
       }},
      {{"-c", "", "list"},
       [](const Context& c) {
         // The same holds when the empty value is a word of its own; it must not be dropped on the
         // way to CLI11.
         EXPECT_TRUE(c.GlobalIsSet("config"));
         EXPECT_EQ(c.GlobalString("config"), "");
       }},
      {{"list"},
       [](const Context& c) {
         EXPECT_FALSE(c.GlobalIsSet("config"));
         // Not given and yet true, because this switch starts out true.
         EXPECT_FALSE(c.IsSet("human"));
         EXPECT_TRUE(c.Bool("human"));
         // The default is the text "-1", which Int parses on each call and String returns as it
         // stands.
         EXPECT_EQ(c.Int("last"), -1);
         EXPECT_EQ(c.String("last"), "-1");
       }},
      {{"list", "--human=false"}, [](const Context& c) { EXPECT_FALSE(c.Bool("human")); }},
      {{"list", "-H=false"}, [](const Context& c) { EXPECT_FALSE(c.Bool("human")); }},
      {{"list", "-H=0", "-H"}, [](const Context& c) { EXPECT_TRUE(c.Bool("human")); }},
      {{"list", "-n=2"}, [](const Context& c) { EXPECT_EQ(c.Int("last"), 2); }},
      {{"list", "-n", "0x10"}, [](const Context& c) { EXPECT_EQ(c.Int("last"), 16); }},
      {{"list", "--tail", "18446744073709551615"},
       [](const Context& c) { EXPECT_EQ(c.Uint("tail"), UINT64_MAX); }},
      {{"list", "-ns"}, [](const Context& c) { EXPECT_TRUE(c.Bool("namespace")); }},
      {{"list", "--notruncate"}, [](const Context& c) { EXPECT_TRUE(c.Bool("no-trunc")); }},
      {{"list", "-archive"}, [](const Context& c) { EXPECT_TRUE(c.Bool("archive")); }},
      // The command's own debug, apart from the global one.
      {{"list", "-D"},
       [](const Context& c) {
         // "-D" is an alias of the command's "debug". The two options share a name but live in
         // separate slot maps, so the global one stays false.
         EXPECT_TRUE(c.Bool("debug"));
         EXPECT_FALSE(c.GlobalBool("debug"));
       }},
      // Options may follow arguments; "--" ends them.
      {{"list", "a", "-q", "b"},
       [](const Context& c) {
         EXPECT_TRUE(c.Bool("quiet"));
         // The switch between the two arguments disappears from the list, and their order is kept.
         EXPECT_THAT(c.Args(), ElementsAre("a", "b"));
       }},
      {{"list", "--", "-q", "--", ""},
       [](const Context& c) {
         EXPECT_FALSE(c.Bool("quiet"));
         // The first "--" is consumed. The second one and the empty word come through as
         // arguments.
         EXPECT_THAT(c.Args(), ElementsAre("-q", "--", ""));
       }},
      {{"list", "-"}, [](const Context& c) { EXPECT_THAT(c.Args(), ElementsAre("-")); }},
      {{"ls", "x"},
       [](const Context& c) {
         // The alias leads to the same record, so the name is the main one.
         EXPECT_EQ(c.command()->name, "list");
         EXPECT_THAT(c.Args(), ElementsAre("x"));
       }},
      // Repeated, never split at commas.
      {{"--storage-opt", "a=1,b=2", "--storage-opt", "", "list"},
       [](const Context& c) {
         // The comma stays inside the first value, and the empty second value is kept as an
         // element.
         EXPECT_THAT(c.GlobalStringSlice("storage-opt"), ElementsAre("a=1,b=2", ""));
       }},
      {{"list"},
       [](const Context& c) { EXPECT_THAT(c.GlobalStringSlice("storage-opt"), IsEmpty()); }},
  };
  for (const auto& c : cases) {
    // Adds the case's words to a failure message, as the cases share the assertions below.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = P(c.args);
    // Ends the whole test on an error, so `p` is not dereferenced without a value; later cases are
    // then not run.
    ASSERT_OK(p);
    EXPECT_EQ(p->kind, Parsed::Kind::kRun);
    c.check(p->context);
  }
}

// Each message names the option as typed but with one dash, even after two: "--format" is reported
// as "-format". The case "-qn" shows that letters are not bundled, although "q" and "n" both
// exist, and "--config" after the command shows that global options are not looked up there.
TEST(CliTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"list", "-qn"}, "flag provided but not defined: -qn"},
      {{"list", "--config", "x"}, "flag provided but not defined: -config"},
      {{"-format", "x", "list"}, "flag provided but not defined: -format"},
      {{"list", "--format"}, "flag needs an argument: -format"},
      {{"list", "-H=yes"}, R"(invalid boolean value "yes" for -H: parse error)"},
      {{"list", "-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"list", "-n=9999999999999999999"},
       R"(invalid value "9999999999999999999" for flag -n: value out of range)"},
      {{"list", "--tail=-1"}, R"(invalid value "-1" for flag -tail: parse error)"},
      {{"list", "---q"}, "bad flag syntax: ---q"},
      {{"list", "-=x"}, "bad flag syntax: -=x"},
      {{"list", "--version"}, "flag provided but not defined: -version"},
      {{"nothing"}, R"(unknown command "nothing")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = P(c.args);
    ASSERT_FALSE(p.ok());
    // Compares the full text, so changing a message's wording in the parser breaks this test.
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(CliTest, HelpAndVersion) {
  // No words at all count as a request for the program's help.
  auto root = P({});
  ASSERT_OK(root);
  EXPECT_EQ(root->kind, Parsed::Kind::kHelp);
  EXPECT_THAT(root->text, HasSubstr("Usage: prog [OPTIONS] [SUBCOMMAND]"));
  EXPECT_THAT(root->text, HasSubstr("list, ls"));
  for (auto args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-help"}, {"--help", "list"}}) {
    auto p = P(args);
    ASSERT_OK(p);
    EXPECT_EQ(p->kind, Parsed::Kind::kHelp);
    // A global help switch stops the reading, so "--help list" gives the same text as no words.
    EXPECT_EQ(p->text, root->text);
  }
  for (auto args : std::vector<std::vector<std::string>>{
           {"list", "-h"}, {"list", "--bogus", "x", "--help"}, {"ls", "a", "-help", "--bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto p = P(args);
    // The second case has "--bogus" before "--help" and must fail. The third has it after "-help",
    // where it is no longer read, and must succeed.
    if (args[1] == "--bogus") {
      // Options are read in order; the unknown one comes first.
      ASSERT_FALSE(p.ok());
      continue;
    }
    ASSERT_OK(p);
    EXPECT_EQ(p->kind, Parsed::Kind::kHelp);
    EXPECT_THAT(p->text, HasSubstr("Usage: prog list [OPTIONS] [NAME]"));
    EXPECT_THAT(p->text, HasSubstr("Lists the things."));
    // The single-letter alias is listed before the long name, and INT is the type name for a
    // signed number.
    EXPECT_THAT(p->text, HasSubstr("-n,--last INT"));
    EXPECT_THAT(p->text, HasSubstr("--no-trunc,--notruncate"));
    // Hidden options are missing from the help, though the first test shows that "-archive" is
    // accepted.
    EXPECT_THAT(p->text, ::testing::Not(HasSubstr("archive")));
  }
  auto v = P({"--version"});
  ASSERT_OK(v);
  EXPECT_EQ(v->kind, Parsed::Kind::kVersion);
  EXPECT_EQ(v->text, "9.9\n");
  // The help switch takes a value like other switches; false lets the reading go on to the
  // command.
  auto off = P({"--help=false", "list"});
  ASSERT_OK(off);
  EXPECT_EQ(off->kind, Parsed::Kind::kRun);
}

// The hooks, the action and exit append to one list, so their order can be compared as a whole.
TEST(CliTest, RunCallsHooksAroundTheActionAndExitAfterHelp) {
  App app = TestApp();
  std::vector<std::string> calls;
  app.before = [&](Context&) -> base::Result<> {
    calls.push_back("before");
    return base::Ok();
  };
  app.after = [&](Context&) -> base::Result<> {
    calls.push_back("after");
    return base::Ok();
  };
  // This exit returns instead of ending the process, so Run returns as well and the test can go
  // on.
  app.exit = [&](int status) { calls.push_back("exit " + std::to_string(status)); };
  app.commands[0].action = [&](Context& c) -> base::Result<> {
    calls.push_back("action " + c.Args().at(0));
    // The percent sign checks that the message is passed on unchanged.
    return base::Error::New("100% failed");
  };
  base::io::StringWriter out;
  auto r = cli::Run(app, {"prog", "list", "x"}, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "100% failed");
  // The after hook runs although the action failed, and the error returned is still the action's.
  EXPECT_THAT(calls, ElementsAre("before", "action x", "after"));

  calls.clear();
  ASSERT_OK(cli::Run(app, {"prog", "list", "--help"}, out));
  // Help skips both hooks and the action; exit with status 0 is the single call.
  EXPECT_THAT(calls, ElementsAre("exit 0"));
  EXPECT_THAT(out.str(), HasSubstr("Usage: prog list"));

  // A parse error runs neither hook.
  calls.clear();
  EXPECT_FALSE(cli::Run(app, {"prog", "list", "--bogus"}, out).ok());
  EXPECT_THAT(calls, IsEmpty());
}

}  // namespace
}  // namespace cmd::molvar::cli
