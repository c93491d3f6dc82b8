// `molvar pull` (and the registry side of `push`), run as the built binary
// against Debian's docker-registry on loopback, over TLS with a test CA
// under "/etc/docker/certs.d" and a permissive "/etc/containers/policy.json"
// in the test's private mount namespace.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/temp.h"
#include "cmd/molvar/pull.h"
#include "cmd/molvar/test_util.h"
#include "testing/image_store.h"
#include "testing/matchers.h"
#include "testing/mount_namespace.h"
#include "testing/registry.h"
#include "testing/registry_push.h"
#include "testing/test_ca.h"

namespace cmd::molvar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Molvar;
using testing::Ran;
using testing_support::ScopedEnv;

// A store in temporary roots and the ostrel.conf that names it.
struct StoreConf {
  std::unique_ptr<testing_support::ImageStore> store;
  std::string conf;
};

base::Result<StoreConf> MakeStore(const base::TempDir& dir, const std::string& name) {
  std::string reason;
  auto store = TRY(testing_support::ImageStore::Open("vfs", &reason, dir.path()));
  if (!store) return base::Error::New(reason);
  std::string conf = dir.Join(name + ".conf");
  TRY(base::WriteFile(conf, "[ostrel]\nroot = \"" + store->root() + "/graph\"\nrunroot = \"" +
                                store->root() + "/run\"\nstorage_driver = \"vfs\"\n"));
  return StoreConf{std::move(store), std::move(conf)};
}

class MolvarPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the /etc overlay needs root";
    auto dir = base::TempDir::Make();
    ASSERT_OK(dir);
    dir_ = std::move(*dir);
    auto etc = testing_support::DirOverlay::Mount("/etc");
    ASSERT_OK(etc);
    etc_ = std::move(*etc);
    ASSERT_OK(etc_->Write("containers/policy.json", testing_support::kAcceptAnythingPolicy));
    auto store = MakeStore(dir_, "pull");
    ASSERT_OK(store);
    store_ = std::move(*store);
    registries_ = dir_.Join("registries.conf");
    env_ = std::make_unique<ScopedEnv>("REGISTRIES_CONFIG_PATH", registries_);
  }

  Ran Pull(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", store_.conf, "pull"});
    return Molvar({.args = std::move(args)});
  }

  base::TempDir dir_;
  std::unique_ptr<testing_support::DirOverlay> etc_;
  StoreConf store_;
  std::string registries_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(MolvarPullTest, CandidatesAndTheirFailures) {
  ASSERT_OK(base::WriteFile(registries_, "[registries.search]\nregistries = []\n"));
  std::string digest = "sha256:" + std::string(64, 'e');
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::optional<std::string> registries_path = {};
  } cases[] = {
      {{}, "", "an image name must be specified\n"},
      {{"a", "b"}, "", "too many arguments. Requires exactly 1\n"},
      // A pinned digest is refused before anything is tried, whichever way
      // it is written.
      {{"localhost:5000/app@" + digest},
       "",
       "cannot pull \"localhost:5000/app@" + digest + "\": pulling by digest is not supported\n"},
      {{"docker://localhost:5000/app@" + digest},
       "",
       "cannot pull \"docker://localhost:5000/app@" + digest +
           "\": pulling by digest is not supported\n"},
      // An empty search list gives nothing to try.
      {{"app"}, "", "error pulling image from \"app\"\n"},
      // The search list cannot be read: its error and the line about it on
      // standard output.
      {{"app:2"},
       "open " + std::string("/nonexistent/registries.conf") +
           ": no such file or directory\nunable to parse the registries.conf file and the image "
           "name 'app' is incomplete.\n",
       "error pulling image from \"app:2\"\n",
       "/nonexistent/registries.conf"},
      // A name that does not parse: the text ends in a line feed before
      // its cause.
      {{"BAD"}, "unable to parse 'BAD'\n: ", "error pulling image from \"BAD\"\n"},
      // A transport-qualified name without a registry name.
      {{"dir:" + dir_.Join("nothing")}, "", "error pulling image from \"dir:" + dir_.Join("nothing") + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::unique_ptr<ScopedEnv> path;
    if (c.registries_path) path = std::make_unique<ScopedEnv>("REGISTRIES_CONFIG_PATH", *c.registries_path);
    Ran r = Pull(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    if (c.out.ends_with(": ")) {
      EXPECT_THAT(r.out, StartsWith(c.out));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(MolvarPullUnitTest, RegistriesToTry) {
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  std::string conf = dir->Join("registries.conf");
  ASSERT_OK(base::WriteFile(
      conf, "[registries.search]\nregistries = [\"r1.example\", \"r2.example:5000\"]\n"));
  ScopedEnv env("REGISTRIES_CONFIG_PATH", conf);
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
  } cases[] = {
      {"app", {"r1.example/app:latest", "r2.example:5000/app:latest"}},
      // The first of two components is a domain when it fits the grammar;
      // the transport then normalises the name.
      {"team/app:2", {"docker.io/team/app:2"}},
      {"app:3", {"r1.example/app:3", "r2.example:5000/app:3"}},
      {"localhost:5000/app", {"localhost:5000/app:latest"}},
      {"myreg.example/a/b:1", {"myreg.example/a/b:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::io::StringWriter out;
    auto got = getRegistriesToTry(c.name, out);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.candidates);
    EXPECT_EQ(out.str(), "");
  }
  // A search registry that does not make a name: that candidate's text,
  // without a line feed.
  ASSERT_OK(base::WriteFile(conf, "[registries.search]\nregistries = [\"BAD HOST\"]\n"));
  base::io::StringWriter out;
  auto bad = getRegistriesToTry("app", out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unable to parse 'docker://BAD HOST/app:latest'");
}

// A TLS registry with a user, trusted through "/etc/docker/certs.d", and a
// stored image pushed into it as HOST/app:1.
class MolvarRegistryTest : public MolvarPullTest {
 protected:
  void SetUp() override {
    MolvarPullTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ca = testing_support::TestCA::Make(dir_.Join("pki"));
    ASSERT_OK(ca);
    ca_ = std::move(*ca);
    auto reg = testing_support::Registry::Start(
        dir_.Join("registry"), {.ca = &ca_, .tls = true, .htpasswd = {{"user", "s3cret"}}});
    ASSERT_OK(reg);
    registry_ = std::move(*reg);
    ASSERT_OK(etc_->Write("docker/certs.d/" + registry_->host() + "/ca.crt", ca_.cert_pem()));
    auto home = testing_support::FakeHome::Make();
    ASSERT_OK(home);
    home_ = std::move(*home);
    ASSERT_OK(home_->WriteConfigJSON(fmt::format(
        R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", registry_->host(),
        testing_support::FakeHome::AuthValue("user", "s3cret"))));
  }

  // Seeds an image into a store of its own and pushes it as HOST/`name`.
  void Seed(const std::string& name) {
    auto source = MakeStore(dir_, "source");
    ASSERT_OK(source);
    source_ = std::move(*source);
    auto img = source_.store->Add(
        {.names = {"localhost/app:1"}, .layers = {{{"a", "1"}}, {{"b", "22"}}}});
    ASSERT_OK(img);
    auto creds = std::make_shared<image::types::DockerAuthConfig>();
    creds->Username = "user";
    creds->Password = "s3cret";
    image::types::SystemContext ctx;
    ctx.DockerAuthConfig = creds;
    ASSERT_OK(testing_support::PushStoredImage(source_.store->store(), img->ID,
                                               registry_->host() + "/" + name, ctx));
  }

  // The registry's manifest digest of `repo`:`tag`.
  std::string RegistryDigest(const std::string& repo, const std::string& tag) {
    std::string headers = testing::Tool(
        {"/usr/bin/curl", "-sS", "-I", "--cacert", ca_.cert_path(), "-u", "user:s3cret", "-H",
         "Accept: application/vnd.docker.distribution.manifest.v2+json", "-H",
         "Accept: application/vnd.oci.image.manifest.v1+json",
         registry_->url() + "/v2/" + repo + "/manifests/" + tag});
    for (char& ch : headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = headers.find("docker-content-digest: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << headers;
      return "";
    }
    std::string rest = headers.substr(at + 23);
    return rest.substr(0, rest.find_first_of("\r\n"));
  }

  testing_support::TestCA ca_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::unique_ptr<testing_support::FakeHome> home_;
  StoreConf source_;
};

TEST_F(MolvarRegistryTest, PullTriesEachSearchRegistryInTurn) {
  ASSERT_NO_FATAL_FAILURE(Seed("app:1"));
  // The first registry answers nothing.
  ASSERT_OK(base::WriteFile(registries_, "[registries.search]\nregistries = [\"127.0.0.1:1\", \"" +
                                             registry_->host() + "\"]\n"));
  Ran r = Pull({"app:1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::string first = "Trying to pull 127.0.0.1:1/app:1... Failed\n";
  std::string second = "Trying to pull " + registry_->host() + "/app:1...";
  EXPECT_THAT(r.out, StartsWith(first + second));
  // The copy's report lines follow on standard output.
  EXPECT_THAT(r.out, HasSubstr("Writing manifest to image destination\n"));
  EXPECT_EQ(r.err, "");

  // Stored under the full name, with the registry's manifest.
  auto img = store_.store->store()->Image(registry_->host() + "/app:1");
  ASSERT_OK(img);
  auto manifest = store_.store->store()->ImageBigData(img->ID, "manifest");
  ASSERT_OK(manifest);
  EXPECT_EQ(base::digest::FromBytes(*manifest).String(), RegistryDigest("app", "1"));

  // A name with its domain is tried there alone; a missing tag fails.
  Ran missing = Pull({registry_->host() + "/app:nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Trying to pull " + registry_->host() + "/app:nope... Failed\n");
  EXPECT_EQ(missing.err, "error pulling image from \"" + registry_->host() + "/app:nope\"\n");

  // A transport-qualified name is tried as its registry name.
  Ran qualified = Pull({"docker://" + registry_->host() + "/app:1"});
  ASSERT_EQ(qualified.status, 0) << qualified.err;
  EXPECT_THAT(qualified.out, StartsWith(second));
}

// A stored image in a store of its own, and the CA only in a directory
// given with --cert-dir.
class MolvarPushTest : public MolvarRegistryTest {
 protected:
  void SetUp() override {
    MolvarRegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto source = MakeStore(dir_, "source");
    ASSERT_OK(source);
    source_ = std::move(*source);
    ASSERT_OK(source_.store->Add({.names = {"localhost/app:1"}, .layers = {{{"a", "1"}}}}));
    ASSERT_OK(etc_->Remove("docker/certs.d/" + registry_->host() + "/ca.crt"));
    cert_dir_ = dir_.Join("certs");
    ASSERT_EQ(::mkdir(cert_dir_.c_str(), 0700), 0);
    ASSERT_OK(base::WriteFile(cert_dir_ + "/ca.crt", ca_.cert_pem()));
  }

  Ran Push(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", source_.conf, "push"});
    return Molvar({.args = std::move(args)});
  }

  std::string cert_dir_;
};

TEST_F(MolvarPushTest, PromptsForThePasswordWithoutEcho) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  std::string rc = dir_.Join("rc");
  auto tmux = testing::TmuxSession::Start(
      dir_.path(),
      fmt::format("{} --config {} push --creds user --cert-dir {} localhost/app:1 "
                  "docker://{}/pushed:1; echo rc=$? > {}; sleep 60",
                  MOLVAR_BINARY, source_.conf, cert_dir_, registry_->host(), rc));
  ASSERT_OK(tmux);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto pane = (*tmux)->Capture();
    return pane.ok() && pane->find("Password: ") != std::string::npos;
  }));
  // Typed only once the terminal stopped echoing.
  ASSERT_TRUE(testing::WaitFor([&] { return (*tmux)->Echoes() == false; }));
  ASSERT_OK((*tmux)->SendKeys("s3cret"));
  ASSERT_OK((*tmux)->SendKeys("Enter", false));
  ASSERT_TRUE(testing::WaitFor([&] { return ::access(rc.c_str(), F_OK) == 0; }));
  EXPECT_EQ(base::ReadFile(rc).value_or(""), "rc=0\n");
  auto pane = (*tmux)->Capture();
  ASSERT_OK(pane);
  EXPECT_THAT(*pane, StartsWith("Password: "));
  EXPECT_THAT(*pane, Not(HasSubstr("s3cret")));
  // The copy reports on the terminal, through standard error.
  EXPECT_THAT(*pane, HasSubstr("Writing manifest to image destination"));

  // Pulled back into another store: the same manifest.
  ASSERT_OK(etc_->Write("docker/certs.d/" + registry_->host() + "/ca.crt", ca_.cert_pem()));
  Ran pulled = Pull({registry_->host() + "/pushed:1"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  auto img = store_.store->store()->Image(registry_->host() + "/pushed:1");
  ASSERT_OK(img);
  auto manifest = store_.store->store()->ImageBigData(img->ID, "manifest");
  ASSERT_OK(manifest);
  EXPECT_EQ(base::digest::FromBytes(*manifest).String(), RegistryDigest("pushed", "1"));
}

TEST_F(MolvarPushTest, CtrlCAtThePromptGivesTheEchoBack) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  std::string stty = dir_.Join("stty");
  // The shell outlives the interrupted program to report the terminal.
  auto tmux = testing::TmuxSession::Start(
      dir_.path(), fmt::format("trap true INT; {} --config {} push --creds user localhost/app:1 "
                               "docker://{}/x:1; stty -a > {}; sleep 60",
                               MOLVAR_BINARY, source_.conf, registry_->host(), stty));
  ASSERT_OK(tmux);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto pane = (*tmux)->Capture();
    return pane.ok() && pane->find("Password: ") != std::string::npos;
  }));
  // Typed only once the terminal stopped echoing.
  ASSERT_TRUE(testing::WaitFor([&] { return (*tmux)->Echoes() == false; }));
  ASSERT_OK((*tmux)->SendKeys("C-c", false));
  ASSERT_TRUE(testing::WaitFor([&] {
    auto text = base::ReadFile(stty);
    return text.ok() && !text->empty();
  }));
  std::string modes = base::ReadFile(stty).value_or("");
  EXPECT_THAT(modes, HasSubstr(" echo "));
  EXPECT_THAT(modes, Not(HasSubstr(" -echo ")));
}

TEST_F(MolvarPushTest, ReportsAndCredentials) {
  // A password given needs no terminal; progress goes to standard error.
  Ran r = Push({"--creds", "user:s3cret", "--cert-dir", cert_dir_, "localhost/app:1",
                "docker://" + registry_->host() + "/given:1", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Writing manifest to image destination\n"));
  EXPECT_EQ(RegistryDigest("given", "1").substr(0, 7), "sha256:");

  Ran quiet = Push({"-q", "--creds=user:s3cret", "-cert-dir", cert_dir_, "localhost/app:1",
                    "docker://" + registry_->host() + "/quiet:1"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");

  // Without verification the CA is not needed.
  Ran insecure = Push({"--tls-verify=false", "--creds", "user:s3cret", "localhost/app:1",
                       "docker://" + registry_->host() + "/insecure:1"});
  EXPECT_EQ(insecure.status, 0) << insecure.err;
  Ran unverified = Push({"--creds", "user:s3cret", "localhost/app:1",
                         "docker://" + registry_->host() + "/unverified:1"});
  EXPECT_EQ(unverified.status, 1);

  // A wrong password is refused and never shown.
  Ran wrong = Push({"--creds", "user:wr0ngpass", "--cert-dir", cert_dir_, "localhost/app:1",
                    "docker://" + registry_->host() + "/wrong:1"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("Error copying image to the remote destination: "));
  EXPECT_THAT(wrong.err + wrong.out, Not(HasSubstr("wr0ngpass")));

  // No terminal to read the password from.
  Ran no_tty = Push({"--creds", "user", "localhost/app:1", "docker://" + registry_->host() + "/t:1"});
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_EQ(no_tty.out, "Password: ");
  EXPECT_EQ(no_tty.err, "could not read password from terminal: inappropriate ioctl for device\n");
}

}  // namespace
}  // namespace cmd::molvar
