/*
 * Drives getAuth and the functions under it against a fake home directory, so that the look-up
 * order is checked end to end: the caller's credentials, a credential helper, then the "auths"
 * keys, with ".dockercfg" used only when "config.json" is absent. Each test gets its own home from
 * the fixture and writes its files before it calls getAuth. The tests' changes to HOME and PATH go
 * through ScopedEnv or happen in a forked child, because they affect the whole process. The two
 * table tests at the end need no home and call the decoding and normalising functions directly.
 */
#include "image/docker/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/temp.h"
#include "testing/fork_child.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::FakeHome;
using testing_support::IsOk;
using testing_support::ScopedEnv;

// The result is spliced into JSON literals without escaping, which works because base64 has no
// quotes or backslashes.
std::string Auth(std::string_view user, std::string_view password) {
  return FakeHome::AuthValue(user, password);
}

// Takes the whole Result, so a test can pass a call's return value without unwrapping it. An error
// never matches, not even two empty strings, which keeps "none configured" apart from "look-up
// failed".
MATCHER_P2(HasCredentials, user, password, "") {
  if (!arg.ok()) {
    *result_listener << "error: " << arg.error().Message();
    return false;
  }
  *result_listener << "got " << arg->Username << ":" << arg->Password;
  return arg->Username == user && arg->Password == password;
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = FakeHome::Make().value(); }
  std::unique_ptr<FakeHome> home_;
};

// The broken config.json is the probe: getAuth fails once it parses the file, so a result without
// an error shows that it did not get that far.
TEST_F(CredentialsTest, CallerCredentialsWinAndNoFileIsRead) {
  ASSERT_THAT(home_->WriteConfigJSON("this is not JSON"), IsOk());
  // Empty caller credentials still count. That the pointer is set decides, not what it points to,
  // so the result is "" and "" instead of the file's parse error.
  types::SystemContext sys{.DockerAuthConfig =
                               std::make_shared<types::DockerAuthConfig>("", "")};
  EXPECT_THAT(getAuth(&sys, "reg.example"), HasCredentials("", ""));
  sys.DockerAuthConfig = std::make_shared<types::DockerAuthConfig>("u", "p");
  EXPECT_THAT(getAuth(&sys, "reg.example"), HasCredentials("u", "p"));
  // Without them the broken file is read and fails.
  EXPECT_THAT(getAuth(nullptr, "reg.example"),
              ErrorMessage(::testing::StartsWith("invalid JSON: ")));
}

TEST_F(CredentialsTest, ConfigJSONKeysMatchExactlyOrNormalised) {
  // The "email", "unknown" and "otherKey" members show that the decoder skips what it has no field
  // for.
  ASSERT_THAT(home_->WriteConfigJSON(R"({
    "auths": {
      "reg.example": {"auth": ")" + Auth("exact", "1") +
                                     R"("},
      "https://other.example:5000/v1/": {"auth": ")" +
                                     Auth("url", "2") + R"("},
      "index.docker.io": {"auth": ")" +
                                     Auth("hub", "3") + R"("},
      "plain.example": {"email": "x@y", "unknown": 1}
    },
    "otherKey": true
  })"),
              IsOk());
  struct Case {
    std::string registry, user, password;
  };
  // The last two cases are empty for different reasons: "plain.example" has a key without "auth",
  // "unknown.example" has no key. Neither is an error.
  const Case cases[] = {
      {"reg.example", "exact", "1"},
      {"other.example:5000", "url", "2"},  // the https URL with /v1/ normalises
      {"docker.io", "hub", "3"},           // every spelling of the default registry
      {"plain.example", "", ""},           // an entry without "auth"
      {"unknown.example", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    EXPECT_THAT(getAuth(nullptr, c.registry), HasCredentials(c.user, c.password));
  }
}

// The reverse of the test above: the registry is fixed and the key varies. "docker.io" matches
// exactly, the other four only after normalising.
TEST_F(CredentialsTest, DefaultRegistrySpellings) {
  for (std::string key : {"index.docker.io", "docker.io", "registry-1.docker.io",
                          "https://index.docker.io/v1/", "http://registry-1.docker.io"}) {
    SCOPED_TRACE(key);
    // Each round's file has a single key, so no other spelling can supply the match.
    ASSERT_THAT(home_->WriteConfigJSON(R"({"auths":{")" + key + R"(":{"auth":")" +
                                       Auth("hub", "pw") + R"("}}})"),
                IsOk());
    EXPECT_THAT(getAuth(nullptr, "docker.io"), HasCredentials("hub", "pw"));
  }
}

TEST_F(CredentialsTest, LegacyDockercfgOnlyWithoutConfigJSON) {
  // The legacy file has the registries at its top level, without an "auths" object around them.
  ASSERT_THAT(home_->WriteDockerCfg(R"({"reg.example":{"auth":")" + Auth("legacy", "pw") +
                                    R"(","email":"x"}})"),
              IsOk());
  EXPECT_THAT(getAuth(nullptr, "reg.example"), HasCredentials("legacy", "pw"));
  // Once config.json exists, .dockercfg is not read even for registries it
  // alone knows.
  ASSERT_THAT(home_->WriteConfigJSON(R"({"auths":{}})"), IsOk());
  EXPECT_THAT(getAuth(nullptr, "reg.example"), HasCredentials("", ""));
}

TEST_F(CredentialsTest, MissingFilesMeanNoCredentials) {
  EXPECT_THAT(getAuth(nullptr, "reg.example"), HasCredentials("", ""));
}

// Three failures that must not pass for "no credentials": a read (EISDIR), a look-up (ENOTDIR) and
// a decode.
TEST_F(CredentialsTest, FilesThatCannotBeReadFail) {
  // config.json as a directory: it exists but cannot be read.
  ASSERT_EQ(::mkdir((home_->path() + "/.docker").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home_->path() + "/.docker/config.json").c_str(), 0700), 0);
  EXPECT_THAT(getAuth(nullptr, "reg.example"), testing_support::ErrnoIs(EISDIR));
  // Makes room for the regular file of this name that the decode check writes further down.
  ASSERT_EQ(::rmdir((home_->path() + "/.docker/config.json").c_str()), 0);
  // A look-up that fails otherwise carries the path.
  ASSERT_THAT(base::WriteFile(home_->path() + "/.docker/config.json.d", ""), IsOk());
  // Expected to fail, because config.json.d is inside and keeps the directory from being empty.
  ASSERT_EQ(::rmdir((home_->path() + "/.docker").c_str()), -1);
  // HOME now names a regular file, so a look-up below it gives ENOTDIR. ENOENT would only mean a
  // missing file and lead to empty credentials.
  ScopedEnv home("HOME", home_->path() + "/.docker/config.json.d");
  auto r = getAuth(nullptr, "reg.example");
  EXPECT_THAT(r, testing_support::ErrnoIs(ENOTDIR));
  EXPECT_THAT(
      r, ErrorMessage(HasSubstr(home_->path() + "/.docker/config.json.d/.docker/config.json")));
  // A field of the wrong type fails the decode.
  ScopedEnv back("HOME", home_->path());
  // HOME points at the fake home again, so getAuth reads this file. An array is valid JSON, so it
  // passes the parser and fails only when "auths" is decoded as an object.
  ASSERT_THAT(home_->WriteConfigJSON(R"({"auths": []})"), IsOk());
  EXPECT_THAT(getAuth(nullptr, "reg.example"), ErrorMessage(HasSubstr("cannot unmarshal")));
}

// An empty HOME is not enough for this case, since the user database could still name a directory.
// The child therefore also becomes a user without an entry there.
TEST_F(CredentialsTest, NoHomeLooksInTheCurrentDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
  auto cwd = base::TempDir::Make().value();
  ASSERT_EQ(::mkdir(cwd.Join(".docker").c_str(), 0755), 0);
  ASSERT_THAT(base::WriteFile(
                  cwd.Join(".docker/config.json"),
                  R"({"auths":{"reg.example":{"auth":")" + Auth("here", "pw") + R"("}}})", 0644),
              IsOk());
  // The child gives up root before it enters the directory, so other users need search permission
  // here, as they need read permission on the file above.
  ASSERT_EQ(::chmod(cwd.path().c_str(), 0755), 0);
  // A user the user database does not know, with HOME empty, has no home.
  pid_t pid = testing_support::ForkChild([&] {
    // The group changes first, because after setuid the process may no longer change it. The
    // values 10 to 13 tell the failing steps apart, since an expectation that fails in the child
    // would not reach the parent's test.
    if (::setenv("HOME", "", 1) != 0 || ::setgid(54321) != 0 || ::setuid(54321) != 0) return 10;
    // Without a home the path is relative, so the working directory decides which file is found.
    // The parent's stays as it was.
    if (::chdir(cwd.path().c_str()) != 0) return 11;
    if (getDefaultConfigDir(".dockercfg") != ".dockercfg") return 12;
    auto auth = getAuth(nullptr, "reg.example");
    return auth.ok() && auth->Username == "here" && auth->Password == "pw" ? 0 : 13;
  });
  EXPECT_EQ(testing_support::WaitChild(pid), 0);
}

TEST_F(CredentialsTest, CredentialHelpers) {
  auto bin = base::TempDir::Make().value();
  // The helper knows one registry only, so "absent.example" reaches the same program and gets its
  // not-found answer.
  ASSERT_THAT(testing_support::WriteCredentialHelper(
                  bin.path(), "test", {{"reg.example", {"helper-user", "helper-secret"}}}),
              IsOk());
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ASSERT_THAT(home_->WriteConfigJSON(R"({
    "auths": {"reg.example": {"auth": ")" +
                                     Auth("file-user", "pw") + R"("},
              "other.example": {"auth": ")" +
                                     Auth("other", "pw") + R"("}},
    "credHelpers": {"reg.example": "test", "https://other.example": "test",
                    "absent.example": "test", "gone.example": "missing"}
  })"),
              IsOk());
  // The helper wins over "auths".
  EXPECT_THAT(getAuth(nullptr, "reg.example"), HasCredentials("helper-user", "helper-secret"));
  // Helpers are found by exact key only.
  EXPECT_THAT(getAuth(nullptr, "other.example"), HasCredentials("other", "pw"));
  // A helper without credentials fails the operation.
  EXPECT_THAT(getAuth(nullptr, "absent.example"),
              ErrorMessage("error getting credentials - err: credentials not found in native "
                           "keychain, out: `credentials not found in native keychain`"));
  // No program was started, so there is no output to quote between the backquotes.
  EXPECT_THAT(getAuth(nullptr, "gone.example"),
              ErrorMessage("error getting credentials - err: exec: \"docker-credential-missing\": "
                           "executable file not found in $PATH, out: ``"));
  // The registry went in on standard input, without a line end.
  EXPECT_EQ(base::ReadFile(bin.Join("test.log")).value(), "reg.example\nabsent.example\n");
}

TEST_F(CredentialsTest, HelperFailuresAndReplies) {
  auto bin = base::TempDir::Make().value();
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  // ASSERT_THAT returns from the function it is in, here the lambda. After a failed write the test
  // goes on, and the expectation for that script fails too.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = bin.Join("docker-credential-" + name);
    ASSERT_THAT(base::WriteFile(p, "#!/bin/sh\n" + body, 0755), IsOk());
  };
  // The expected error has neither the outer spaces nor the line end, so the output is trimmed
  // before it is quoted.
  script("crash", "echo '  something broke  '; exit 3\n");
  script("garbage", "echo 'not json'\n");
  // A message the helper protocol defines replaces the exit status: this exits with 1, yet the err
  // part is the text, where "crash" gets "exit status 3".
  script("nouser", "echo 'no credentials username'; exit 1\n");
  // The protocol spells the keys ServerURL, Username and Secret. These are lower case and must
  // still be accepted.
  script("upper", "echo '{\"serverurl\":\"x\",\"username\":\"U\",\"secret\":\"S\"}'\n");
  EXPECT_THAT(
      getAuthFromCredHelper("crash", "r"),
      ErrorMessage("error getting credentials - err: exit status 3, out: `something broke`"));
  EXPECT_THAT(getAuthFromCredHelper("nouser", "r"),
              ErrorMessage("error getting credentials - err: no credentials username, out: `no "
                           "credentials username`"));
  EXPECT_THAT(getAuthFromCredHelper("garbage", "r"),
              ErrorMessage(::testing::StartsWith("invalid JSON: ")));
  EXPECT_THAT(getAuthFromCredHelper("upper", "r"), HasCredentials("U", "S"));
  // A helper only found through a relative PATH entry is not run.
  ScopedEnv relative("PATH", ".");
  // The entry "." finds the script only from inside its directory. Elsewhere the error would be a
  // plain "not found" and the refusal would go untested.
  ASSERT_EQ(::chdir(bin.path().c_str()), 0);
  EXPECT_THAT(getAuthFromCredHelper("upper", "r"),
              ErrorMessage(HasSubstr("cannot run executable found relative to current directory")));
  // Later tests in this process must not start in a directory that belongs to this one.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(DecodeDockerAuthTest, SplitsAtTheFirstColon) {
  struct Case {
    std::string decoded;
    std::string user, password;
  };
  // The length 11 is given because a string built from a plain literal ends at its first NUL.
  // "user:pass" is 9 characters and two NULs follow; in the next case one NUL stands on each side
  // of "pass".
  const Case cases[] = {
      {"user:pass", "user", "pass"},
      {"user:pa:ss", "user", "pa:ss"},
      {std::string("user:pass\0\0", 11), "user", "pass"},
      {std::string("user:\0pass\0", 11), "user", "pass"},
      {"nocolon", "", ""},
      {":", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    EXPECT_THAT(decodeDockerAuth(base::EncodeBase64(c.decoded)),
                HasCredentials(c.user, c.password));
  }
  // The space and "!" are outside the base64 alphabet, so this fails before any split.
  EXPECT_THAT(decodeDockerAuth("not base64!"), ErrorMessage(HasSubstr("illegal base64 data")));
}

TEST(NormalizeRegistryTest, Table) {
  struct Case {
    std::string in, host, normalized;
  };
  const Case cases[] = {
      {"reg.example", "reg.example", "reg.example"},
      {"https://reg.example:5000/v1/", "reg.example:5000", "reg.example:5000"},
      {"http://reg.example/x/y", "reg.example", "reg.example"},
      {"docker.io", "docker.io", "index.docker.io"},
      {"registry-1.docker.io", "registry-1.docker.io", "index.docker.io"},
      {"https://index.docker.io/v1/", "index.docker.io", "index.docker.io"},
      {"ftp://reg.example", "ftp:", "ftp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convertToHostname(c.in), c.host);
    EXPECT_EQ(normalizeRegistry(c.in), c.normalized);
  }
}

}  // namespace
}  // namespace image::docker
