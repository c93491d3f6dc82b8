/*
 * Makes short-lived keys and certificates by running the openssl program, leaving the files in one
 * directory. TestCA::Make creates the root; IssueServer and IssueClient only choose the
 * extensions, and Issue requests and signs with the root's files. Load then reads the pair back by
 * the NAME.crt and NAME.key convention, which each openssl call has to follow.
 */
#include "testing/test_ca.h"

#include <sys/stat.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"

namespace testing_support {
namespace {

constexpr char kOpenSSL[] = "/usr/bin/openssl";

base::Result<> OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenSSL);
  auto r = base::Run({.path = kOpenSSL, .args = std::move(args)});
  if (!r.ok()) {
    // Only an ExitError carries the program's error output; for other failures the added text
    // stays empty.
    const auto* exit = r.error().As<base::ExitError>();
    return r.error().Wrapf("openssl: {}", exit != nullptr ? exit->stderr_text : "");
  }
  return base::Ok();
}

base::Result<TestCertificate> Load(const std::string& dir, const std::string& name) {
  TestCertificate c;
  c.cert_path = base::JoinPath(dir, name + ".crt");
  c.key_path = base::JoinPath(dir, name + ".key");
  c.cert_pem = TRY(base::ReadFile(c.cert_path));
  c.key_pem = TRY(base::ReadFile(c.key_path));
  return c;
}

}  // namespace

base::Result<TestCA> TestCA::Make(const std::string& dir, const std::string& name) {
  ::mkdir(dir.c_str(), 0755);
  // The result of mkdir is not checked: an existing directory is fine, and a missing one shows up
  // when openssl cannot write.
  TestCA ca;
  ca.dir_ = dir;
  // "-nodes" leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  TRY(OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", base::JoinPath(dir, "ca.key"), "-out", base::JoinPath(dir, "ca.crt"),
               "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  ca.ca_ = TRY(Load(dir, "ca"));
  return ca;
}

base::Result<TestCertificate> TestCA::Issue(const std::string& name,
                                            const std::string& extensions) const {
  // Files are named after `name`, so issuing a name twice replaces the earlier pair, and "ca" must
  // not be used, as it would overwrite the authority's own key.
  std::string key = base::JoinPath(dir_, name + ".key");
  std::string csr = base::JoinPath(dir_, name + ".csr");
  std::string ext = base::JoinPath(dir_, name + ".ext");
  // The extensions go to the signing step in a file, because "x509 -req" does not take them from
  // the request by default.
  TRY(base::WriteFile(ext, extensions));
  TRY(OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", key, "-out", csr, "-subj", "/CN=" + name}));
  // The mask keeps the serial a non-negative 31-bit number. It depends on the name alone, so
  // different names normally get different serials without a serial file.
  TRY(OpenSSL({"x509", "-req", "-in", csr, "-CA", ca_.cert_path, "-CAkey", ca_.key_path,
               "-set_serial", std::to_string(std::hash<std::string>{}(name)&0x7fffffff), "-days",
               "2", "-extfile", ext, "-out", base::JoinPath(dir_, name + ".crt")}));
  return Load(dir_, name);
}

base::Result<TestCertificate> TestCA::IssueServer(
    const std::string& name, const std::vector<std::string>& extra_names) const {
  std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const std::string& n : extra_names) san += ",DNS:" + n;
  return Issue(name,
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n" +
                   san + "\n");
}

base::Result<TestCertificate> TestCA::IssueClient(const std::string& name) const {
  return Issue(name,
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=clientAuth\n");
}

base::Result<TestCertificate> MakeSelfSignedRSA(const std::string& dir, const std::string& name) {
  ::mkdir(dir.c_str(), 0755);
  TRY(OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
               base::JoinPath(dir, name + ".key"), "-out", base::JoinPath(dir, name + ".crt"),
               "-days", "2", "-subj", "/CN=" + name}));
  return Load(dir, name);
}

}  // namespace testing_support
