#include "image/velkara/client_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::ScopedEnv;

// A configuration of one cluster "c", one user "u" and a current context
// "ctx" naming both, with the given cluster and user bodies.
std::string OneContext(const std::string& cluster, const std::string& user) {
  return "clusters:\n- name: c\n  cluster:\n" + cluster +
         "users:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
         "current-context: ctx\n";
}

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::TempDir::Make().value(); }

  // Writes `yaml` at NAME under the test's directory (sub-directories are
  // made) and returns the path.
  std::string Write(const std::string& name, const std::string& yaml) {
    std::string path = dir_.Join(name);
    std::string parent = path.substr(0, path.rfind('/'));
    ::mkdir(parent.c_str(), 0755);
    EXPECT_THAT(base::WriteFile(path, yaml), IsOk());
    return path;
  }

  // ClientConfig of the files, with `master` standing for KUBERNETES_MASTER.
  base::Result<restConfig> Settings(std::vector<std::string> files, std::string master = "") {
    deferredLoadingClientConfig c(clientConfigLoadingRules{std::move(files)}, std::move(master));
    return c.ClientConfig();
  }

  base::TempDir dir_;
};

TEST_F(ClientConfigTest, LoadingRulesFollowKUBECONFIGOrTheHomeFile) {
  startupEnvironment env{.defaultFilePath = "/home/me/.kube/config"};
  struct Case {
    std::optional<std::string> kubeconfig;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {"/home/me/.kube/config"}},
      {"", {"/home/me/.kube/config"}},
      {"/a", {"/a"}},
      {"/a::/b:", {"/a", "", "/b", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubeconfig.value_or("(unset)"));
    ScopedEnv e("KUBECONFIG", c.kubeconfig);
    EXPECT_EQ(newVelkaraClientConfigLoadingRules(env).Precedence, c.want);
  }
}

TEST_F(ClientConfigTest, StartupEnvironmentJoinsHOMEWithTheConfigPath) {
  // Read once per process; whatever the test process started with.
  const startupEnvironment& env = startupEnvironment::Process();
  const char* home = ::getenv("HOME");
  EXPECT_EQ(env.defaultFilePath,
            home != nullptr && *home != '\0' ? std::string(home) + "/.kube/config"
                                             : std::string(".kube/config"));
  EXPECT_EQ(&env, &startupEnvironment::Process());
}

TEST_F(ClientConfigTest, MergesFilesFirstValueWins) {
  std::string first = Write("one/config",
                            "current-context: first\n"
                            "clusters:\n- name: shared\n  cluster: {insecure-skip-tls-verify: false}\n"
                            "- name: only-first\n  cluster: {server: 'https://first:1'}\n"
                            "users:\n- name: me\n  user: {token: t1}\n"
                            "contexts:\n- name: first\n  context: {cluster: shared, user: me}\n");
  std::string second = Write("two/config",
                             "current-context: second\n"
                             "clusters:\n- name: shared\n  cluster:\n"
                             "    server: https://second:2\n"
                             "    insecure-skip-tls-verify: true\n"
                             "    certificate-authority: ca.pem\n"
                             "users:\n- name: me\n  user: {token: t2, username: ignored}\n");
  clientConfigLoadingRules rules{{first, dir_.Join("missing/config"), "", second}};
  auto config = rules.Load();
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->CurrentContext, "first");
  ASSERT_EQ(config->Clusters.size(), 2u);
  const clientcmdCluster& shared = config->Clusters.at("shared");
  EXPECT_EQ(shared.Server, "https://second:2");  // the first file gives none
  EXPECT_TRUE(shared.InsecureSkipTLSVerify);
  // The entry comes from the first file, so its relative path is resolved
  // there, though only the second file gives it.
  EXPECT_EQ(shared.LocationOfOrigin, first);
  EXPECT_EQ(shared.CertificateAuthority, dir_.Join("one/ca.pem"));
  EXPECT_EQ(config->AuthInfos.at("me").Token, "t1");
  EXPECT_EQ(config->AuthInfos.at("me").Username, "ignored");
  EXPECT_EQ(config->Contexts.at("first").LocationOfOrigin, first);
}

TEST_F(ClientConfigTest, LaterEntryOfANameReplacesAnEarlierOneInTheSameFile) {
  auto config = load("clusters:\n- name: c\n  cluster: {server: 'https://a'}\n"
                     "- name: c\n  cluster: {insecure-skip-tls-verify: true}\n");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->Clusters.at("c").Server, "");
  EXPECT_TRUE(config->Clusters.at("c").InsecureSkipTLSVerify);
}

TEST_F(ClientConfigTest, ReadsKeysWithoutRegardToCaseAndTextsOfAnyScalar) {
  std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  auto config = load("Clusters:\n- Name: c\n  Cluster:\n    SERVER: https://a\n    server: https://exact\n"
                     "    certificate-authority-data: " + base::EncodeBase64(ca) + "\n"
                     "Users:\n- name: u\n  user: {password: 123456, username: true}\n"
                     "unknown: [1, 2]\n");
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->Clusters.at("c").Server, "https://exact");
  EXPECT_EQ(config->Clusters.at("c").CertificateAuthorityData, ca);
  EXPECT_EQ(config->AuthInfos.at("u").Password, "123456");
  EXPECT_EQ(config->AuthInfos.at("u").Username, "true");
  EXPECT_EQ(config->Clusters.at("c").LocationOfOrigin, "");  // set by loadFromFile only
}

TEST_F(ClientConfigTest, EmptyOrMissingFilesGiveTheFallbackServer) {
  std::string empty = Write("empty", "");
  std::string comments = Write("comments", "# nothing here\n");
  struct Case {
    std::vector<std::string> files;
    std::string master;
    std::string host;
  };
  const Case cases[] = {
      {{dir_.Join("none")}, "", "http://localhost:8080"},
      {{dir_.Join("none")}, "https://master.example:6443", "https://master.example:6443"},
      {{empty, comments}, "", "http://localhost:8080"},
      {{}, "master.example:8080", "master.example:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.master);
    auto s = Settings(c.files, c.master);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->Host, c.host);
    EXPECT_EQ(s->BearerToken, "");
    EXPECT_FALSE(s->HasCA());
  }
}

TEST_F(ClientConfigTest, MissingContextClusterOrServerFallsBack) {
  const std::string cases[] = {
      "current-context: nowhere\n",
      "contexts:\n- name: ctx\n  context: {cluster: absent}\ncurrent-context: ctx\n",
      "clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: true}\n"
      "contexts:\n- name: ctx\n  context: {cluster: c}\ncurrent-context: ctx\n",
  };
  for (const std::string& yaml : cases) {
    SCOPED_TRACE(yaml);
    std::string path = Write("config", yaml);
    auto from_master = Settings({path}, "https://master.example");
    ASSERT_THAT(from_master, IsOk());
    EXPECT_EQ(from_master->Host, "https://master.example");
    auto builtin = Settings({path});
    ASSERT_THAT(builtin, IsOk());
    EXPECT_EQ(builtin->Host, "http://localhost:8080");
  }
}

TEST_F(ClientConfigTest, LoadErrorsNameTheFilesAndAggregate) {
  std::string bad1 = Write("bad1", "clusters: [x");
  std::string bad2 = Write("bad2", "clusters: {not: a list}\n");
  std::string good = Write("good", "current-context: x\n");
  auto one = clientConfigLoadingRules{{bad1, good}}.Load();
  EXPECT_THAT(one, ErrorMessage(StartsWith("Error loading config file \"" + bad1 +
                                           "\": error converting YAML to JSON: yaml: line ")));
  auto two = clientConfigLoadingRules{{bad1, good, bad2}}.Load();
  ASSERT_FALSE(two.ok());
  EXPECT_THAT(two.error().Message(), StartsWith("[Error loading config file \"" + bad1 + "\": "));
  EXPECT_THAT(two.error().Message(),
              HasSubstr(", Error loading config file \"" + bad2 +
                        "\": cannot unmarshal object into field \"clusters\""));
  const aggregateErr* agg = two.error().As<aggregateErr>();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->errors.size(), 2u);

  // A directory cannot be read as a file: an error, not a missing file.
  EXPECT_THAT(clientConfigLoadingRules{{dir_.path()}}.Load(),
              ErrorMessage(StartsWith("Error loading config file \"" + dir_.path() + "\": ")));
}

TEST_F(ClientConfigTest, WrongValuesFailTheFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"clusters:\n- name: c\n  cluster: {insecure-skip-tls-verify: maybe}\n",
       "cannot unmarshal string into field \"insecure-skip-tls-verify\" of type bool"},
      {"clusters:\n- name: c\n  cluster: {certificate-authority-data: 'not base64!'}\n",
       "illegal base64 data at input byte 3"},
      {"users: [just-a-text]\n", "cannot unmarshal string into field \"users\" of type object"},
      {"- a list\n", "cannot unmarshal array"},
      {"current-context: [a]\n", "cannot unmarshal array into field \"current-context\""},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_THAT(load(yaml), ErrorMessage(HasSubstr(message)));
  }
}

TEST_F(ClientConfigTest, RelativePathsResolveAgainstTheDefiningFile) {
  std::string path = Write("x/config",
                           OneContext("    server: https://s\n    certificate-authority: ../ca.pem\n",
                                      "    client-certificate: /abs/cert.pem\n"
                                      "    client-key: keys/./k.pem\n"));
  auto config = clientConfigLoadingRules{{path}}.Load();
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(config->Clusters.at("c").CertificateAuthority, dir_.Join("ca.pem"));
  EXPECT_EQ(config->AuthInfos.at("u").ClientCertificate, "/abs/cert.pem");
  EXPECT_EQ(config->AuthInfos.at("u").ClientKey, dir_.Join("x/keys/k.pem"));

  // A file named relative to the working directory resolves against it.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.Join("x").c_str()), 0);
  auto relative = clientConfigLoadingRules{{"config"}}.Load();
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_THAT(relative, IsOk());
  EXPECT_EQ(relative->Clusters.at("c").LocationOfOrigin, "config");
  EXPECT_EQ(relative->AuthInfos.at("u").ClientKey, dir_.Join("x/keys/k.pem"));
}

TEST_F(ClientConfigTest, ValidationMessages) {
  std::string cert = Write("cert.pem", "x");
  std::string key = Write("key.pem", "x");
  std::string missing = dir_.Join("missing.pem");
  std::string data = base::EncodeBase64("pem");
  struct Case {
    std::string name;
    std::string cluster, user;
    std::vector<std::string> errors;  // empty: usable
  };
  const Case cases[] = {
      {"token and basic auth", "", "    token: t\n    username: a\n",
       {"more than one authentication method found for u; found [token basicAuth], only one is "
        "allowed"}},
      {"password alone counts as basic auth", "", "    token: t\n    password: p\n",
       {"more than one authentication method found for u; found [token basicAuth], only one is "
        "allowed"}},
      {"token with client certificate", "",
       "    token: t\n    client-certificate: " + cert + "\n    client-key: " + key + "\n",
       {}},
      {"certificate without key", "", "    client-certificate: " + cert + "\n",
       {"client-key-data or client-key must be specified for u to use the clientCert "
        "authentication method"}},
      {"missing key file", "", "    client-certificate: " + cert + "\n    client-key: " + missing +
                                   "\n",
       {"unable to read client-key " + missing + " for u due to open " + missing +
        ": no such file or directory"}},
      {"missing certificate file", "",
       "    client-certificate: " + missing + "\n    client-key-data: " + data + "\n",
       {"unable to read client-cert " + missing + " for u due to open " + missing +
        ": no such file or directory"}},
      {"data and file both", "",
       "    client-certificate: " + cert + "\n    client-certificate-data: " + data +
           "\n    client-key: " + key + "\n    client-key-data: " + data + "\n",
       {"client-cert-data and client-cert are both specified for u. client-cert-data will "
        "override",
        "client-key-data and client-key are both specified for u; client-key-data will override"}},
      {"key without certificate is not checked", "", "    client-key: " + missing + "\n", {}},
      {"ca data and file", "    certificate-authority: " + cert +
                               "\n    certificate-authority-data: " + data + "\n",
       "",
       {"certificate-authority-data and certificate-authority are both specified for c. "
        "certificate-authority-data will override"}},
      {"missing ca file", "    certificate-authority: " + missing + "\n", "",
       {"unable to read certificate-authority " + missing + " for c due to open " + missing +
        ": no such file or directory"}},
      {"user before cluster", "    certificate-authority: " + missing + "\n",
       "    token: t\n    username: a\n",
       {"more than one authentication method found for u; found [token basicAuth], only one is "
        "allowed",
        "unable to read certificate-authority " + missing + " for c due to open " + missing +
            ": no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cluster = "    server: https://s\n" + c.cluster;
    std::string user = c.user.empty() ? "    {}\n" : c.user;
    std::string path = Write("config", OneContext(cluster, user));
    auto s = Settings({path});
    if (c.errors.empty()) {
      EXPECT_THAT(s, IsOk());
      continue;
    }
    std::string want = "invalid configuration: ";
    if (c.errors.size() == 1) {
      want += c.errors[0];
    } else {
      want += "[";
      for (size_t i = 0; i < c.errors.size(); ++i) want += (i ? ", " : "") + c.errors[i];
      want += "]";
    }
    EXPECT_THAT(s, ErrorMessage(want));
    if (!s.ok()) {
      const errConfigurationInvalid* detail = s.error().As<errConfigurationInvalid>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->errors.size(), c.errors.size());
    }
  }
}

TEST_F(ClientConfigTest, CredentialsAndTLSOnlyForHTTPSServers) {
  std::string ca = Write("ca.pem", "x");
  std::string cert = Write("cert.pem", "x");
  std::string key = Write("key.pem", "x");
  std::string user = "    token: secret-token\n    client-certificate: " + cert +
                     "\n    client-key: " + key + "\n";
  std::string cluster_tls = "    certificate-authority: " + ca + "\n";
  struct Case {
    std::string server;
    bool tls;
  };
  const Case cases[] = {
      {"https://api.example:6443", true},
      {"HTTPS://api.example:6443", true},
      {"http://api.example:8080", false},
      {"api.example:6443", false},  // no scheme: plain HTTP
      {"10.0.0.1:6443", false},     // does not parse at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto s = Settings({Write("config", OneContext("    server: " + c.server + "\n" + cluster_tls,
                                                  user))});
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(isConfigTransportTLS(*s), c.tls);
    EXPECT_EQ(s->BearerToken, c.tls ? "secret-token" : "");
    EXPECT_EQ(s->TLSClientConfig.CertFile, c.tls ? cert : "");
    EXPECT_EQ(s->TLSClientConfig.KeyFile, c.tls ? key : "");
    EXPECT_EQ(s->TLSClientConfig.CAFile, c.tls ? ca : "");
    EXPECT_EQ(s->HasCA(), c.tls);
    EXPECT_EQ(s->HasCertAuth(), c.tls);
  }

  auto basic = Settings({Write("config", OneContext("    server: https://a\n"
                                                    "    insecure-skip-tls-verify: true\n",
                                                    "    username: alice\n    password: pw\n"))});
  ASSERT_THAT(basic, IsOk());
  EXPECT_EQ(basic->Username, "alice");
  EXPECT_EQ(basic->Password, "pw");
  EXPECT_TRUE(basic->Insecure);
  EXPECT_EQ(basic->BearerToken, "");
  auto plain = Settings({Write("config", OneContext("    server: http://a\n"
                                                    "    insecure-skip-tls-verify: true\n",
                                                    "    username: alice\n    password: pw\n"))});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->Username, "");
  EXPECT_EQ(plain->Password, "");
  EXPECT_FALSE(plain->Insecure);
}

TEST_F(ClientConfigTest, AServerPathLosesItsQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example/prefix?x=1#frag", "https://api.example/prefix"},
      {"https://api.example/?x=1", "https://api.example/?x=1"},  // a path of one character
      {"https://api.example?x=1", "https://api.example?x=1"},
      {"api.example:6443/p?x", "api.example:6443/p?x"},  // an opaque URL is left alone
  };
  for (const auto& [server, want] : cases) {
    SCOPED_TRACE(server);
    auto s = Settings({Write("config", OneContext("    server: '" + server + "'\n", "    {}\n"))});
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->Host, want);
  }
}

TEST_F(ClientConfigTest, DeferredConfigurationLoadsOnceSuccessfully) {
  std::string path = dir_.Join("config");
  deferredLoadingClientConfig c(clientConfigLoadingRules{{path}}, "");
  ASSERT_THAT(base::WriteFile(path, "clusters: [oops"), IsOk());
  EXPECT_THAT(c.ClientConfig(), ErrorMessage(StartsWith("Error loading config file")));
  ASSERT_THAT(base::WriteFile(path, OneContext("    server: https://first\n", "    {}\n")), IsOk());
  auto first = c.ClientConfig();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Host, "https://first");
  EXPECT_THAT(c.DebugString(), HasSubstr("(loaded)"));
  ASSERT_THAT(base::WriteFile(path, OneContext("    server: https://second\n", "    {}\n")), IsOk());
  auto again = c.ClientConfig();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Host, "https://first");
}

TEST_F(ClientConfigTest, DebugFormsMaskSecrets) {
  restConfig s{.Host = "https://user:hostpw@api.example",
               .Username = "alice",
               .Password = "pw-secret",
               .BearerToken = "token-secret",
               .TLSClientConfig = {.CertData = "CERT", .KeyData = "KEY-SECRET", .CAData = "CA"}};
  std::string text = DebugString(s);
  for (const char* secret : {"hostpw", "pw-secret", "token-secret", "KEY-SECRET"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr("Username:\"alice\""));
  EXPECT_THAT(text, HasSubstr("Password:\"--- REDACTED ---\""));
  EXPECT_THAT(DebugString(restConfig{}), HasSubstr("Password:\"\""));

  ScopedEnv e("KUBECONFIG", "/a:/b");
  auto config = defaultClientConfig(startupEnvironment{});
  EXPECT_THAT(config->DebugString(), HasSubstr("Precedence:[]string{\"/a\", \"/b\"}"));
}

}  // namespace
}  // namespace image::velkara
