// The commands over the container server, run as the built binary on the
// daemon's files as a stand-in writes them: store records, "config.json",
// "state.json", exit and log files. The OCI runtime is a script of ours
// that answers "state" from a table of files and records "kill" and
// "delete"; the containers' processes are real ones of the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "base/time.h"
#include "cmd/molvar/test_util.h"
#include "testing/daemon_standin.h"
#include "testing/matchers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ContainerInfo;
using testing_support::SandboxInfo;

using cmd::molvar::testing::Molvar;
using cmd::molvar::testing::Ran;
using cmd::molvar::testing::TabTable;
using cmd::molvar::testing::Tool;
using cmd::molvar::testing::WaitFor;

// The result comes back on one compact line with its newline, which is why the expected strings of
// the callers end in "\n".
std::string Jq(const std::string& filter, const std::string& json) {
  return Tool({"/usr/bin/jq", "-c", filter}, json);
}


constexpr char kRuntime[] = R"(#!/bin/sh
# A stand-in OCI runtime: "state" answers from a table of files, "kill" and
# "delete" are recorded (kill also signals the process the table names).
t=${0%/*}
case "$1" in
  -v) echo "stand-in runtime version 1.0.0" ;;
  state)
    if [ -f "$t/state/$2" ]; then read -r s < "$t/state/$2"; printf '%s\n' "$s"; else echo "container $2 does not exist"; exit 1; fi ;;
  kill)
    echo "kill $2 $3" >> "$t/calls"
    pid=$(cat "$t/pid/$2" 2>/dev/null) && kill -s "$3" "$pid" ;;
  delete)
    echo "delete $2 $3" >> "$t/calls" ;;
  *) echo "unexpected: $*" >> "$t/calls"; exit 2 ;;
esac
)";

// Gives each test its own daemon files, runtime script, configuration and one sandbox. Tests add
// containers with Add, run the binary with Run, and read back what reached the runtime with Calls.
class ServerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    std::string reason;
    auto d = testing_support::DaemonStandIn::Make(&reason);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    if (!*d) GTEST_SKIP() << reason;
    daemon_ = std::move(*d);
    rt_ = daemon_->Scratch() + "/runtime";
    for (const char* sub : {"state", "pid"}) {
      std::filesystem::create_directories(rt_ + "/" + sub);
    }
    std::filesystem::create_directories(daemon_->ExitsDir());
    // The mode has to carry the execute bits, since the configuration below names this file as the
    // runtime to be run.
    ASSERT_OK(base::WriteFile(rt_ + "/runtime", kRuntime, 0755));
    conf_ = daemon_->Scratch() + "/ostrel.conf";
    ASSERT_OK(base::WriteFile(
        conf_, fmt::format("[ostrel]\nroot = \"{}\"\nrunroot = \"{}\"\nstorage_driver = \"vfs\"\n"
                           "log_dir = \"{}\"\nfile_locking = false\n[ostrel.runtime]\n"
                           "runtime = \"{}/runtime\"\ncontainer_exits_dir = \"{}\"\n"
                           "log_size_max = -1\n[ostrel.image]\npause_image = \"{}\"\n",
                           daemon_->GraphRoot(), daemon_->RunRoot(), daemon_->LogDir(), rt_,
                           daemon_->ExitsDir(), daemon_->PauseImage())));
    // Add puts its containers into this sandbox, so it must exist before the first call.
    pod_ = ASSERT_OK_AND_GET(daemon_->AddSandbox({.name = "pod"}));
  }
  void TearDown() override {
    // Those still running; the others were waited for by their test.
    processes_.clear();
  }

  // A container whose runtime state is `status`, created `age` ago; a
  // running one gets a real process of its own.
  ContainerInfo Add(const std::string& name, const std::string& status, base::Duration age,
                    int exit_code = 0) {
    auto c = daemon_->AddContainer(pod_, {.name = name, .runc = false});
    EXPECT_OK(c);
    // The failure is already noted by EXPECT_OK; the test goes on with an empty record, because a
    // function that returns a value cannot use ASSERT.
    if (!c.ok()) return {};
    // This is the runtime's answer to "state". The creation time is counted back from now, so an
    // age of one hour gives a container made an hour before the test ran.
    nlohmann::json state = {{"ociVersion", "1.0.0"},
                            {"id", c->id},
                            {"status", status},
                            {"bundle", c->runDir},
                            {"created", base::Time::Now().Add(-age).FormatRFC3339Nano()}};
    // The process ID goes to three places: the state, where the command reads it; the "pid" file,
    // where the script's "kill" looks it up; and pids_, where a test finds it by container name.
    if (status == "running") {
      auto p = base::ChildProcess::Start({.path = "/bin/sleep", .args = {"sleep", "1000"}});
      EXPECT_OK(p);
      state["pid"] = p->pid();
      pids_[name] = p->pid();
      EXPECT_OK(base::WriteFile(rt_ + "/pid/" + c->id, std::to_string(p->pid())));
      // Moved as the last step, because the lines above still read the process ID through p.
      processes_.push_back(std::move(*p));
    }
    // The exit code is a decimal number in a file named by the container's ID. For other states
    // there is no such file and `exit_code` has no effect.
    if (status == "stopped") {
      EXPECT_OK(base::WriteFile(daemon_->ExitsDir() + "/" + c->id, std::to_string(exit_code)));
    }
    // dump() without an indent writes a single line, which the script's one `read` depends on.
    EXPECT_OK(base::WriteFile(rt_ + "/state/" + c->id, state.dump()));
    // What the daemon last saw agrees with the runtime.
    auto saved = base::ReadFile(c->dir + "/state.json");
    nlohmann::json disk = nlohmann::json::parse(saved.value_or("{}"));
    disk.update(state);
    EXPECT_OK(base::WriteFile(c->dir + "/state.json", disk.dump()));
    return *c;
  }
  // Changes what both the runtime and the daemon's file report, but neither touches the process
  // nor writes an exit file; a caller that needs an exit code writes that file itself. Here
  // "state.json" is replaced by the runtime's state, not merged with it as in Add.
  void SetStatus(const ContainerInfo& c, const std::string& status) {
    auto text = base::ReadFile(rt_ + "/state/" + c.id);
    ASSERT_OK(text);
    nlohmann::json state = nlohmann::json::parse(*text);
    state["status"] = status;
    ASSERT_OK(base::WriteFile(rt_ + "/state/" + c.id, state.dump()));
    ASSERT_OK(base::WriteFile(c.dir + "/state.json", state.dump()));
  }
  // The script creates the file on its first recorded call, so an empty text means that nothing
  // was recorded.
  std::string Calls() { return base::ReadFile(rt_ + "/calls").value_or(""); }

  // The whole argument vector, program name included, for a test that starts the binary itself and
  // keeps it running.
  std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), {MOLVAR_BINARY, "--config", conf_});
    return args;
  }
  // Runs the binary to its end and collects its output. The flag goes in front of the caller's
  // arguments because it belongs to the program, not to the command named by the first of them.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf_});
    return Molvar({.args = std::move(args)});
  }

  std::unique_ptr<testing_support::DaemonStandIn> daemon_;
  // The directory of the runtime script with its tables, and the path of the configuration file.
  std::string rt_, conf_;
  SandboxInfo pod_;
  // Owns the processes behind the running containers; they last until TearDown, unless a test ends
  // them sooner.
  std::vector<base::ChildProcess> processes_;
  // Keyed by container name, not ID.
  std::map<std::string, pid_t> pids_;
};

// Three containers: web runs (newest), db stopped with status 3, job only
// created (oldest).
class PsTest : public ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    // A skip or a fatal failure returns from the base SetUp alone, so without this check the calls
    // below would run on a null daemon_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The ages lie half a unit past the number that is printed: 5 h 30 min reads "5 hours ago" and
    // 2 min 30 s reads "2 minutes ago", even if the test takes some seconds to get to its check.
    job_ = Add("job", "created", 5 * base::kHour + 30 * base::kMinute);
    db_ = Add("db", "stopped", 3 * base::kHour + 30 * base::kMinute, 3);
    web_ = Add("web", "running", 2 * base::kMinute + 30 * base::kSecond);
  }
  ContainerInfo job_, db_, web_;
};

// The root file system of a container on the pause image, in the decimal
// size text.
constexpr char kSize[] = "7 B";

// Without "-a" just web appears. IDs are cut to 13 characters, and rows run from the newest
// container to the oldest, which differs from the order in which SetUp adds them.
TEST_F(PsTest, DefaultTableShowsRunningContainers) {
  Ran r = Run({"ps"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, TabTable({{"CONTAINER ID", "IMAGE", "COMMAND", "CREATED AT", "STATUS", "PORTS",
                              "NAMES"},
                             {web_.id.substr(0, 13), daemon_->PauseImage(), "", "2 minutes ago",
                              "Up 2 minutes ago", "", "web"}}));
  // "--size" adds its column at the right end. The 3 in "Exited (3)" is the code that Add wrote to
  // db's exit file.
  Ran all = Run({"ps", "-a", "--size"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            TabTable({{"CONTAINER ID", "IMAGE", "COMMAND", "CREATED AT", "STATUS", "PORTS",
                       "NAMES", "SIZE"},
                      {web_.id.substr(0, 13), daemon_->PauseImage(), "", "2 minutes ago",
                       "Up 2 minutes ago", "", "web", kSize},
                      {db_.id.substr(0, 13), daemon_->PauseImage(), "", "3 hours ago",
                       "Exited (3) 3 hours ago", "", "db", kSize},
                      {job_.id.substr(0, 13), daemon_->PauseImage(), "", "5 hours ago", "Created",
                       "", "job", kSize}}))
      << all.out;
  // "-q" leaves the bare IDs without a header, and "--no-trunc" gives them in full length.
  Ran quiet = Run({"ps", "-q", "--no-trunc", "-a"});
  EXPECT_EQ(quiet.out, web_.id + "\n" + db_.id + "\n" + job_.id + "\n");
}

// The table pins some rules that are easy to miss. A count given with "-n" or "--last" takes in
// containers that do not run, even without "-a", while a status filter alone does not:
// "status=stopped" finds nothing. Filters joined by a comma must both hold, and spaces around a
// key are ignored. "since" and "before" leave out the container they name.
TEST_F(PsTest, FiltersAndSelection) {
  // One text serves both outcomes, and the exit status decides how it is read. Note the rows on
  // exit codes: "exited=0" is expected to list all three containers, db with its code 3 among
  // them, while "exited=3" lists db alone.
  struct Case {
    std::vector<std::string> args;
    std::string out;  // names, newest first, or the error
  } cases[] = {
      {{}, "web"},
      {{"-a"}, "web db job"},
      {{"--last=2"}, "web db"},
      {{"-n", "10"}, "web db job"},
      {{"-n", "0"}, ""},
      {{"--latest"}, "web"},
      {{"-a", "--filter", "status=running,label=tier"}, "web"},
      {{"-a", "-f", "label=tier=app"}, "web db job"},
      {{"-a", "-f", "label=tier=web"}, ""},
      {{"-a", "-f", "label=nope"}, ""},
      {{"-a", "-f", "since=job"}, "web db"},
      {{"-a", "-f", "before=web"}, "db job"},
      {{"-a", "-f", "exited=0"}, "web db job"},
      {{"-a", "-f", "exited=3"}, "db"},
      {{"-a", "-f", "name=db"}, "db"},
      {{"-a", "-f", " status =created"}, "job"},
      {{"-a", "-f", "ancestor=pause"}, "web db job"},
      {{"-a", "-f", "volume=proc"}, "web db job"},
      {{"-a", "-f", "volume=/data"}, ""},
      {{"-f", "status=stopped"}, ""},
      {{"-a", "-f", "exited=x"}, "error parsing filter: exited code out of range \"x\""},
      {{"-a", "-f", "exited=99999999999"},
       "error parsing filter: exited code out of range \"99999999999\""},
      {{"-a", "-f", "since=nope"},
       "error parsing filter: no such container \"nope\": could not find container"},
      {{"-a", "-f", "colour=red"}, "error parsing filter: invalid filter \"colour\""},
      {{"-a", "-f", "status"}, "error parsing filter: invalid filter \"status\""},
      {{"-a", "--latest"}, "Last, latest and all are mutually exclusive"},
      {{"-n", "0", "--latest"}, "Last, latest and all are mutually exclusive"},
      {{"extra"}, "too many arguments, ps takes no arguments"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the checks below are shared by all rows.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"ps", "--format", "{{.Names}}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    // A failing command must print the expected message and nothing else on standard error. A row
    // that was meant to succeed ends up here too and fails, its names being compared with the
    // error.
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.out + "\n");
      continue;
    }
    std::string names;
    // Turns lines into words: "web\ndb\n" becomes "web db ", and the last space is dropped to give
    // "web db". Empty output has no space to drop, and pop_back on an empty string is undefined.
    for (char ch : r.out) names += ch == '\n' ? ' ' : ch;
    if (!names.empty()) names.pop_back();
    EXPECT_EQ(names, c.out) << r.err;
  }
  // An ID prefix.
  EXPECT_EQ(Run({"ps", "-a", "--format", "{{.Names}}", "-f", "id=" + db_.id.substr(0, 8)}).out,
            "db\n");
}

TEST_F(PsTest, JsonAndNamespaces) {
  // The query picks stable fields and reduces the time to a comparison with zero, as its value
  // changes from run to run. "namespace" must be absent, because "--ns" was not given.
  Ran r = Run({"ps", "-a", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Jq("map([.names, .status, .ctrRunning, .image, has(\"namespace\"), "
                ".mounts[0].source, .labels.tier, (.runningFor > 0)])",
                r.out),
            fmt::format("[[\"web\",\"running\",true,\"{0}\",false,\"proc\",\"app\",true],"
                        "[\"db\",\"stopped\",false,\"{0}\",false,\"proc\",\"app\",true],"
                        "[\"job\",\"created\",false,\"{0}\",false,\"proc\",\"app\",true]]\n",
                        daemon_->PauseImage()));
  EXPECT_EQ(Jq(".[0].id", r.out), "\"" + web_.id + "\"\n");

  // The link reads like "pid:[4026531836]". With the brackets at positions 4 and 15, the cut
  // starts at 5 and takes 15 - 4 - 1 = 10 characters, the bare number.
  std::string link = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/pid", pids_["web"]));
  std::string pidns = link.substr(link.find('[') + 1, link.find(']') - link.find('[') - 1);
  Ran ns = Run({"ps", "--ns", "--format", "json"});
  ASSERT_EQ(ns.status, 0) << ns.err;
  // Just web runs, so it is element 0 of the list. The process ID is expected as a JSON string,
  // hence the quotes around both values.
  EXPECT_EQ(Jq(".[0].namespace | [.pid, .pidns]", ns.out),
            fmt::format("[\"{}\",\"{}\"]\n", pids_["web"], pidns));
  // With a single dash this must still mean "--ns", not "-n" with the value "s".
  Ran table = Run({"ps", "-ns"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, StartsWith("CONTAINER ID    NAMES   PID "));
  EXPECT_THAT(table.out, HasSubstr(fmt::format("   {}   ", pidns)));
  EXPECT_EQ(Run({"ps", "--ns", "--format", "{{.PIDNS}}"}).out, pidns + "\n");
}

// The sandbox of the fixture exists here, yet it is not listed, and with no container the table's
// header is left out as well.
TEST_F(ServerCommandsTest, NoContainersPrintNothing) {
  Ran r = Run({"ps", "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Without a type, a name may be that of a container or of an image; naming the type must give the
// same bytes as leaving the choice to the command.
TEST_F(ServerCommandsTest, InspectByType) {
  ContainerInfo web = Add("web", "running", base::kMinute);
  Ran c = Run({"inspect", "web"});
  ASSERT_EQ(c.status, 0) << c.err;
  // Fixes the layout that the query below cannot see: an indent of four spaces, with "ID" as the
  // first key.
  EXPECT_THAT(c.out, StartsWith("{\n    \"ID\": \""));
  EXPECT_EQ(Jq("[.ID, .Name, .State.status, .Image]", c.out),
            fmt::format("[\"{}\",\"web\",\"running\",\"{}\"]\n", web.id, daemon_->PauseImage()));
  EXPECT_EQ(Run({"inspect", "-t", "container", "--format", "json", web.id}).out, c.out);
  // A template reaches the status both by "Status" and by "status", the spelling of the JSON
  // output.
  EXPECT_EQ(Run({"inspect", "--format", "{{.Name}} {{.State.Status}} {{.State.status}}", "web"}).out,
            "web running running\n");

  Ran image = Run({"inspect", daemon_->PauseImage()});
  ASSERT_EQ(image.status, 0) << image.err;
  EXPECT_EQ(Jq(".ID", image.out), "\"" + daemon_->ImageID() + "\"\n");
  EXPECT_EQ(Run({"inspect", "--type=image", daemon_->PauseImage()}).out, image.out);
  EXPECT_EQ(Run({"inspect", "-t", "image", "-f", "{{.ID}}", daemon_->PauseImage()}).out,
            daemon_->ImageID() + "\n");

  // `err` is compared as a prefix. The first three are whole messages, while the last three stop
  // at ": ", where a cause follows that the test leaves open. Naming a type also rules out the
  // other kind: web exists, but not as an image.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inspect"}, "container or image name must be specified: molvar inspect [options [...]] name\n"},
      {{"inspect", "a", "b"}, "too many arguments specified\n"},
      {{"inspect", "-t", "task", "web"},
       "the only recognized types are \"container\", \"image\", and \"all\"\n"},
      {{"inspect", "-t", "container", "localhost/pause:latest"}, "error parsing container data: "},
      {{"inspect", "-t", "image", "web"}, "error parsing image data: "},
      {{"inspect", "nope"}, "error parsing container or image data: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    Ran r = Run(k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(k.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServerCommandsTest, DiffAsTextAndJson) {
  ContainerInfo web = Add("web", "running", base::kMinute);
  // A fresh container has no changes, and the result is an empty object, without empty lists in
  // it.
  Ran none = Run({"diff", "--format", "json", "web"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{}\n");
  // The file is written through the store's own mount of the container, so it lands in the
  // container's layer, where diff must find it. The mount is given back before the command runs.
  std::string mp = ASSERT_OK_AND_GET(daemon_->store()->Mount(web.id, ""));
  ASSERT_OK(base::WriteFile(mp + "/added", "x"));
  ASSERT_OK(daemon_->store()->Unmount(web.id));
  Ran text = Run({"diff", "web"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "A /added\n");
  // One dash before the long name is accepted too. Kinds of change that did not occur have no key,
  // so "added" stands alone.
  Ran json = Run({"diff", "-format=json", "web"});
  EXPECT_EQ(json.out, "{\n    \"added\": [\n        \"/added\"\n    ]\n}\n");
  Ran yaml = Run({"diff", "--format", "yaml", "web"});
  EXPECT_EQ(yaml.err, "only valid format for diff is 'json'\n");
  // The changes come first: an unknown container fails on them.
  Ran unknown = Run({"diff", "--format", "yaml", "nope"});
  EXPECT_THAT(unknown.err, StartsWith("could not get changes for \"nope\": "));
  EXPECT_EQ(Run({"diff"}).err,
            "container, layer, or image name must be specified: molvar diff [options [...]] "
            "ID-NAME\n");
}

// The order matters: web has to stay running through the removals, so that "rm" can refuse it and
// "stop" can end it afterwards.
TEST_F(ServerCommandsTest, RmAndStop) {
  ContainerInfo web = Add("web", "running", base::kMinute);
  ContainerInfo db = Add("db", "stopped", base::kHour, 0);

  // With two failures the later one leads. If the single runs print E1 and E2, the pair prints
  // "E2.  Stop the container before attempting removal or use -f", a line break, then ": E1".
  Ran two = Run({"rm", "nope1", "nope2"});
  EXPECT_EQ(two.status, 1);
  Ran one = Run({"rm", "nope1"});
  Ran other = Run({"rm", "nope2"});
  // Drops the final newline, as the joined message has its own line breaks.
  std::string first = one.err.substr(0, one.err.size() - 1);
  std::string second = other.err.substr(0, other.err.size() - 1);
  EXPECT_EQ(two.err, second + ".  Stop the container before attempting removal or use -f\n: " +
                         first + "\n");

  // A running container is refused without "-f", and nothing may appear on standard output, where
  // the IDs of removed containers go.
  Ran running = Run({"rm", "web"});
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.out, "");
  Ran removed = Run({"rm", "db"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, db.id + "\n");
  // The script records its second and third arguments, here "--force" and the ID, so this line
  // also shows that the command turned the name into the full ID.
  EXPECT_THAT(Calls(), HasSubstr("delete --force " + db.id + "\n"));
  EXPECT_EQ(Run({"rm"}).err, "specify one or more containers to remove\n");

  Ran three = Run({"stop", "nope1", "nope2", "nope3"});
  EXPECT_EQ(three.status, 1);
  std::string e3 = Run({"stop", "nope3"}).err;
  // Unlike "rm", "stop" does not nest its errors: the messages of the single runs follow each
  // other in the order of the arguments.
  EXPECT_EQ(three.err, Run({"stop", "nope1"}).err + Run({"stop", "nope2"}).err + e3);
  EXPECT_THAT(e3, StartsWith("failed to stop container nope3: "));
  EXPECT_EQ(Run({"stop"}).err, "you must provide at least one container name or id\n");

  Ran stop = Run({"stop", "-t", "5", "web"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, web.id + "\n");
  // The signal reaches the runtime by name, without the "SIG" prefix.
  EXPECT_THAT(Calls(), HasSubstr("kill " + web.id + " TERM\n"));
  // The runtime's kill reached the container's process.
  for (auto& p : processes_) {
    if (p.pid() != pids_["web"]) continue;
    // Wait reports death by a signal as an error, so the failure is the expected result, and the
    // signal inside it tells how the process ended.
    auto waited = p.Wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().As<base::ExitError>()->signal, SIGTERM);
  }
}

// The listing after the rename comes from a new process, so the new name must have been saved to
// disk and not just changed in memory.
TEST_F(ServerCommandsTest, Rename) {
  ContainerInfo web = Add("web", "running", base::kMinute);
  EXPECT_EQ(Run({"rename", "web"}).err,
            "Rename requires a src container name/ID and a dest container name\n");
  Ran r = Run({"rename", "web", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Run({"ps", "--format", "{{.Names}}"}).out, "www\n");
  EXPECT_THAT(Run({"rename", "nope", "x"}).err, StartsWith("could not rename container: "));
}

TEST_F(ServerCommandsTest, Logs) {
  ContainerInfo web = Add("web", "running", base::kMinute);
  // The log's directory must be there before the file can be written.
  std::filesystem::create_directories(std::filesystem::path(web.logPath).parent_path());
  // Each line holds a time, a stream and a text. The command prints the text alone, and the line
  // marked "stderr" is expected on standard output with the others.
  ASSERT_OK(base::WriteFile(web.logPath,
                            "2017-08-07T10:00:00.000000000+02:00 stdout one\n"
                            "2017-08-07T11:00:00.000000000+02:00 stdout two\n"
                            "2017-08-07T12:00:00.000000000+02:00 stderr three\n"));
  Ran all = Run({"logs", "web"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "one\ntwo\nthree\n");
  EXPECT_EQ(Run({"logs", "--tail", "2", "web"}).out, "two\nthree\n");
  // 10:30:00.5 falls between the first two lines, so "one" is dropped.
  EXPECT_EQ(Run({"logs", "--since", "2017-08-07T10:30:00.5+02:00", "web"}).out, "two\nthree\n");
  // The same clock time in UTC, 08:30 against 10:30 at +02:00, is refused because of how its zone
  // is written, not because of its value.
  EXPECT_EQ(Run({"logs", "--since", "2017-08-07T08:30:00Z", "web"}).err,
            "could not parse time: \"2017-08-07T08:30:00Z\": parsing time "
            "\"2017-08-07T08:30:00Z\": the zone must be a numeric offset\n");
  Ran unknown = Run({"logs", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(Run({"logs"}).err, "'molvar logs' requires exactly one container name/ID\n");

  // Following: a line appended later arrives; a signal ends the command.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends get an owner at once, so an ASSERT that returns early does not leak them.
  base::Fd read_end(fds[0]), write_end(fds[1]);
  auto child = base::ChildProcess::Start({.path = MOLVAR_BINARY,
                                          .args = Argv({"logs", "-f", "--tail=1", "web"}),
                                          .out = base::Stdio::FromFd(fds[1])});
  ASSERT_OK(child);
  // Closed after Start, which needs the descriptor; from here on the test keeps just the reading
  // end.
  write_end.Reset();
  std::string got;
  // Polls the pipe until the text has arrived. Reads must not block, or the condition could not be
  // tried again while the command is silent; a read that gives nothing is ignored. `got` grows
  // over the calls, so the text may have come in during an earlier one.
  auto read_until = [&](std::string_view want) {
    return WaitFor([&] {
      char buf[256];
      ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
      ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find(want) != std::string::npos;
    });
  };
  EXPECT_TRUE(read_until("three\n")) << got;
  {
    // Appending keeps the three lines in place, as a container's log grows, and the block closes
    // the file right after the write.
    base::Fd log(::open(web.logPath.c_str(), O_WRONLY | O_APPEND));
    ASSERT_OK(base::WriteAll(log.get(), "2017-08-07T13:00:00.000000000+02:00 stdout four\n"));
  }
  EXPECT_TRUE(read_until("four\n")) << got;
  // Compares everything received: following starts at the last old line and repeats none.
  EXPECT_EQ(got, "three\nfour\n");
  ASSERT_OK(child->Signal(SIGTERM));
  auto waited = child->Wait();
  ASSERT_FALSE(waited.ok());
  // The command must die of the signal itself; catching it and exiting with a status would not
  // pass.
  EXPECT_EQ(waited.error().As<base::ExitError>()->signal, SIGTERM);
}

// Statistics of containers whose cgroup is a directory of counter files,
// named by a runc state file in a private "/run/runc".
class StatsTest : public ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The mount point has to exist first. The mount then hides whatever the machine keeps there.
    std::filesystem::create_directories("/run/runc");
    // The test binary runs in a mount namespace of its own.
    ASSERT_EQ(::mount("tmpfs", "/run/runc", "tmpfs", 0, "mode=0700"), 0) << strerror(errno);
    // Set after the mount has succeeded, so that TearDown, which runs even after a skip, does not
    // unmount a directory this test did not mount.
    mounted_ = true;
    // The name ends in "web" but does not start with it, which lets a test tell a match at the end
    // from one at the start.
    web_ = Add("myweb", "running", base::kMinute);
    db_ = Add("db", "running", 2 * base::kMinute);
    // 1 << 20 is 1048576 bytes. Use and limit are 1 and 2 MB for web, giving 50 %, and 3 and 4 MB
    // for db, giving 75 %.
    Cgroup(web_, 1 << 20, 2 << 20);
    Cgroup(db_, 3 << 20, 4 << 20);
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even if something still uses it.
    if (mounted_) ::umount2("/run/runc", MNT_DETACH);
    ServerCommandsTest::TearDown();
  }
  // Writes the counters under the file names of cgroup v2, then a state file that leads from the
  // container's ID to that directory.
  void Cgroup(const ContainerInfo& c, uint64_t usage, uint64_t limit) {
    std::string cg = daemon_->Scratch() + "/cgroup-" + c.name;
    std::filesystem::create_directories(cg);
    ASSERT_OK(base::WriteFile(cg + "/memory.current", std::to_string(usage) + "\n"));
    ASSERT_OK(base::WriteFile(cg + "/memory.max", std::to_string(limit) + "\n"));
    // The counter stays the same between samples, so the CPU share in the expected rows is 0.00 %.
    ASSERT_OK(base::WriteFile(cg + "/cpu.stat", "usage_usec 1000\nuser_usec 500\n"));
    // 4096 and 8192 bytes appear as "4 KB / 8 KB" in the rows; the counts of operations are not
    // shown.
    ASSERT_OK(base::WriteFile(cg + "/io.stat", "8:0 rbytes=4096 wbytes=8192 rios=1 wios=2\n"));
    ASSERT_OK(base::WriteFile(cg + "/pids.current", "3\n"));
    std::filesystem::create_directories("/run/runc/" + c.id);
    // The list of networks is empty, so the network column reads "0 B / 0 B".
    ASSERT_OK(base::WriteFile("/run/runc/" + c.id + "/state.json",
                              nlohmann::json({{"cgroup_paths", {{"", cg}}},
                                              {"config", {{"networks", nlohmann::json::array()}}}})
                                  .dump()));
  }
  // Repeats the format string of outputStats, so a change to a column's width or title has to be
  // made in both places. The last column is not padded.
  static std::string Header() {
    return fmt::format("{:<64} {:<16} {:<32} {:<16} {:<24} {:<24} {}\n", "CONTAINER", "CPU %",
                       "MEM USAGE / MEM LIMIT", "MEM %", "NET I/O", "BLOCK I/O", "PIDS");
  }
  // Memory is the one thing in which the two containers differ; the other columns are fixed
  // because Cgroup writes the same counters for both.
  static std::string Row(const ContainerInfo& c, const std::string& mem, const std::string& perc) {
    return fmt::format("{:<64} {:<16} {:<32} {:<16} {:<24} {:<24} {}\n", c.id, "0.00 %", mem, perc,
                       "0 B / 0 B", "4 KB / 8 KB", 3);
  }
  bool mounted_ = false;
  ContainerInfo web_, db_;
};

TEST_F(StatsTest, OnePassThroughAPipe) {
  Ran r = Run({"stats", "--no-stream"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Header() + Row(web_, "1 MB / 2 MB", "50.00 %") +
                       Row(db_, "3 MB / 4 MB", "75.00 %"));
  // Standard output is not a terminal here, so no escape sequence to clear the screen may be in
  // it.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(Run({"stats", "--no-stream", "-a"}).out, r.out);

  // Named by the start of the ID or the end of the name.
  EXPECT_EQ(Run({"stats", "--no-stream", "web"}).out,
            Header() + Row(web_, "1 MB / 2 MB", "50.00 %"));
  EXPECT_EQ(Run({"stats", "--no-stream", db_.id.substr(0, 6)}).out,
            Header() + Row(db_, "3 MB / 4 MB", "75.00 %"));
  // Stopping takes two steps, the status and then the exit file. After that db is no longer
  // sampled even when it is named, and the header stands alone.
  SetStatus(db_, "stopped");
  ASSERT_OK(base::WriteFile(daemon_->ExitsDir() + "/" + db_.id, "0"));
  EXPECT_EQ(Run({"stats", "--no-stream", "db"}).out, Header());

  Ran json = Run({"stats", "--no-stream", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_THAT(json.out, StartsWith(Header()));
  // The header is printed ahead of the JSON when no format is given, so it must be cut off before
  // the rest can be parsed.
  std::string line = json.out.substr(Header().size());
  // The raw record differs from the table: memory use is the fraction 0.5, not 50, and sizes are
  // plain bytes, 1048576 and 2097152.
  EXPECT_EQ(Jq("map([.Container, .MemUsage, .MemLimit, .MemPerc, .BlockInput, .BlockOutput, "
               ".PIDs, .CPU, (keys | length)])",
               line),
            fmt::format("[[\"{}\",1048576,2097152,0.5,4096,8192,3,0,10]]\n", web_.id));
  // A format, whatever it says, removes the header and has no other effect on JSON.
  EXPECT_EQ(Run({"stats", "--no-stream", "--json", "--format", "x"}).out, line);

  EXPECT_EQ(Run({"stats", "--no-stream", "--format", "{{.ID}} {{.CPUPerc}} {{.MemPerc}}"}).out,
            web_.id + " 0.00 % 50.00 %\n");
  // A row that fails is left out without a word; so is every row of a
  // template that does not parse.
  Ran bad = Run({"stats", "--no-stream", "--format", "{{.Nope}}"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(Run({"stats", "--no-stream", "--format", "{{"}).out, "");
}

TEST_F(StatsTest, StreamsClearedScreensOnATerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  std::string socket = daemon_->Scratch() + "/tmux.sock";
  auto tmux = [&](std::vector<std::string> args) -> Ran {
    // A socket of its own keeps this server apart from one the user may be running.
    args.insert(args.begin(), {"tmux", "-S", socket});
    auto r = base::Run({.path = "/usr/bin/tmux", .args = std::move(args)});
    return r.ok() ? Ran{r->out, r->err, 0} : Ran{"", r.error().Message(), 1};
  };
  // "before" is text that clearing the screen must remove. The sleep keeps the pane open should
  // stats end early, so that its output can still be captured.
  std::string command = fmt::format("printf 'before\\n'; {} --config {} stats; sleep 60",
                                    MOLVAR_BINARY, conf_);
  // The columns take 176 characters, the spaces between them 6 and the last title 4, 186 in all,
  // so a width of 250 keeps a row from wrapping.
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "250", "-y", "20", command}).status, 0);
  // Ends the server on every way out of the test, and with it the command, which would otherwise
  // stream on.
  auto guard = base::ScopeGuard([&] { tmux({"kill-server"}); });
  std::string pane;
  // db is printed after web, so once its ID is on the screen web's row is there too.
  EXPECT_TRUE(WaitFor([&] {
    pane = tmux({"capture-pane", "-p"}).out;
    return pane.find(db_.id) != std::string::npos;
  })) << pane;
  // The screen was cleared: the header is the first line, "before" is gone.
  std::string header = Header();
  header = header.substr(0, header.find_last_not_of(" \n") + 1);
  EXPECT_THAT(pane, StartsWith(header + "\n"));
  EXPECT_THAT(pane, Not(HasSubstr("before")));
  // Matches with a single space because the ID fills its column of 64 characters and gets no
  // padding.
  EXPECT_THAT(pane, HasSubstr(web_.id + " 0.00 %"));
  EXPECT_THAT(pane, HasSubstr("50.00 %"));
}

}  // namespace
