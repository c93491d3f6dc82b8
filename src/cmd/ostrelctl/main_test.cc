// The program run as a process against the stand-in daemon: the requests
// each command sends and exactly what it prints.

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/ostrelctl/api.pb.h"
#include "cmd/ostrelctl/commands.h"
#include "cmd/ostrelctl/standin/fake_daemon.h"
#include "cmd/ostrelctl/standin/run.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace cmd::ostrelctl {
namespace {

using standin::FakeDaemon;
using standin::Outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The message of the fatal log line that ends standard error, unquoted.
std::string FatalMessage(const std::string& err) {
  constexpr std::string_view kTag = "level=fatal msg=\"";
  size_t start = err.rfind(kTag);
  // The last fatal tag is taken, since usage text may stand before it. If the tag or the closing
  // quote and newline are not there, the whole output is returned inside a marker, so that a
  // failing comparison shows what was printed.
  if (start == std::string::npos || !err.ends_with("\"\n"))
    return "<no fatal line in: " + err + ">";
  // Cuts off the tag in front and the two closing characters, the quote and the newline. For a
  // message "ab" the line is 17 + 2 + 2 = 21 characters long, and 21 - 17 - 2 leaves 2.
  std::string_view quoted(err.data() + start + kTag.size(), err.size() - start - kTag.size() - 2);
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    // Undoes the escapes of the log format: \n and \t become control characters, and any other
    // escaped character, such as a quote or backslash, stands for itself. A backslash at the very
    // end is kept as it is.
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      char c = quoted[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

// Every test gets a fresh directory with a fake daemon listening in it. A test sets replies or
// failures by method name, runs the real binary, and then compares its output and the requests the
// daemon recorded.
class OstrelctlTest : public ::testing::Test {
 protected:
  // The daemon is started before any run, so a command that reaches it need not wait for the
  // connection.
  void SetUp() override {
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "ostrelctl"));
    socket_ = dir_.Join("ostrel.sock");
    daemon_ = ASSERT_OK_AND_GET(FakeDaemon::Start(socket_));
  }

  // Runs the program with `--connect <socket>` in front of `args`, in the
  // UTC zone, in the test's directory.
  Outcome Run(const std::vector<std::string>& args, bool connect = true) {
    base::ProcessOptions o{.path = OSTRELCTL_BINARY,
                           .args = {"ostrelctl"},
                           .env = std::vector<std::string>{"TZ=UTC"},
                           .dir = dir_.path()};
    // Tests that write the global options themselves pass false, since --connect would otherwise
    // already stand in front of theirs.
    if (connect) o.args.insert(o.args.end(), {"--connect", socket_});
    o.args.insert(o.args.end(), args.begin(), args.end());
    return standin::RunToEnd(o);
  }

  // Expects the run to fail through the fatal path with `message`.
  void ExpectFatal(const Outcome& o, const std::string& message) {
    // Standard output must be empty too: a command that fails may not leave half a result there.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(FatalMessage(o.err), message);
    EXPECT_EQ(o.out, "");
  }

  // Returns the full path, but tests may also use the bare name, because the program runs in this
  // same directory.
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    EXPECT_OK(base::WriteFile(path, text));
    return path;
  }

  // Declared before the daemon and so destroyed after it, which keeps the socket's directory in
  // place until the daemon has stopped.
  base::TempDir dir_;
  std::string socket_;
  std::unique_ptr<FakeDaemon> daemon_;
};

// --- start-up, options and the connection ---

TEST_F(OstrelctlTest, OptionsAreAcceptedAsOperatorsTypeThem) {
  // All four fields differ, so a field printed in the wrong place would show.
  runtime::VersionResponse v;
  v.set_version("0.1.0");
  v.set_runtime_name("ostrel");
  v.set_runtime_version("1.0.0-dev");
  v.set_runtime_api_version("v1alpha1");
  daemon_->Reply("Version", v);
  const std::string want =
      "VersionResponse: Version: 0.1.0, RuntimeName: ostrel, RuntimeVersion: 1.0.0-dev, "
      "RuntimeApiVersion: v1alpha1\n";
  // Covers one and two dashes, the value after a space or an equals sign, both orders of the
  // options, and a duration made of two units.
  std::vector<std::vector<std::string>> spellings = {
      {"--connect", socket_, "runtimeversion"},
      {"-connect", socket_, "runtimeversion"},
      {"--connect=" + socket_, "--timeout=2s", "runtimeversion"},
      {"-timeout", "1m30s", "-connect=" + socket_, "runtimeversion"},
  };
  for (const auto& args : spellings) {
    SCOPED_TRACE(args[0]);
    Outcome o = Run(args, false);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want);
  }
  auto requests = daemon_->Requests<runtime::VersionRequest>("Version");
  ASSERT_EQ(requests.size(), spellings.size());
  // What is sent is the client's own API version, not the 0.1.0 that the daemon puts in its reply.
  EXPECT_EQ(requests[0].version(), "v1alpha1");
}

TEST_F(OstrelctlTest, NoDaemonFailsToConnectTwiceAfterTheTimeout) {
  std::string missing = dir_.Join("missing.sock");
  auto start = std::chrono::steady_clock::now();
  // A socket that does not exist fails at once, yet the program keeps trying until its two seconds
  // are up. This is why the message holds both the deadline and the last connect error.
  Outcome o = Run({"--connect", missing, "--timeout", "2s", "image", "list"}, false);
  auto took = std::chrono::steady_clock::now() - start;
  // The doubled prefix is expected, and the test pins it.
  ExpectFatal(o, "failed to connect: failed to connect: context deadline exceeded: dial unix " +
                     missing + ": connect: no such file or directory");
  // The lower bound leaves 100 ms for clock differences. The upper one is wide so that a slow
  // machine does not fail the test, but still below the default time-out of ten seconds.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(OstrelctlTest, TheDefaultSocketIsTheDaemonsOwn) {
  // One millisecond keeps the test short. The cause after "connect: " is left open because it
  // depends on what the machine has at that path.
  Outcome o = Run({"--timeout", "1ms", "pod", "list"}, false);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(FatalMessage(o.err), StartsWith("failed to connect: failed to connect: "));
  EXPECT_THAT(FatalMessage(o.err), HasSubstr("dial unix /var/run/ostrel.sock: connect: "));
}

TEST_F(OstrelctlTest, ParserErrorsEndThroughTheFatalPath) {
  // Global options must stand before the command: `image list --timeout` is refused although
  // --timeout exists globally. `ctr stop` has a --timeout of its own that takes an integer, hence
  // the plain "parse error" in place of a duration message.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--timeout", "soon", "image", "list"},
       "invalid value \"soon\" for flag -timeout: time: invalid duration \"soon\""},
      {{"--nope", "image", "list"}, "flag provided but not defined: -nope"},
      {{"image", "list", "--timeout"}, "flag provided but not defined: -timeout"},
      {{"ctr", "stop", "--timeout", "ten", "--id", "x"},
       "invalid value \"ten\" for flag -timeout: parse error"},
      {{"pod", "run", "--config"}, "flag needs an argument: -config"},
      {{"pods"}, "unknown command \"pods\""},
      {{"pod", "start"}, "unknown command \"start\" for \"ostrelctl pod\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = Run(c.args);
    ExpectFatal(o, c.message);
    // The error is written twice: first with the usage text for the reader, then as the fatal line
    // that FatalMessage picks out.
    EXPECT_THAT(o.err, StartsWith("Incorrect Usage: " + c.message + "\n\nNAME:\n"));
  }
  // Parsing fails before any command runs, so the daemon must not have been called.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());
}

TEST_F(OstrelctlTest, HelpListsCommandsAndOptionsInOrder) {
  Outcome o = Run({"--help"}, false);
  EXPECT_EQ(o.status, 0);
  // Compared as a whole, because the order of the commands and the column widths are part of what
  // is promised. Commands without usage text show their names alone.
  EXPECT_EQ(o.out,
            "NAME:\n"
            "   ostrelctl - client for ostrel\n"
            "\n"
            "USAGE:\n"
            "   ostrelctl [global options] command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   pod\n"
            "   container, ctr\n"
            "   runtimeversion  get runtime version information\n"
            "   image\n"
            "   info            get ostrel daemon info\n"
            "   help, h         show the commands, or the help of one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --connect value  Socket to connect to (default: \"/var/run/ostrel.sock\")\n"
            "   --timeout value  Timeout of connecting to server (default: 10s)\n"
            "   --help, -h       show help\n"
            "   --version, -v    print the version\n");
  // No arguments at all, -h and the help command show the same.
  EXPECT_EQ(Run({}, false).out, o.out);
  EXPECT_EQ(Run({"-h"}, false).out, o.out);
  // The help command and the help option must not drift apart, so their texts are compared with
  // each other.
  EXPECT_EQ(Run({"help"}, false).out, o.out);

  Outcome ctr = Run({"ctr", "help"});
  EXPECT_EQ(ctr.status, 0);
  // The alias `ctr` is resolved first, so the help shows the full name `container`.
  EXPECT_THAT(ctr.out, HasSubstr("NAME:\n   ostrelctl container\n"));
  // The column is as wide as the longest name, `execsync`, plus two spaces.
  EXPECT_THAT(ctr.out, HasSubstr("COMMANDS:\n"
                                 "   create    create a container\n"
                                 "   inspect   get container info from ostrel daemon\n"
                                 "   start     start a container\n"
                                 "   stop      stop a container\n"
                                 "   remove    remove a container\n"
                                 "   status    get the status of a container\n"
                                 "   list      list containers\n"
                                 "   execsync  exec a command synchronously in a container\n"
                                 "   exec      prepare a streaming endpoint to execute a command "
                                 "in the container\n"
                                 "   help, h   show the commands, or the help of one command\n"));
  Outcome stop = Run({"container", "stop", "--help"});
  EXPECT_EQ(stop.status, 0);
  // The default of 10 is shown for the time-out; --id has no default and shows none.
  EXPECT_EQ(stop.out,
            "NAME:\n"
            "   ostrelctl container stop - stop a container\n"
            "\n"
            "USAGE:\n"
            "   ostrelctl container stop [command options] [arguments...]\n"
            "\n"
            "OPTIONS:\n"
            "   --id value       id of the container\n"
            "   --timeout value  seconds to wait to kill the container after a graceful stop "
            "is requested (default: 10)\n"
            "   --help, -h       show help\n");
  // `help container stop` walks down the command tree and must end at the same text as `container
  // stop --help`.
  EXPECT_EQ(Run({"help", "container", "stop"}).out, stop.out);
  EXPECT_THAT(Run({"pod", "run", "-h"}).out,
              HasSubstr("OPTIONS:\n"
                        "   --config value  the path of a pod sandbox config file\n"
                        "   --name value    the name of the pod sandbox\n"
                        "   --label value   add key=value labels to the container\n"));
  // Help is answered without calling the daemon, even in the runs that name its socket.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());
}

TEST_F(OstrelctlTest, VersionWithEmptyStampsIsEmpty) {
  Outcome o = Run({"--version"}, false);
  EXPECT_EQ(o.status, 0);
  // The stamps are empty in the tested build, which leaves the space after "version" with nothing
  // behind it.
  EXPECT_EQ(o.out, "ostrelctl version \n");
  EXPECT_EQ(Run({"-v"}, false).out, o.out);
}

// Tests the function directly, since the binary can show only the stamps it was built with. The
// line break appears only between two non-empty stamps; "commit: " goes with the second alone.
TEST(VersionTextTest, TheNonEmptyStampsOnePerLine) {
  EXPECT_EQ(VersionText("1.0.0", "abc123"), "1.0.0\ncommit: abc123");
  EXPECT_EQ(VersionText("1.0.0", ""), "1.0.0");
  EXPECT_EQ(VersionText("", "abc123"), "commit: abc123");
  EXPECT_EQ(VersionText("", ""), "");
}

// --- pod sandboxes ---

TEST_F(OstrelctlTest, PodRunSendsTheFileAsReadWithNameAndLabels) {
  // Tries the reader's tolerance: keys match whatever their case, as with "METADATA" and
  // "NameSpace", an unknown key is skipped, and a second JSON value after the first is ignored.
  std::string config = WriteFile("pod.json", R"({
    "METADATA": {"Name": "from-file", "UID": "u1", "NameSpace": "ns", "Attempt": 2},
    "Hostname": "h", "LOG_DIRECTORY": "/var/log/pods",
    "dns_config": {"servers": ["8.8.8.8"], "Searches": ["x"]},
    "port_mappings": [{"protocol": 1, "container_port": 80, "host_port": 8080}],
    "labels": {"a": "file", "keep": "yes"},
    "annotations": {"note": "n"},
    "linux": {"cgroup_parent": "/cg", "security_context": {"namespace_options":
              {"host_network": true}, "run_as_user": {"value": 0}, "supplemental_groups": [1, 2]},
              "sysctls": {"k": "v"}},
    "no_such_key": [1, 2, 3]
  } {"second": "value ignored"})");
  runtime::RunPodSandboxResponse reply;
  reply.set_pod_sandbox_id("pod-123");
  daemon_->Reply("RunPodSandbox", reply);

  // The label `a` is given twice and the later value wins. An empty key and an empty value are
  // both legal, as long as there is exactly one equals sign.
  Outcome o = Run({"pod", "run", "--config", config, "--name", "from-option", "--label", "a=b",
                   "--label", "a=c", "--label", "=empty-key", "--label", "empty-value="});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "pod-123\n");
  auto requests = daemon_->Requests<runtime::RunPodSandboxRequest>("RunPodSandbox");
  ASSERT_EQ(requests.size(), 1u);
  const runtime::PodSandboxConfig& c = requests[0].config();
  // The option replaces only the name; the other metadata fields keep the values of the file.
  EXPECT_EQ(c.metadata().name(), "from-option");
  EXPECT_EQ(c.metadata().uid(), "u1");
  EXPECT_EQ(c.metadata().namespace_(), "ns");
  EXPECT_EQ(c.metadata().attempt(), 2u);
  EXPECT_EQ(c.hostname(), "h");
  EXPECT_EQ(c.log_directory(), "/var/log/pods");
  EXPECT_THAT(c.dns_config().servers(), ElementsAre("8.8.8.8"));
  ASSERT_EQ(c.port_mappings_size(), 1);
  // Enums are written as numbers in the file, and 1 is UDP.
  EXPECT_EQ(c.port_mappings(0).protocol(), runtime::UDP);
  EXPECT_EQ(c.port_mappings(0).host_port(), 8080);
  // The file's a=file is replaced by b and then by c, while its "keep" label, which no option
  // mentions, survives.
  EXPECT_THAT(c.labels(), UnorderedElementsAre(Pair("a", "c"), Pair("keep", "yes"),
                                               Pair("", "empty-key"), Pair("empty-value", "")));
  EXPECT_THAT(c.annotations(), UnorderedElementsAre(Pair("note", "n")));
  EXPECT_EQ(c.linux().cgroup_parent(), "/cg");
  EXPECT_TRUE(c.linux().security_context().namespace_options().host_network());
  // The user ID is 0, which is also the default, so the presence of the wrapper is what shows that
  // the value was carried over.
  EXPECT_TRUE(c.linux().security_context().has_run_as_user());
  EXPECT_THAT(c.linux().security_context().supplemental_groups(), ElementsAre(1, 2));
  EXPECT_THAT(c.linux().sysctls(), UnorderedElementsAre(Pair("k", "v")));
}

// The file has neither a labels map nor does the command give a name: the map must be created for
// the option's label, and the name must stay.
TEST_F(OstrelctlTest, PodRunWithoutNameKeepsTheFilesAndLabelsStartEmpty) {
  std::string config = WriteFile("pod.json", R"({"metadata": {"name": "file-name"}})");
  EXPECT_EQ(Run({"pod", "run", "--config", config, "--label", "x=y"}).status, 0);
  auto requests = daemon_->Requests<runtime::RunPodSandboxRequest>("RunPodSandbox");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].config().metadata().name(), "file-name");
  EXPECT_THAT(requests[0].config().labels(), UnorderedElementsAre(Pair("x", "y")));
}

TEST_F(OstrelctlTest, PodRunFailuresSendNothing) {
  std::string no_metadata = WriteFile("bare.json", R"({"hostname": "h"})");
  std::string not_json = WriteFile("bad.json", "{\"metadata\": ");
  // A number in quotes is not converted; the field is a uint32 and the string is refused.
  std::string wrong_kind = WriteFile("kind.json", R"({"metadata": {"attempt": "2"}})");
  // The first message has two spaces because `pod run` has no default config path, so the empty
  // path is printed between them. Label errors carry no prefix, as the labels are parsed outside
  // the wrapped call. "a" has no equals sign and "a=b=c" has two; both are refused.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pod", "run"}, "Creating the pod sandbox failed: config at  not found"},
      {{"pod", "run", "--config", "nope.json"},
       "Creating the pod sandbox failed: config at nope.json not found"},
      {{"pod", "run", "--config", no_metadata, "--label", "a"}, "incorrectly specified label: a"},
      {{"pod", "run", "--config", no_metadata, "--label", "a=b=c"},
       "incorrectly specified label: a=b=c"},
      {{"pod", "run", "--config", no_metadata, "--name", "n"},
       "Creating the pod sandbox failed: cannot set the name: the pod sandbox config has no "
       "metadata"},
      {{"pod", "run", "--config", wrong_kind},
       "Creating the pod sandbox failed: cannot unmarshal string into field \"attempt\" of type "
       "uint32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // ExpectFatal also checks that nothing was printed, so no pod ID can appear for a pod that was
    // not made.
    ExpectFatal(Run(c.args), c.message);
  }
  Outcome bad = Run({"pod", "run", "--config", not_json});
  EXPECT_EQ(bad.status, 1);
  // Only the start is compared, so the details of the parser's wording may change.
  EXPECT_THAT(FatalMessage(bad.err), StartsWith("Creating the pod sandbox failed: invalid JSON: "));
  // Covers the bad JSON run as well: in none of these cases may a request go out.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());
}

TEST_F(OstrelctlTest, PodStopRemoveAndStatusNeedAnId) {
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {"stop", "stopping the pod sandbox failed: ID cannot be empty"},
      {"remove", "removing the pod sandbox failed: ID cannot be empty"},
      {"status", "getting the pod sandbox status failed: ID cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each command keeps its own prefix in front of the shared text, which tells the user which
    // step failed.
    ExpectFatal(Run({"pod", c.command}), c.message);
  }
  // The check on the ID comes before the call, so the list of methods is still empty here.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());

  // No reply was set for this method, and the fake daemon then answers with success. The ID
  // printed is therefore the one from the command line.
  Outcome stop = Run({"pod", "stop", "--id", "p1"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "p1\n");
  // The ID is given here with one dash and an equals sign, which works for a command's options as
  // for the global ones.
  Outcome remove = Run({"pod", "remove", "-id=p2"});
  EXPECT_EQ(remove.out, "p2\n");
  EXPECT_EQ(daemon_->Requests<runtime::StopPodSandboxRequest>("StopPodSandbox")[0].pod_sandbox_id(),
            "p1");
  EXPECT_EQ(
      daemon_->Requests<runtime::RemovePodSandboxRequest>("RemovePodSandbox")[0].pod_sandbox_id(),
      "p2");
}

TEST_F(OstrelctlTest, DaemonErrorsComeBackInTheCommandsMessage) {
  // The code is spelled NotFound in the output, not NOT_FOUND as in the C++ enum. The quotes in
  // the text must also survive the escaping of the log line.
  daemon_->Fail("RemovePodSandbox", grpc::Status(grpc::StatusCode::NOT_FOUND, "no pod \"p\""));
  ExpectFatal(Run({"pod", "remove", "--id", "p"}),
              "removing the pod sandbox failed: rpc error: code = NotFound desc = no pod \"p\"");
  // A different service and another code, to show that the form of the message does not depend on
  // either.
  daemon_->Fail("ListImages", grpc::Status(grpc::StatusCode::UNKNOWN, "store broken"));
  ExpectFatal(Run({"image", "list"}),
              "listing images failed: rpc error: code = Unknown desc = store broken");
}

TEST_F(OstrelctlTest, PodStatusBlock) {
  // Each case gives a reply and the exact block it must print. The first has its labels out of
  // order, zeta before alpha, and expects them sorted. The second shows that present but empty
  // metadata still prints the attempt. The third has a state number without a name, printed as 7,
  // and a network without an address, which leaves the line's value empty.
  struct Case {
    std::string name;
    std::string reply;  // text format of the PodSandboxStatusResponse
    std::string want;
  } cases[] = {
      {"full",
       R"(status { id: "p1" metadata { name: "web" uid: "u" namespace: "default" attempt: 3 }
          state: SANDBOX_NOTREADY created_at: 1500000000500000000 network { ip: "10.0.0.2" }
          labels { key: "zeta" value: "1" } labels { key: "alpha" value: "2" }
          annotations { key: "a" value: "b" } })",
       "ID: p1\nName: web\nUID: u\nNamespace: default\nAttempt: 3\nStatus: SANDBOX_NOTREADY\n"
       "Created: 2017-07-14 02:40:00.5 +0000 UTC\nIP Address: 10.0.0.2\n"
       "Labels:\n\talpha -> 2\n\tzeta -> 1\nAnnotations:\n\ta -> b\n"},
      {"empty metadata, no network, no maps", R"(status { id: "p2" metadata {} created_at: 0 })",
       "ID: p2\nAttempt: 0\nStatus: SANDBOX_READY\nCreated: 1970-01-01 00:00:00 +0000 UTC\n"},
      {"no metadata, a state without a name",
       R"(status { id: "p3" state: 7 created_at: 1 network {} })",
       "ID: p3\nStatus: 7\nCreated: 1970-01-01 00:00:00.000000001 +0000 UTC\nIP Address: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::PodSandboxStatusResponse reply;
    // A typing error in a case makes the parse fail, and the test stops there instead of comparing
    // against a half-filled reply.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.reply, &reply));
    // Replaces the reply of the case before, so one daemon serves the whole loop.
    daemon_->Reply("PodSandboxStatus", reply);
    Outcome o = Run({"pod", "status", "--id", "p"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
  EXPECT_EQ(
      daemon_->Requests<runtime::PodSandboxStatusRequest>("PodSandboxStatus")[0].pod_sandbox_id(),
      "p");
}

TEST_F(OstrelctlTest, PodListBlocksQuietListsAndFilters) {
  runtime::ListPodSandboxResponse reply;
  // The two pods complement each other: the first has metadata and labels but no annotations, the
  // second has it the other way round, so each optional part is seen both present and absent.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(items { id: "p1" metadata { name: "web" attempt: 1 } state: SANDBOX_READY
               created_at: 1500000000000000000 labels { key: "app" value: "web" } }
         items { id: "p2" state: SANDBOX_NOTREADY created_at: 0
               annotations { key: "k" value: "v" } })",
      &reply));
  daemon_->Reply("ListPodSandbox", reply);

  Outcome o = Run({"pod", "list"});
  EXPECT_EQ(o.status, 0) << o.err;
  // A blank line follows every block, the last one included. Parts that are absent leave no
  // heading behind.
  EXPECT_EQ(o.out,
            "ID: p1\nName: web\nAttempt: 1\nStatus: SANDBOX_READY\n"
            "Created: 2017-07-14 02:40:00 +0000 UTC\nLabels:\n\tapp -> web\n\n"
            "ID: p2\nStatus: SANDBOX_NOTREADY\nCreated: 1970-01-01 00:00:00 +0000 UTC\n"
            "Annotations:\n\tk -> v\n\n");
  // Filtering is the daemon's work. The fake one ignores the filter and returns both pods, so the
  // output proves the quiet form and the recorded request proves the filter.
  Outcome quiet = Run({"pod", "list", "--quiet", "--state", "notready", "--id", "p", "--label",
                       "app=web", "--label", "tier=db"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "p1\np2\n");
  EXPECT_EQ(Run({"pod", "list", "--state", "ready"}).status, 0);

  auto requests = daemon_->Requests<runtime::ListPodSandboxRequest>("ListPodSandbox");
  // One request for each of the three runs above, in order; the indexes below rely on that.
  ASSERT_EQ(requests.size(), 3u);
  // Without options the filter is there, and empty.
  EXPECT_TRUE(requests[0].has_filter());
  EXPECT_FALSE(requests[0].filter().has_state());
  // No label options means an empty selector, not a selector with an empty entry.
  EXPECT_THAT(requests[0].filter().label_selector(), IsEmpty());
  const runtime::PodSandboxFilter& f = requests[1].filter();
  EXPECT_EQ(f.id(), "p");
  EXPECT_EQ(f.state().state(), runtime::SANDBOX_NOTREADY);
  // Repeated --label options add up when their keys differ.
  EXPECT_THAT(f.label_selector(), UnorderedElementsAre(Pair("app", "web"), Pair("tier", "db")));
  // "ready" is the zero value, so only the wrapper's presence carries it.
  EXPECT_TRUE(requests[2].filter().has_state());
  EXPECT_EQ(requests[2].filter().state().state(), runtime::SANDBOX_READY);
}

// The words are compared exactly: "Ready" fails for its capital, and "exited" fails because the
// option's word is "stopped", although the enum behind it is called exited.
TEST_F(OstrelctlTest, ListStateWordsAreExact) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"pod", "list", "--state", "Ready"}, "--state should be ready or notready"},
      {{"ctr", "list", "--state", "exited"},
       "--state should be one of created, running or stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // This error takes another way out than the others: a line with date and time in front and no
    // "level=fatal". MatchesRegex covers the whole text, so nothing else may be on standard error.
    EXPECT_THAT(o.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + c.line + "\n"));
  }
  // The state is checked before the request is sent, so the daemon has seen nothing.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());
}

// --- containers ---

TEST_F(OstrelctlTest, ContainerCreateNeedsThePodOption) {
  // The config file named here does not exist, yet the complaint is about the pod, which shows
  // that the option is checked before the file is read.
  ExpectFatal(Run({"ctr", "create", "--config", "whatever.json"}),
              "Please specify the id of the pod sandbox to which the container belongs via the "
              "--pod option");
  // An empty value given explicitly counts as given.
  ExpectFatal(Run({"ctr", "create", "--pod", ""}),
              "Creating container failed: config at config.json not found");
  // Both failures happen on the client's side.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());
}

TEST_F(OstrelctlTest, ContainerCreateReadsConfigJsonFromTheWorkingDirectory) {
  // Must be called config.json, the default of --config, because the run below gives no path. Its
  // keys again vary in case.
  WriteFile("config.json", R"({
    "Metadata": {"NAME": "c1", "attempt": 1}, "IMAGE": {"image": "busybox"},
    "command": ["/bin/sh"], "ARGS": ["-c", "true"], "working_dir": "/w",
    "envs": [{"key": "A", "value": "1"}],
    "mounts": [{"container_path": "/m", "host_path": "/h", "readonly": true, "propagation": 2}],
    "devices": [{"container_path": "/dev/x", "host_path": "/dev/y", "permissions": "rw"}],
    "annotations": {"n": "1"}, "log_path": "c1.log", "stdin": true, "stdin_once": true,
    "tty": true,
    "linux": {"resources": {"memory_limit_in_bytes": 1048576, "cpuset_cpus": "0-1"},
              "security_context": {"capabilities": {"add_capabilities": ["NET_ADMIN"]},
                                   "run_as_username": "nobody", "no_new_privs": true}}
  })");
  runtime::CreateContainerResponse reply;
  reply.set_container_id("ctr-1");
  daemon_->Reply("CreateContainer", reply);
  // The label comes from the option alone, since the file has no labels map.
  Outcome o = Run({"container", "create", "--pod", "p1", "--label", "k=v"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ctr-1\n");
  auto requests = daemon_->Requests<runtime::CreateContainerRequest>("CreateContainer");
  ASSERT_EQ(requests.size(), 1u);
  const runtime::CreateContainerRequest& r = requests[0];
  EXPECT_EQ(r.pod_sandbox_id(), "p1");
  // The request has room for the pod's config too, but the program sends only the pod's ID.
  EXPECT_FALSE(r.has_sandbox_config());
  const runtime::ContainerConfig& c = r.config();
  EXPECT_EQ(c.metadata().name(), "c1");
  EXPECT_EQ(c.image().image(), "busybox");
  EXPECT_THAT(c.command(), ElementsAre("/bin/sh"));
  EXPECT_THAT(c.args(), ElementsAre("-c", "true"));
  ASSERT_EQ(c.envs_size(), 1);
  EXPECT_EQ(c.envs(0).value(), "1");
  ASSERT_EQ(c.mounts_size(), 1);
  // The number 2 in the file is the bidirectional mode.
  EXPECT_EQ(c.mounts(0).propagation(), runtime::PROPAGATION_BIDIRECTIONAL);
  EXPECT_TRUE(c.mounts(0).readonly());
  EXPECT_EQ(c.devices(0).permissions(), "rw");
  EXPECT_THAT(c.labels(), UnorderedElementsAre(Pair("k", "v")));
  EXPECT_EQ(c.log_path(), "c1.log");
  EXPECT_TRUE(c.stdin() && c.stdin_once() && c.tty());
  // One value from each nested message of the Linux section, to show that the reader descends into
  // all of them.
  EXPECT_EQ(c.linux().resources().memory_limit_in_bytes(), 1048576);
  EXPECT_EQ(c.linux().resources().cpuset_cpus(), "0-1");
  EXPECT_THAT(c.linux().security_context().capabilities().add_capabilities(),
              ElementsAre("NET_ADMIN"));
  EXPECT_TRUE(c.linux().security_context().no_new_privs());

  // The name option replaces the file's.
  EXPECT_EQ(Run({"ctr", "create", "--pod", "p1", "--name", "renamed"}).status, 0);
  // The index 1 picks the second creation; the first, at 0, is the run without --name.
  EXPECT_EQ(daemon_->Requests<runtime::CreateContainerRequest>("CreateContainer")[1]
                .config()
                .metadata()
                .name(),
            "renamed");
}

TEST_F(OstrelctlTest, ContainerIdCommands) {
  // `inspect` has no prefix because its action does not wrap errors. The two exec commands share
  // one.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // for the run without an ID
  } cases[] = {
      {{"ctr", "start"}, "Starting the container failed: ID cannot be empty"},
      {{"ctr", "stop"}, "Stopping the container failed: ID cannot be empty"},
      {{"ctr", "remove"}, "Removing the container failed: ID cannot be empty"},
      {{"ctr", "status"}, "Getting the status of the container failed: ID cannot be empty"},
      {{"ctr", "execsync"}, "execing command in container failed: ID cannot be empty"},
      {{"ctr", "exec"}, "execing command in container failed: ID cannot be empty"},
      {{"ctr", "inspect"}, "ID cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectFatal(Run(c.args), c.message);
  }
  // Seven failed runs and no call: in each the empty ID was noticed first. This also lets the list
  // of methods below start from nothing.
  EXPECT_THAT(daemon_->Methods(), IsEmpty());

  EXPECT_EQ(Run({"ctr", "start", "--id", "c1"}).out, "c1\n");
  EXPECT_EQ(Run({"ctr", "stop", "--id", "c1"}).out, "c1\n");
  // The number may be written in hexadecimal; 0x1f is 31, as checked at the end.
  EXPECT_EQ(Run({"ctr", "stop", "--id", "c1", "--timeout", "0x1f"}).out, "c1\n");
  EXPECT_EQ(Run({"ctr", "remove", "--id", "c1"}).out, "c1\n");
  // Methods are recorded in the order of the calls, repeats included.
  EXPECT_THAT(daemon_->Methods(),
              ElementsAre("StartContainer", "StopContainer", "StopContainer", "RemoveContainer"));
  auto stops = daemon_->Requests<runtime::StopContainerRequest>("StopContainer");
  EXPECT_EQ(stops[0].container_id(), "c1");
  // Without the option the default of 10 is sent, not zero.
  EXPECT_EQ(stops[0].timeout(), 10);
  EXPECT_EQ(stops[1].timeout(), 31);
}

TEST_F(OstrelctlTest, ContainerStatusBlock) {
  runtime::ContainerStatusResponse reply;
  // Labels and a log path are put in the reply to show that the status block leaves them out.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(status { id: "c1" metadata { name: "web" attempt: 2 } state: CONTAINER_CREATED
                  created_at: 1500000000123000000 exit_code: -1 image { image: "busybox" }
                  labels { key: "not" value: "printed" } log_path: "/not/printed" })",
      &reply));
  daemon_->Reply("ContainerStatus", reply);
  Outcome o = Run({"ctr", "status", "--id", "c1"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The start and finish times were not set, so they are zero and print as the epoch. The exit
  // code is signed, and the reason line stays even when empty.
  EXPECT_EQ(o.out,
            "ID: c1\nName: web\nAttempt: 2\nStatus: CONTAINER_CREATED\n"
            "Created: 2017-07-14 02:40:00.123 +0000 UTC\n"
            "Started: 1970-01-01 00:00:00 +0000 UTC\n"
            "Finished: 1970-01-01 00:00:00 +0000 UTC\n"
            "Exit Code: -1\nReason: \nImage: busybox\n");

  reply.Clear();
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(status { id: "c2" state: CONTAINER_EXITED started_at: 1500000000000000000
                  finished_at: 1500000060000000000 exit_code: 3 reason: "Error" })",
      &reply));
  daemon_->Reply("ContainerStatus", reply);
  // The print forms follow the local zone.
  base::ProcessOptions opts{
      .path = OSTRELCTL_BINARY,
      .args = {"ostrelctl", "--connect", socket_, "ctr", "status", "--id", "c2"},
      .env = std::vector<std::string>{"TZ=America/New_York"}};
  // Calls the process runner directly because the fixture's Run fixes the zone to UTC.
  auto ny = base::Run(opts);
  ASSERT_OK(ny);
  // One zone gives two offsets, each right for its date: five hours behind UTC in the winter of
  // 1969 and four in the summer of 2017, so 02:40 on the 14th becomes 22:40 on the 13th.
  EXPECT_EQ(ny->out,
            "ID: c2\nStatus: CONTAINER_EXITED\n"
            "Created: 1969-12-31 19:00:00 -0500 EST\n"
            "Started: 2017-07-13 22:40:00 -0400 EDT\n"
            "Finished: 2017-07-13 22:41:00 -0400 EDT\n"
            "Exit Code: 3\nReason: Error\n");
}

TEST_F(OstrelctlTest, ContainerListBlocksAndFilters) {
  runtime::ListContainersResponse reply;
  // The labels are given as b, then a, and must be printed in sorted order. The second container
  // lacks metadata, image and time.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(containers { id: "c1" pod_sandbox_id: "p1" metadata { name: "web" }
                      image { image: "nginx" } state: CONTAINER_RUNNING
                      created_at: 1500000000000000000
                      labels { key: "b" value: "2" } labels { key: "a" value: "1" } }
         containers { id: "c2" pod_sandbox_id: "p1" state: CONTAINER_UNKNOWN })",
      &reply));
  daemon_->Reply("ListContainers", reply);
  Outcome o = Run({"ctr", "list"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The first container's metadata has no attempt, which prints as 0; the second has no metadata
  // and so no attempt line at all.
  EXPECT_EQ(o.out,
            "ID: c1\nPod: p1\nName: web\nAttempt: 0\nStatus: CONTAINER_RUNNING\nImage: nginx\n"
            "Created: 2017-07-14 02:40:00 +0000 UTC\nLabels:\n\ta -> 1\n\tb -> 2\n\n"
            "ID: c2\nPod: p1\nStatus: CONTAINER_UNKNOWN\n"
            "Created: 1970-01-01 00:00:00 +0000 UTC\n\n");
  Outcome quiet = Run({"ctr", "list", "--pod", "p1", "--quiet"});
  EXPECT_EQ(quiet.out, "c1\nc2\n");
  // Each word of --state in turn, together with an ID and a label, so the filters are also seen
  // side by side.
  for (std::string state : {"created", "running", "stopped"}) {
    EXPECT_EQ(Run({"ctr", "list", "--state", state, "--id", "c", "--label", "a=1"}).status, 0);
  }
  auto requests = daemon_->Requests<runtime::ListContainersRequest>("ListContainers");
  // One plain run, one quiet run and three with a state make five; the indexes below count on this
  // order.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_FALSE(requests[0].filter().has_state());
  EXPECT_EQ(requests[0].filter().pod_sandbox_id(), "");
  EXPECT_EQ(requests[1].filter().pod_sandbox_id(), "p1");
  EXPECT_EQ(requests[2].filter().state().state(), runtime::CONTAINER_CREATED);
  // "created" is the zero value of its enum, so the value alone would look the same as no filter.
  // The presence of the wrapper makes the difference.
  EXPECT_TRUE(requests[2].filter().has_state());
  EXPECT_EQ(requests[3].filter().state().state(), runtime::CONTAINER_RUNNING);
  // "stopped" on the command line becomes the exited state in the request.
  EXPECT_EQ(requests[4].filter().state().state(), runtime::CONTAINER_EXITED);
  EXPECT_EQ(requests[4].filter().id(), "c");
  EXPECT_THAT(requests[4].filter().label_selector(), UnorderedElementsAre(Pair("a", "1")));
}

TEST_F(OstrelctlTest, ExecSyncPrintsBothStreamsAndTheExitCode) {
  runtime::ExecSyncResponse reply;
  reply.set_exit_code(0);
  daemon_->Reply("ExecSync", reply);
  Outcome o = Run({"ctr", "execsync", "--id", "c1", "true"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Empty streams still get their headings, each followed by the newline that is added after the
  // text.
  EXPECT_EQ(o.out, "Stdout:\n\nStderr:\n\nExit code: 0\n");

  reply.set_stdout("hello\n");
  reply.set_stderr("oops");
  reply.set_exit_code(2);
  daemon_->Reply("ExecSync", reply);
  // Options end at the command; its own options stay with it.
  o = Run({"ctr", "execsync", "--timeout", "5", "--id", "c1", "sh", "-c", "echo hello --id x"});
  // The remote command ended with 2, but the call itself worked, so the program succeeds and only
  // prints the code.
  EXPECT_EQ(o.status, 0) << o.err;
  // "hello" has its own newline plus the added one, which gives an empty line; "oops" has none and
  // gets just the added one.
  EXPECT_EQ(o.out, "Stdout:\nhello\n\nStderr:\noops\nExit code: 2\n");
  auto requests = daemon_->Requests<runtime::ExecSyncRequest>("ExecSync");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].cmd(), ElementsAre("true"));
  // `execsync` has no default time-out, so zero is sent, unlike the 10 of `stop`.
  EXPECT_EQ(requests[0].timeout(), 0);
  EXPECT_EQ(requests[1].container_id(), "c1");
  EXPECT_THAT(requests[1].cmd(), ElementsAre("sh", "-c", "echo hello --id x"));
  EXPECT_EQ(requests[1].timeout(), 5);
}

TEST_F(OstrelctlTest, ExecWithUrlOnlyPrintsTheEndpoint) {
  runtime::ExecResponse reply;
  // No server is started at this address. The run can succeed only because --url prints the
  // endpoint and does not connect to it.
  reply.set_url("http://127.0.0.1:10010/exec/Xy12AbCd");
  daemon_->Reply("Exec", reply);
  Outcome o = Run({"ctr", "exec", "--id", "c1", "--url", "--tty", "--stdin", "--", "ls", "-l"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "URL:\nhttp://127.0.0.1:10010/exec/Xy12AbCd\n");
  auto requests = daemon_->Requests<runtime::ExecRequest>("Exec");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].container_id(), "c1");
  // The "--" is dropped, and "-l" after it goes to the command instead of being taken for an
  // option.
  EXPECT_THAT(requests[0].cmd(), ElementsAre("ls", "-l"));
  EXPECT_TRUE(requests[0].tty());
  EXPECT_TRUE(requests[0].stdin());
  // The program does not ask for the output streams in the request, whatever the options.
  EXPECT_FALSE(requests[0].stdout());
  EXPECT_FALSE(requests[0].stderr());
}

// --- images and the runtime version ---

TEST_F(OstrelctlTest, ImagePullAndRemove) {
  Outcome pull = Run({"image", "pull", "docker.io/library/busybox:latest"});
  EXPECT_EQ(pull.status, 0) << pull.err;
  // A successful pull is silent, so scripts should go by the exit status.
  EXPECT_EQ(pull.out, "");
  EXPECT_EQ(Run({"image", "pull"}).status, 0);
  auto pulls = daemon_->Requests<runtime::PullImageRequest>("PullImage");
  // Both pulls reached the daemon, the one without an argument too.
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].image().image(), "docker.io/library/busybox:latest");
  // No credentials and no pod config are ever put in by these commands.
  EXPECT_FALSE(pulls[0].has_auth());
  EXPECT_FALSE(pulls[0].has_sandbox_config());
  // The image message is present although its name is empty: the client leaves it to the daemon to
  // refuse.
  EXPECT_TRUE(pulls[1].has_image());
  EXPECT_EQ(pulls[1].image().image(), "");

  // Removal is stricter than pulling, since an empty ID is stopped before it is sent.
  ExpectFatal(Run({"image", "remove"}), "removing the image failed: ID cannot be empty");
  Outcome remove = Run({"image", "remove", "--id", "sha256:abc"});
  EXPECT_EQ(remove.status, 0);
  EXPECT_EQ(remove.out, "");
  EXPECT_EQ(daemon_->Requests<runtime::RemoveImageRequest>("RemoveImage")[0].image().image(),
            "sha256:abc");
  // From here on the daemon answers pulls with this error instead of success.
  daemon_->Fail("PullImage", grpc::Status(grpc::StatusCode::UNKNOWN, "no route"));
  ExpectFatal(Run({"image", "pull", "x"}),
              "pulling image failed: rpc error: code = Unknown desc = no route");
}

TEST_F(OstrelctlTest, ImageListAndStatus) {
  runtime::ListImagesResponse list;
  // The first image has every field, the second just an ID.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(images { id: "sha256:1" repo_tags: "a:1" repo_tags: "a:2"
                  repo_digests: "a@sha256:d" size: 1024 }
         images { id: "sha256:2" })",
      &list));
  daemon_->Reply("ListImages", list);
  Outcome o = Run({"image", "list"});
  EXPECT_EQ(o.status, 0) << o.err;
  // No blank line stands between images, unlike in the pod and container lists, and the second has
  // no size line because its size is zero.
  EXPECT_EQ(o.out,
            "ID: sha256:1\nTag: a:1\nTag: a:2\nDigest: a@sha256:d\nSize: 1024\nID: sha256:2\n");
  EXPECT_EQ(Run({"image", "list", "--quiet", "busybox"}).out, "sha256:1\nsha256:2\n");
  // Options may follow the argument.
  EXPECT_EQ(Run({"image", "list", "busybox", "--quiet"}).out, "sha256:1\nsha256:2\n");
  auto lists = daemon_->Requests<runtime::ListImagesRequest>("ListImages");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists[0].has_filter());
  // Even without an argument the filter holds an image message, with an empty name.
  EXPECT_TRUE(lists[0].filter().has_image());
  EXPECT_EQ(lists[0].filter().image().image(), "");
  // The argument is found whether it stands before or after --quiet; this is the run with it
  // after.
  EXPECT_EQ(lists[1].filter().image().image(), "busybox");

  // A daemon that has no such image answers without one.
  ExpectFatal(Run({"image", "status", "--id", "nope"}), "no such image present");
  runtime::ImageStatusResponse status;
  status.mutable_image()->set_id("sha256:2");
  daemon_->Reply("ImageStatus", status);
  Outcome s = Run({"image", "status", "--id", "busybox"});
  EXPECT_EQ(s.status, 0) << s.err;
  // Here a size of zero is printed, where the list would leave the line out.
  EXPECT_EQ(s.out, "ID: sha256:2\nSize: 0\n");
  // An empty ID is the daemon's to judge.
  EXPECT_EQ(Run({"image", "status"}).status, 0);
  auto statuses = daemon_->Requests<runtime::ImageStatusRequest>("ImageStatus");
  // The query for "nope" counts as well: the daemon did answer it, and the client turned the
  // answer without an image into an error.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].image().image(), "busybox");
  EXPECT_EQ(statuses[2].image().image(), "");
}

// --- the information endpoints ---

class InfoTest : public OstrelctlTest {
 protected:
  // Serves `body` with `status` on a socket of its own, which --connect names.
  void ServeInfo(int status, std::string body) {
    info_socket_ = dir_.Join("info.sock");
    // The body and status are captured by value, because the server answers long after this
    // function has returned.
    info_ = ASSERT_OK_AND_GET(testing_support::HttpServer::ListenUnix(
        info_socket_,
        testing_support::HttpServer::Answer([status, body](const testing_support::HttpRequest&) {
          return testing_support::HttpResponse{.status = status, .body = body};
        })));
  }
  Outcome RunInfo(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--connect", info_socket_};
    all.insert(all.end(), args.begin(), args.end());
    // Passes false so that the fixture's own --connect, which names the fake gRPC daemon, is not
    // put in front.
    return Run(all, false);
  }

  std::string info_socket_;
  std::unique_ptr<testing_support::HttpServer> info_;
};

TEST_F(InfoTest, InfoPrintsTheDaemonRecord) {
  ServeInfo(200, R"({"storage_driver":"overlay","storage_root":"/var/lib/containers/storage",)"
                 R"("cgroup_driver":"cgroupfs"})");
  Outcome o = RunInfo({"info"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The record is printed again from its fields rather than copied from the body, which had no
  // spaces or line breaks.
  EXPECT_EQ(o.out,
            "{\n"
            "    \"storage_driver\": \"overlay\",\n"
            "    \"storage_root\": \"/var/lib/containers/storage\",\n"
            "    \"cgroup_driver\": \"cgroupfs\"\n"
            "}\n");
  auto requests = info_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request is ordinary HTTP over a unix socket. The socket decides where it goes, so the host
  // is just a fixed name.
  EXPECT_EQ(requests[0].target, "/info");
  EXPECT_EQ(requests[0].Value("Host"), "ostrel");
}

TEST_F(InfoTest, InspectPrintsTheContainerRecord) {
  // The server answers with status 500 and a usable body, and the record is still expected to be
  // printed.
  ServeInfo(500, R"({"Name":"k8s_web","pid":42,"image":"nginx","created_time":1500000000,)"
                 R"("annotations":{"b":"2","a":"<1>"},"ip_address":"10.0.0.2"})");
  Outcome o = RunInfo({"ctr", "inspect", "--id", "pod/c1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n"
            "    \"name\": \"k8s_web\",\n"
            "    \"pid\": 42,\n"
            "    \"image\": \"nginx\",\n"
            "    \"created_time\": 1500000000,\n"
            "    \"labels\": null,\n"
            "    \"annotations\": {\n"
            "        \"a\": \"\\u003c1\\u003e\",\n"
            "        \"b\": \"2\"\n"
            "    },\n"
            "    \"ostrel_annotations\": null,\n"
            "    \"log_path\": \"\",\n"
            "    \"root\": \"\",\n"
            "    \"sandbox\": \"\",\n"
            "    \"ip_address\": \"10.0.0.2\"\n"
            "}\n");
  // The slash in the ID is kept as it is, so it adds a level to the request path.
  EXPECT_EQ(info_->Requests()[0].target, "/containers/pod/c1");
}

TEST_F(InfoTest, InformationErrorsAreUnwrapped) {
  ServeInfo(200, "not json");
  Outcome bad = RunInfo({"info"});
  EXPECT_EQ(bad.status, 1);
  // These commands add no prefix of their own, so the message starts with the parser's words.
  EXPECT_THAT(FatalMessage(bad.err), StartsWith("invalid JSON: "));

  std::string base = dir_.path() + "/";
  // Pads the path to exactly 109 bytes, one more than sun_path holds on Linux. The directory's own
  // length is subtracted first, so its name may vary from run to run but must stay shorter than
  // that.
  std::string long_path = base + std::string(109 - base.size(), 'x');
  ExpectFatal(Run({"--connect", long_path, "info"}, false),
              "Unix socket path \"" + long_path + "\" is too long");
  // The second user of the same client gives the same message, again without a prefix.
  ExpectFatal(Run({"--connect", long_path, "ctr", "inspect", "--id", "c"}, false),
              "Unix socket path \"" + long_path + "\" is too long");
  std::string missing = dir_.Join("none.sock");
  // A path of legal length with nothing behind it gets as far as the connect, so the message names
  // the request and the system's error. Unlike the gRPC commands, this one reports no deadline.
  ExpectFatal(
      Run({"--connect", missing, "info"}, false),
      "Get \"http://ostrel/info\": dial unix " + missing + ": connect: no such file or directory");
}

}  // namespace
}  // namespace cmd::ostrelctl
