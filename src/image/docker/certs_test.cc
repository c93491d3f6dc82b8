/*
 * Exercises the choice of certificate directory, the loading of its files and the exact name
 * lookup. The loading tests share a fixture that gives each test its own temporary directory and
 * test CA; a test writes files with Put, runs setupCertificates and inspects the TLSConfig or the
 * error. The scanned directory starts empty, so each test's outcome depends only on the files it
 * puts there.
 */
#include "image/docker/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Rows go from the default to the strongest setting, and each later setting is tested with the
// weaker ones still present, so the table fixes the precedence. `absent` passes a null context,
// which must act like an empty one.
TEST(DockerCertDirTest, Table) {
  struct Case {
    types::SystemContext sys;
    bool absent;
    std::string want;
  };
  const Case cases[] = {
      {{}, true, "/etc/docker/certs.d/reg.example:5000"},
      {{}, false, "/etc/docker/certs.d/reg.example:5000"},
      {{.RootForImplicitAbsolutePaths = "/root/x"},
       false,
       "/root/x/etc/docker/certs.d/reg.example:5000"},
      {{.RootForImplicitAbsolutePaths = "/root/x", .DockerPerHostCertDirPath = "/certs"},
       false,
       "/certs/reg.example:5000"},
      {{.RootForImplicitAbsolutePaths = "/root/x",
        .DockerCertPath = "/one/dir",
        .DockerPerHostCertDirPath = "/certs"},
       false,
       "/one/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dockerCertDir(c.absent ? nullptr : &c.sys, "reg.example:5000"), c.want);
  }
}

class SetupCertificatesTest : public ::testing::Test {
 protected:
  // tmp_ comes first because the other paths lie below it. The CA works in "pki", beside the
  // scanned "certs.d", so its own files do not turn up in the listing.
  void SetUp() override {
    tmp_ = base::TempDir::Make().value();
    ca_ = testing_support::TestCA::Make(tmp_.Join("pki")).value();
    dir_ = tmp_.Join("certs.d");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  }
  void Put(const std::string& name, const std::string& data) {
    ASSERT_THAT(base::WriteFile(dir_ + "/" + name, data), IsOk());
  }
  // Members are destroyed in reverse order, so tmp_ outlives ca_, whose directory lies inside it.
  base::TempDir tmp_;
  testing_support::TestCA ca_;
  std::string dir_;
};

TEST_F(SetupCertificatesTest, TrustsEveryCrtAndLoadsPairsInNameOrder) {
  auto other = testing_support::TestCA::Make(tmp_.Join("other"), "Other CA").value();
  auto alice = ca_.IssueClient("alice").value();
  auto bob = ca_.IssueClient("bob").value();
  // Leading junk and two certificates in one file check that text outside the blocks is skipped
  // and that reading goes on after the first block.
  Put("b.crt", "junk before\n" + ca_.cert_pem() + other.cert_pem());
  // The PEM frame is well formed but the body is no certificate, so the block is dropped at the
  // DER parse without failing the load.
  Put("a.crt", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  // bob is written before alice, so the order expected below comes from sorting and not from
  // creation.
  Put("z-client.cert", bob.cert_pem);
  Put("z-client.key", bob.key_pem);
  Put("client.cert", alice.cert_pem);
  Put("client.key", alice.key_pem);
  Put("README", "ignored");
  TLSConfig tls;
  ASSERT_THAT(setupCertificates(dir_, &tls), IsOk());
  ASSERT_TRUE(tls.root_cas.has_value());
  ASSERT_EQ(tls.root_cas->size(), 2u);  // a.crt holds nothing usable
  EXPECT_EQ((*tls.root_cas)[0], ca_.cert_pem());
  EXPECT_EQ((*tls.root_cas)[1], other.cert_pem());
  ASSERT_EQ(tls.certificates.size(), 2u);
  // The chain was parsed and written out again, so this equality also shows that the round trip
  // keeps the text.
  EXPECT_EQ(tls.certificates[0].chain_pem, alice.cert_pem);
  EXPECT_EQ(tls.certificates[1].chain_pem, bob.cert_pem);
  // KeyToPEM writes the key anew, so the test looks for the label and not for identical text.
  EXPECT_THAT(tls.certificates[0].key_pem, HasSubstr("PRIVATE KEY"));
}

TEST_F(SetupCertificatesTest, MissingDirectoryLoadsNothing) {
  TLSConfig tls;
  EXPECT_THAT(setupCertificates(tmp_.Join("none"), &tls), IsOk());
  EXPECT_FALSE(tls.root_cas.has_value());
  EXPECT_TRUE(tls.certificates.empty());
  Put("plain-file", "");
  // ENOTDIR is not among the errors that setupCertificates forgives, unlike the ENOENT above.
  EXPECT_THAT(setupCertificates(dir_ + "/plain-file", &tls), testing_support::ErrnoIs(ENOTDIR));
}

TEST_F(SetupCertificatesTest, UnpairedFilesFail) {
  auto alice = ca_.IssueClient("alice").value();
  {
    Put("client.cert", alice.cert_pem);
    TLSConfig tls;
    EXPECT_THAT(setupCertificates(dir_, &tls),
                ErrorMessage("missing key client.key for client certificate client.cert. Note "
                             "that CA certificates should use the extension .crt"));
    // Removed so that the next block sees a key without its certificate.
    ASSERT_EQ(::unlink((dir_ + "/client.cert").c_str()), 0);
  }
  {
    Put("client.key", alice.key_pem);
    TLSConfig tls;
    EXPECT_THAT(setupCertificates(dir_, &tls),
                ErrorMessage("missing client certificate client.cert for key client.key"));
  }
  {
    // The pairing looks only at names: a directory named like the key
    // counts, and then fails to load.
    ASSERT_EQ(::unlink((dir_ + "/client.key").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ + "/client.key").c_str(), 0755), 0);
    Put("client.cert", alice.cert_pem);
    TLSConfig tls;
    EXPECT_THAT(setupCertificates(dir_, &tls), testing_support::ErrnoIs(EISDIR));
  }
}

TEST_F(SetupCertificatesTest, BadPairsAndUnreadableCrtFail) {
  auto alice = ca_.IssueClient("alice").value();
  auto bob = ca_.IssueClient("bob").value();
  Put("a.crt", ca_.cert_pem());
  Put("client.cert", alice.cert_pem);
  // Both files parse on their own, so only the comparison of the two can fail.
  Put("client.key", bob.key_pem);
  TLSConfig tls;
  EXPECT_THAT(setupCertificates(dir_, &tls),
              ErrorMessage("tls: private key does not match public key"));
  // What was loaded before the error stays.
  ASSERT_TRUE(tls.root_cas.has_value());
  EXPECT_EQ(tls.root_cas->size(), 1u);

  Put("client.key", "no key here");
  EXPECT_THAT(setupCertificates(dir_, &tls),
              ErrorMessage("tls: failed to find any PEM data in key input"));
  // The key is still unusable here, but X509KeyPair reads the certificate first and reports that
  // error.
  Put("client.cert", "no cert here");
  EXPECT_THAT(setupCertificates(dir_, &tls),
              ErrorMessage("tls: failed to find any PEM data in certificate input"));

  // With the broken pair gone, the directory named b.crt is the only thing left that can fail.
  ASSERT_EQ(::unlink((dir_ + "/client.cert").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ + "/client.key").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/b.crt").c_str(), 0755), 0);
  EXPECT_THAT(setupCertificates(dir_, &tls), testing_support::ErrnoIs(EISDIR));
}

// A difference in case or a mere prefix is no match.
TEST(HasFileTest, ExactNamesOnly) {
  std::vector<std::string> names = {"a.cert", "a.key"};
  EXPECT_TRUE(hasFile(names, "a.key"));
  EXPECT_FALSE(hasFile(names, "A.key"));
  EXPECT_FALSE(hasFile(names, "a"));
}

}  // namespace
}  // namespace image::docker
