/*
 * Drives the command-line parser from outside: the fixture builds a small program, hands arguments
 * to cli::Run and compares what the action received, the error returned and the text written to
 * the two writers. The action stores its context in the fixture, so a test first runs the program
 * and then reads the stored values. The last test calls the bool and integer parsers directly, to
 * pin down accepted spellings and the int64 limits.
 */
#include "cmd/ostrelctl/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::ostrelctl::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// A program with one command of each option kind; its action keeps the
// context it was given.
class CliTest : public ::testing::Test {
 protected:
  // The actions capture the fixture by pointer, so the returned App must not outlive it.
  App MakeApp() {
    auto keep = [this](Context& ctx) -> base::Result<> {
      seen_ = ctx;
      // Global values are read while the action runs: the copy in seen_ holds only a plain pointer
      // to its parent context, which need not last beyond the run.
      global_connect_ = ctx.Global().String("connect");
      global_timeout_ = ctx.Global().Duration("timeout");
      ran_ = true;
      return base::Ok();
    };
    return App{.name = "prog",
               .usage = "a program",
               .flags = {{.name = "connect", .default_value = "/sock"},
                         {.name = "timeout", .kind = FlagKind::kDuration, .default_value = "10s"}},
               .commands = {
                   {.name = "grp",
                    .aliases = {"g"},
                    .subcommands =
                        {{.name = "leaf",
                          .flags = {{.name = "id"},
                                    {.name = "quiet", .kind = FlagKind::kBool},
                                    {.name = "n", .kind = FlagKind::kInt64, .default_value = "10"},
                                    {.name = "label", .kind = FlagKind::kStringSlice}},
                          .action = keep},
                         {.name = "run",
                          .flags = {{.name = "id"}},
                          .stop_at_first_arg = true,
                          .action = keep}}},
               }};
  }
  // Clears the flag and both writers, so checks see this run alone. seen_ and the saved global
  // values are not cleared: after a run that never reaches the action they still hold the previous
  // one's.
  base::Result<> Run(std::vector<std::string> args) {
    ran_ = false;
    out_ = {};
    err_ = {};
    return cli::Run(MakeApp(), args, out_, err_);
  }

  Context seen_;
  std::string global_connect_;
  base::Duration global_timeout_ = 0;
  bool ran_ = false;
  base::io::StringWriter out_, err_;
};

TEST_F(CliTest, OptionSpellings) {
  // The cases fix these rules: a value splits at its first "=", so "--id=x=y" gives "x=y"; the
  // next argument is taken as the value even if it starts with a dash; the last of repeated
  // options wins; integer prefixes choose the base, so "0x10" is 16, "010" is 8 and "0b101" is 5.
  struct Case {
    std::vector<std::string> args;
    std::string id;
    bool quiet;
    int64_t n;
  } cases[] = {
      {{"grp", "leaf"}, "", false, 10},
      {{"grp", "leaf", "--id", "x"}, "x", false, 10},
      {{"grp", "leaf", "-id", "x", "-quiet"}, "x", true, 10},
      {{"g", "leaf", "--id=x=y", "--quiet=false", "-n=-3"}, "x=y", false, -3},
      {{"grp", "leaf", "--id", "-dash", "--n", "0x10"}, "-dash", false, 16},
      {{"grp", "leaf", "--quiet=T", "--n", "010", "--id", "a", "--id", "b"}, "b", true, 8},
      {{"grp", "leaf", "--n", "0b101"}, "", false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_THAT(Run(c.args), IsOk());
    EXPECT_TRUE(ran_);
    EXPECT_EQ(seen_.String("id"), c.id);
    EXPECT_EQ(seen_.Bool("quiet"), c.quiet);
    EXPECT_EQ(seen_.Int64("n"), c.n);
    // No case passes an empty id explicitly, so a non-empty expected id is the same as the option
    // having been given.
    EXPECT_EQ(seen_.IsSet("id"), !c.id.empty());
  }
}

TEST_F(CliTest, GlobalOptionsComeBeforeTheCommand) {
  ASSERT_THAT(Run({"-connect", "/other", "--timeout=1m30s", "grp", "leaf"}), IsOk());
  EXPECT_EQ(global_connect_, "/other");
  EXPECT_EQ(global_timeout_, 90 * base::kSecond);
  // Without the options the defaults return, with nothing carried over from the run above.
  ASSERT_THAT(Run({"grp", "leaf"}), IsOk());
  EXPECT_EQ(global_connect_, "/sock");
  EXPECT_EQ(global_timeout_, 10 * base::kSecond);
  // A global option after the command is the command's, which has none.
  EXPECT_THAT(Run({"grp", "leaf", "--connect", "/x"}),
              ErrorMessage("flag provided but not defined: -connect"));
}

TEST_F(CliTest, ArgumentsOptionsAndTheEndOfOptions) {
  // "a" does not end the options here, a lone "-" is an argument, and the first "--" is dropped
  // while everything after it is kept as typed. That is why "--id" lands among the arguments and
  // id stays empty.
  ASSERT_THAT(Run({"grp", "leaf", "a", "--quiet", "b", "--label", "k=v", "--label", "k=w", "-",
                   "--", "--id", "c"}),
              IsOk());
  EXPECT_THAT(seen_.Args(), ElementsAre("a", "b", "-", "--id", "c"));
  EXPECT_TRUE(seen_.Bool("quiet"));
  EXPECT_EQ(seen_.String("id"), "");
  // A repeated slice option appends in order, unlike a string option, where the last value
  // replaces the earlier ones.
  EXPECT_THAT(seen_.StringSlice("label"), ElementsAre("k=v", "k=w"));
  EXPECT_EQ(seen_.Arg(0), "a");
  EXPECT_EQ(seen_.Arg(9), "");

  // A command whose arguments are a command to run keeps their options.
  ASSERT_THAT(Run({"grp", "run", "--id", "c1", "sh", "-c", "ls --id", "--id", "x"}), IsOk());
  // The "--id" before "sh" belongs to the command; the one after it is left unparsed, so it cannot
  // overwrite "c1".
  EXPECT_EQ(seen_.String("id"), "c1");
  EXPECT_THAT(seen_.Args(), ElementsAre("sh", "-c", "ls --id", "--id", "x"));
  ASSERT_THAT(Run({"grp", "run", "--", "--id"}), IsOk());
  EXPECT_THAT(seen_.Args(), ElementsAre("--id"));
  // "run" defines no label option, and an undefined name reads as an empty list.
  EXPECT_THAT(seen_.StringSlice("label"), IsEmpty());
}

TEST_F(CliTest, ParseErrorsAreReturnedWithTheUsage) {
  // Messages name an option with one dash however it was typed. The integer in the range case is
  // 2^63, one above the int64 maximum.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--timeout", "x", "grp"},
       "invalid value \"x\" for flag -timeout: time: invalid duration \"x\""},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"grp", "leaf", "---id"}, "bad flag syntax: ---id"},
      {{"grp", "leaf", "-=x"}, "bad flag syntax: -=x"},
      {{"grp", "leaf", "--quiet=maybe"}, "invalid value \"maybe\" for flag -quiet: parse error"},
      {{"grp", "leaf", "--n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"grp", "leaf", "--n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"grp", "leaf", "--help=nope"}, "invalid value \"nope\" for flag -help: parse error"},
      {{"nope"}, "unknown command \"nope\""},
      {{"grp", "nope"}, "unknown command \"nope\" for \"prog grp\""},
      {{"help", "nope"}, "unknown command \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(Run(c.args), ErrorMessage(c.error));
    EXPECT_FALSE(ran_);
    // The usage text follows the error after a blank line, and goes to the error writer.
    EXPECT_THAT(err_.str(), ::testing::StartsWith("Incorrect Usage: " + c.error + "\n\nNAME:\n"));
  }
}

TEST_F(CliTest, HelpAndVersion) {
  ASSERT_THAT(Run({"grp", "leaf", "--help"}), IsOk());
  EXPECT_FALSE(ran_);
  // Descriptions start two columns past the widest entry, "--label value", and an entry without a
  // description gets no trailing spaces.
  EXPECT_EQ(out_.str(),
            "NAME:\n   prog grp leaf\n\nUSAGE:\n   prog grp leaf [command options] [arguments...]\n"
            "\nOPTIONS:\n"
            "   --id value\n"
            "   --quiet\n"
            "   --n value      (default: 10)\n"
            "   --label value\n"
            "   --help, -h     show help\n");
  // Copied because each Run replaces out_. The help command must give the same text, with "grp" in
  // it even when reached through the alias "g".
  std::string leaf_help = out_.str();
  ASSERT_THAT(Run({"grp", "help", "leaf"}), IsOk());
  EXPECT_EQ(out_.str(), leaf_help);
  ASSERT_THAT(Run({"h", "g", "leaf"}), IsOk());
  EXPECT_EQ(out_.str(), leaf_help);

  // A command with sub-commands but no argument prints its help and succeeds.
  ASSERT_THAT(Run({"g"}), IsOk());
  EXPECT_THAT(out_.str(), HasSubstr("NAME:\n   prog grp\n"));
  EXPECT_THAT(out_.str(), HasSubstr("COMMANDS:\n   leaf\n   run\n   help, h  "));

  ASSERT_THAT(Run({"--version"}), IsOk());
  // MakeApp sets no version, so the space before the newline remains.
  EXPECT_EQ(out_.str(), "prog version \n");
  App app = MakeApp();
  app.version = "1.2\ncommit: abc";
  // These writers are not reset between the two direct calls, so the later checks look for
  // substrings in the accumulated text.
  base::io::StringWriter out, err;
  ASSERT_THAT(cli::Run(app, {"-v"}, out, err), IsOk());
  EXPECT_EQ(out.str(), "prog version 1.2\ncommit: abc\n");
  ASSERT_THAT(cli::Run(app, {}, out, err), IsOk());
  EXPECT_THAT(out.str(), HasSubstr("VERSION:\n   1.2\n   commit: abc\n\n"));
  EXPECT_THAT(out.str(), HasSubstr("   --timeout value  (default: 10s)\n"));
  EXPECT_THAT(out.str(), HasSubstr("   --connect value  (default: \"/sock\")\n"));
  EXPECT_THAT(out.str(), HasSubstr("   grp, g\n"));
}

TEST(ValueParsersTest, BoolAndInt64) {
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_THAT(ParseBool(t), IsOkAndHolds(true));
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_THAT(ParseBool(f), IsOkAndHolds(false));
  }
  EXPECT_THAT(ParseBool("yes"), ErrorMessage("parse error"));
  // The minimum's magnitude is one more than the maximum, so it cannot be parsed as a positive
  // int64 and then negated.
  EXPECT_THAT(ParseInt64("-9223372036854775808"),
              IsOkAndHolds(std::numeric_limits<int64_t>::min()));
  EXPECT_THAT(ParseInt64("9223372036854775807"), IsOkAndHolds(std::numeric_limits<int64_t>::max()));
  EXPECT_THAT(ParseInt64("0o17"), IsOkAndHolds(15));
  EXPECT_THAT(ParseInt64("+0"), IsOkAndHolds(0));
  // A sign or prefix needs digits after it, a leading 0 means octal and so rules out 8, and spaces
  // are not skipped.
  for (std::string bad : {"", "-", "0x", "08", "12a", " 1", "0b2"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseInt64(bad), ErrorMessage("parse error"));
  }
  EXPECT_THAT(ParseInt64("-9223372036854775809"), ErrorMessage("value out of range"));
}

}  // namespace
}  // namespace cmd::ostrelctl::cli
