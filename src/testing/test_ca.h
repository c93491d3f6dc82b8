#pragma once

// A test certificate authority made with the openssl command line, and the
// certificates it issues (EC P-256 keys, valid for two days).
//
//   auto ca = ASSERT_OK_AND_GET(TestCA::Make(dir.Join("pki")));
//   auto server = ASSERT_OK_AND_GET(ca.IssueServer("registry"));   // localhost, 127.0.0.1
//   auto client = ASSERT_OK_AND_GET(ca.IssueClient("alice"));
//   ... server.cert_path, server.key_path, ca.cert_path() ...

#include <string>
#include <vector>

#include "base/error.h"

namespace testing_support {

// A certificate and its key as PEM files.
struct TestCertificate {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // Creates "ca.crt" and "ca.key" in `dir` (made when missing) with the
  // common name `name`.
  static base::Result<TestCA> Make(const std::string& dir, const std::string& name = "Test CA");

  const std::string& dir() const { return dir_; }
  const std::string& cert_path() const { return ca_.cert_path; }
  const std::string& cert_pem() const { return ca_.cert_pem; }
  const TestCertificate& ca() const { return ca_; }

  // A server certificate for "localhost", "127.0.0.1" and `extra_names`
  // (DNS names), written as NAME.crt and NAME.key in the CA's directory.
  base::Result<TestCertificate> IssueServer(const std::string& name,
                                            const std::vector<std::string>& extra_names = {}) const;
  // A client certificate with the common name `name`, as NAME.crt/NAME.key.
  base::Result<TestCertificate> IssueClient(const std::string& name) const;

 private:
  base::Result<TestCertificate> Issue(const std::string& name, const std::string& extensions) const;
  std::string dir_;
  TestCertificate ca_;
};

// A self-signed RSA certificate and key (for signing tokens with RS256),
// written as NAME.crt and NAME.key in `dir`.
base::Result<TestCertificate> MakeSelfSignedRSA(const std::string& dir, const std::string& name);

}  // namespace testing_support
