/*
 * Runs the built molvar binary as a child process and checks its output, error text and exit
 * status. Most tests go through Molvar, which folds success and failure into one plain record;
 * RunMolvar keeps the raw result and lets a test choose argument 0, by which the binary decides
 * whether to act as a helper child or as the command line. The store fixture adds a temporary
 * configuration, so those tests work on roots of their own. Some outputs are read by outside tools
 * such as python3 and jq, which must be installed at the paths given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/builtins.h"
#include "image/transports/transports.h"
#include "storage/pkg/archive/extract.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace {

using ::testing::HasSubstr;
using testing_support::IsOkAndHolds;

// Runs the molvar binary with `argv0` as argument 0.
base::Result<base::RunOutput> RunMolvar(const std::string& argv0, std::vector<std::string> args,
                                        std::string_view input = {},
                                        std::optional<std::vector<std::string>> env = {}) {
  // The argument list includes argument 0, while the program to start is named separately by the
  // path. That is what lets a test run the same binary under another name.
  args.insert(args.begin(), argv0);
  return base::Run({.path = MOLVAR_BINARY, .args = std::move(args), .env = std::move(env)}, input);
}

TEST(MolvarTest, BuiltinsIncludeTheImageTransports) {
  // The test main registered them.
  EXPECT_NE(image::transports::Get("ostree"), nullptr);
}

// What a run of the binary gave: its outputs and exit status.
struct Ran {
  std::string out, err;
  int status = 0;
};

// Never fails itself: success gives status 0, a child that ended with an error gives its own
// outputs and exit code, and any other failure gives -1 with the reason in `err`. Tests can
// therefore compare the fields without first checking a result.
Ran Molvar(std::vector<std::string> args, std::optional<std::vector<std::string>> env = {},
           const std::string& binary = MOLVAR_BINARY) {
  args.insert(args.begin(), "molvar");
  auto r = base::Run({.path = binary, .args = std::move(args), .env = std::move(env)});
  if (r.ok()) return {r->out, r->err, 0};
  const auto* exit = r.error().As<base::ExitError>();
  if (exit == nullptr) return {"", r.error().Message(), -1};
  return {exit->stdout_text, exit->stderr_text, exit->exit_code};
}

// Runs a tool on `input` and returns its standard output.
std::string Tool(std::vector<std::string> args, std::string_view input) {
  // Copied before `args` is moved from; the first entry serves both as the path and as argument 0.
  std::string path = args[0];
  auto r = base::Run({.path = path, .args = std::move(args)}, input);
  // A failing tool is recorded as a test failure and gives an empty string, so the caller's
  // comparison still runs.
  EXPECT_OK(r);
  return r.ok() ? r->out : "";
}

// The names are near misses: one has a helper's name only as the last part of a path, the other
// has one letter too many. Neither may start the helper. The error of `tag` without arguments
// shows that the command line ran instead.
TEST(MolvarTest, WithoutAnEntryPointNameItRunsTheCommandLine) {
  for (std::string argv0 : {"molvar", "/usr/bin/storage-untar", "storage-untarx"}) {
    SCOPED_TRACE(argv0);
    auto r = RunMolvar(argv0, {"tag"});
    ASSERT_FALSE(r.ok());
    const auto* exit = r.error().As<base::ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_code, 1);
    EXPECT_EQ(exit->stderr_text, "image name and at least one new name must be specified\n");
  }
}

TEST(MolvarTest, HelpListsTheCommandsInOrder) {
  Ran r = Molvar({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading starts at this heading so that indented lines before it, such as options, are not
  // taken for commands.
  size_t at = r.out.find("Subcommands:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::vector<std::string> names;
  std::string_view rest = std::string_view(r.out).substr(at);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // A command's line has exactly two spaces before its name; deeper indents are continuations.
    // The name ends at the first comma or space: in "  umount, unmount" the comma is at 8, so 6
    // characters from 2 give "umount" and the alias is left out.
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
      names.emplace_back(line.substr(2, line.find_first_of(", ", 2) - 2));
    }
  }
  EXPECT_THAT(names,
              ::testing::ElementsAre("diff", "export", "history", "images", "info", "inspect",
                                     "load", "logs", "mount", "ps", "pull", "push", "rename", "rm",
                                     "rmi", "save", "stats", "stop", "tag", "umount", "version"));
  EXPECT_THAT(
      r.out,
      HasSubstr("  umount, unmount             Unmount a working container's root filesystem\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "  rm                          molvar rm will remove one or more containers from the "
          "host.  The container name or ID can be used.\n"));
  EXPECT_THAT(r.out, HasSubstr("--storage-opt TEXT"));
  // Without arguments the program prints the same text as with --help.
  EXPECT_EQ(Molvar({}).out, r.out);

  Ran info = Molvar({"info", "--help"});
  ASSERT_EQ(info.status, 0);
  EXPECT_THAT(info.out, HasSubstr("Usage: molvar info [OPTIONS]"));
  EXPECT_THAT(info.out, HasSubstr("-D,--debug"));
  EXPECT_THAT(Molvar({"diff", "-h"}).out, HasSubstr("Usage: molvar diff [OPTIONS] ID-NAME"));
}

// A store on temporary vfs roots, named by a temporary configuration file.
class MolvarStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    // Has to come before the configuration is written, because Root() and RunRoot() build their
    // paths from dir_. Holding it in the fixture also keeps the directory for the whole test.
    dir_ = std::move(*dir);
    conf_ = dir_.Join("ostrel.conf");
    ASSERT_OK(base::WriteFile(
        conf_, "[ostrel]\nroot = \"" + Root() + "\"\nrunroot = \"" + RunRoot() +
                   "\"\nstorage_driver = \"vfs\"\nstorage_option = [\"vfs.from=file\"]\n"));
  }
  std::string Root() const { return dir_.Join("root"); }
  std::string RunRoot() const { return dir_.Join("run"); }
  // Runs molvar with the temporary configuration.
  Ran Run(std::vector<std::string> args) {
    // The configuration option is global, so it goes before everything else. Callers may then
    // start their own arguments with further global options ahead of the command name.
    args.insert(args.begin(), {"--config", conf_});
    return Molvar(std::move(args));
  }
  // Takes global options only and adds the command after them. Output that does not parse is
  // reported as a failure and gives a null value, on which the callers' lookups by key still work
  // and simply compare unequal.
  nlohmann::json InfoJSON(std::vector<std::string> global) {
    global.insert(global.end(), {"info", "--format", "json"});
    Ran r = Run(global);
    EXPECT_EQ(r.status, 0) << r.err;
    try {
      return nlohmann::json::parse(r.out);
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return {};
    }
  }

  base::TempDir dir_;
  std::string conf_;
};

TEST_F(MolvarStoreTest, AFailingCommandWritesItsErrorOnce) {
  // An empty `err` marks the case that must succeed.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"unmount"}, "container ID must be specified\n"},
      {{"info", "--root", "x"}, "flag provided but not defined: -root\n"},
      {{"info", "--format", "{{.a%}}"},
       "template parsing error: template: image:1: bad character U+0025 '%'\n"},
      {{"info", "--format", "{{.host.nope.x}} {{printf \"%d\" .store.GraphRoot}}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    // Mistakes met while a template runs are printed rather than failing the command: a path
    // through missing keys gives "<no value>", and %d applied to a string gives "%!d(string=...)".
    // Only a template that does not parse, as in the case before, is an error.
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "<no value> %!d(string=" + Root() + ")\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // With debug the error is a log line at error level, the text as it is;
    // an option error comes before the switch is read.
    std::vector<std::string> debug = c.args;
    // Goes in front of the command name because it is a global option; Run then puts --config
    // before it.
    debug.insert(debug.begin(), "-debug");
    Ran d = Run(debug);
    EXPECT_EQ(d.status, 1);
    // The expected text ends in a newline, which would not appear inside the quoted log message.
    std::string text = c.err.substr(0, c.err.size() - 1);
    if (text.starts_with("flag provided")) {
      EXPECT_EQ(d.err, c.err);
    } else {
      EXPECT_THAT(d.err, ::testing::ContainsRegex("time=\"[0-9T:.Z-]+\" level=error msg="));
      EXPECT_THAT(d.err, HasSubstr("level=error msg=\"" + text + "\"\n"));
    }
  }
}

// Options on the command line win over the file, each on its own: what is not given still comes
// from the file. The first report, without options, sets the base that the later ones are compared
// against.
TEST_F(MolvarStoreTest, ConfigurationPrecedence) {
  nlohmann::json file = InfoJSON({});
  EXPECT_EQ(file["store"]["GraphRoot"], Root());
  EXPECT_EQ(file["store"]["RunRoot"], RunRoot());
  EXPECT_EQ(file["store"]["GraphDriverName"], "vfs");
  EXPECT_EQ(file["store"]["GraphOptions"], nlohmann::json::array({"vfs.from=file"}));

  // root alone keeps the file's run root and driver.
  std::string other = dir_.Join("other-root");
  nlohmann::json root = InfoJSON({"-root=" + other});
  EXPECT_EQ(root["store"]["GraphRoot"], other);
  EXPECT_EQ(root["store"]["RunRoot"], RunRoot());
  EXPECT_EQ(root["store"]["GraphDriverName"], "vfs");

  // Given storage options replace the list and are never split at commas.
  nlohmann::json opts = InfoJSON({"--storage-opt", "x=1", "--storage-opt=y=2,z=3"});
  // Two uses of the option give two entries, with "y=2,z=3" kept whole, and the file's
  // "vfs.from=file" is gone rather than added to.
  EXPECT_EQ(opts["store"]["GraphOptions"], nlohmann::json::array({"x=1", "y=2,z=3"}));
}

TEST_F(MolvarStoreTest, InfoForms) {
  Ran yaml = Run({"info"});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_TRUE(yaml.out.ends_with("\n\n"));
  // A real YAML parser reads the output, so the test checks its meaning and not its layout. It
  // also shows that the processor count is a number rather than quoted text, and that "debug" is
  // absent when not asked for.
  std::string parsed =
      Tool({"/usr/bin/python3", "-c",
            "import sys, yaml\n"
            "d = yaml.safe_load(sys.stdin)\n"
            "print(sorted(d), d['store']['GraphDriverName'], d['store']['ImageStore']['number'],\n"
            "      type(d['host']['cpus']).__name__, d['host']['os'])\n"},
           yaml.out);
  EXPECT_EQ(parsed, "['host', 'store'] vfs 0 int linux\n");

  Ran json = Run({"info", "-format=json", "-D"});
  ASSERT_EQ(json.status, 0) << json.err;
  // jq lists the keys in sorted order, so the expected text begins with "debug host store"
  // whatever order the report was written in; the compiler and the root follow.
  EXPECT_EQ(Tool({"/usr/bin/jq", "-r", "[keys[], .debug.compiler, .store.GraphRoot] | join(\" \")"},
                 json.out),
            "debug host store gcc " + Root() + "\n");
  EXPECT_TRUE(json.out.starts_with("{\n    \""));

  Ran host = Run({"info", "--format", "{{.host.hostname}}"});
  ASSERT_EQ(host.status, 0) << host.err;
  // The tool ends its line with a newline, so this also requires the template output to end with
  // exactly one.
  EXPECT_EQ(host.out, Tool({"/usr/bin/hostname"}, ""));

  // A root that is a regular file: the store section is only its error,
  // and the command still succeeds.
  std::string file = dir_.Join("a-file");
  ASSERT_OK(base::WriteFile(file, "x"));
  Ran broken = Run({"--root", file, "info", "--format", "json"});
  ASSERT_EQ(broken.status, 0) << broken.err;
  // Listing the section's keys proves that "error" is the only one; the second value shows that
  // the host section was still filled in.
  EXPECT_EQ(Tool({"/usr/bin/jq", "-r",
                  "[(.store | keys[]), (.host | has(\"hostname\"))] | map(tostring) | join(\" \")"},
                 broken.out),
            "error true\n");
}

TEST(MolvarVersionTest, LinesWithAndWithoutStamps) {
  std::string compiler = std::string("Compiler:      ") + __VERSION__ + "\n";
  Ran plain = Molvar({"version"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "Version:       \n" + compiler + "OS/Arch:       linux/amd64\n");

  // The build time prints in local time, so the zone is fixed to make the expected line the same
  // on each machine.
  std::vector<std::string> env = {"TZ=UTC"};
  Ran stamped = Molvar({"version"}, env, MOLVAR_STAMPED_BINARY);
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  EXPECT_EQ(stamped.out, "Version:       1.2.3-test\n" + compiler +
                             "Git Commit:    0123abcd\nBuilt:         Fri Jul 14 02:40:00 2017\n"
                             "OS/Arch:       linux/amd64\n");
  // This option prints the bare version and a newline, so the binary without stamps gives an empty
  // line.
  EXPECT_EQ(Molvar({"--version"}, env, MOLVAR_STAMPED_BINARY).out, "1.2.3-test\n");
  EXPECT_EQ(Molvar({"--version"}).out, "\n");
  // The store section may fail; only the debug section is read. The roots
  // are temporary so that the test leaves nothing on the host.
  auto roots = base::TempDir::Make();
  ASSERT_OK(roots);
  // The keys contain a space, which the dotted form of a template cannot name, so `index` looks
  // them up.
  Ran debug = Molvar({"--config", "", "--root", roots->Join("root"), "--runroot",
                      roots->Join("run"), "--storage-driver", "vfs", "info", "-D", "--format",
                      "{{index .debug \"molvar version\"}} {{index .debug \"git commit\"}}"},
                     env, MOLVAR_STAMPED_BINARY);
  EXPECT_EQ(debug.out, "1.2.3-test 0123abcd\n");
}

TEST(MolvarTest, UnderAnEntryPointNameItRunsThatChild) {
  SKIP_UNLESS_ROOT();
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  // The file's 10 bytes are what the child must report as the layer size below.
  std::string tar = testing_support::BuildTar({testing_support::TarFile("f", "0123456789")});
  auto applied =
      RunMolvar("storage-applyLayer", {tmp->path()}, tar, std::vector<std::string>{"OPT=null"});
  ASSERT_OK(applied);
  EXPECT_EQ(applied->out, "{\"layerSize\":10}\n");
  EXPECT_THAT(base::ReadFile(tmp->Join("f")), IsOkAndHolds("0123456789"));

  // The untar child reads its options from descriptor 3; without it, it
  // fails the way its protocol says: the text alone, exit status 1.
  auto untar = RunMolvar("storage-untar", {tmp->path()}, tar);
  ASSERT_FALSE(untar.ok());
  const auto* exit = untar.error().As<base::ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(exit->stderr_text, HasSubstr("bad file descriptor"));
  EXPECT_NE(exit->stderr_text.back(), '\n');

  // The overlay driver's mount child comes with the driver's registration:
  // it changes into its directory and refuses a target that is not there.
  auto mount = RunMolvar("storage-mountfrom", {tmp->path()},
                         R"({"Device":"overlay","Target":"missing","Type":"overlay",)"
                         R"("Label":"","Flag":0})");
  ASSERT_FALSE(mount.ok());
  // The pointer is taken again from this run's error; the old one refers to the untar child's.
  exit = mount.error().As<base::ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(exit->stderr_text, HasSubstr("mount overlay on missing"));
}

}  // namespace
