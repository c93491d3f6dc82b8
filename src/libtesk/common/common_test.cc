/*
 * Checks the copy settings helpers by comparing fields and, where sharing matters, identity: the
 * credentials record must be one object in options and context, the missing-password error one
 * value across calls, and the two contexts of a copy different objects. The option and parsing
 * tests work in memory, while the policy tests write files into a temporary directory and go
 * through the policy loader. Each test builds its own inputs, so their order does not matter.
 */
#include "libtesk/common/common.h"

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace libtesk::common {
namespace {

using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

TEST(SystemContextTest, CarriesThePolicyPathAndSharesTheCredentials) {
  // The password starts empty so that the later write through opts can be told from what the
  // context was made with.
  DockerRegistryOptions opts{
      .DockerRegistryCreds = std::make_shared<image::types::DockerAuthConfig>("u", ""),
      .DockerCertPath = "/certs",
      .DockerInsecureSkipTLSVerify = true,
  };
  image::types::SystemContext sys = opts.GetSystemContext("/p.json");
  EXPECT_EQ(sys.SignaturePolicyPath, "/p.json");
  EXPECT_EQ(sys.DockerCertPath, "/certs");
  EXPECT_TRUE(sys.DockerInsecureSkipTLSVerify);
  // Compares addresses, because a copied record would have equal contents here and yet miss the
  // later password.
  EXPECT_EQ(sys.DockerAuthConfig.get(), opts.DockerRegistryCreds.get());
  // A password filled in after the context was made reaches it.
  opts.DockerRegistryCreds->Password = "late";
  EXPECT_EQ(sys.DockerAuthConfig->Password, "late");
  // Everything else stays at its default.
  EXPECT_EQ(sys.RootForImplicitAbsolutePaths, "");
  EXPECT_EQ(sys.SystemRegistriesConfPath, "");
  EXPECT_EQ(sys.DockerPerHostCertDirPath, "");
  EXPECT_EQ(sys.RegistriesDirPath, "");
  EXPECT_EQ(sys.DockerRegistryUserAgent, "");
  EXPECT_FALSE(sys.DockerDisableV1Ping);

  // Default options must give a null credentials pointer, not an empty record, so that no
  // credentials stays distinct from an empty user name and password.
  image::types::SystemContext bare = DockerRegistryOptions{}.GetSystemContext("");
  EXPECT_EQ(bare.DockerAuthConfig, nullptr);
  EXPECT_EQ(bare.SignaturePolicyPath, "");
  EXPECT_FALSE(bare.DockerInsecureSkipTLSVerify);
}

TEST(ParseRegistryCredsTest, Table) {
  struct Case {
    const char* text;
    bool record;
    const char* user;
    const char* password;
    // Separates "u:" from "u": both give an empty password, but only the text without a colon
    // carries the error.
    bool missing_password;
  } cases[] = {
      {"u:p", true, "u", "p", false},
      {"u:p:q", true, "u", "p:q", false},
      {"u:", true, "u", "", false},
      {":p", true, "", "p", false},
      {"u", true, "u", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedRegistryCreds got = ParseRegistryCreds(c.text);
    // Ends the test on a null record, which the next checks would dereference.
    ASSERT_NE(got.creds, nullptr);
    EXPECT_EQ(got.creds->Username, c.user);
    EXPECT_EQ(got.creds->Password, c.password);
    if (c.missing_password) {
      ASSERT_FALSE(got.status.ok());
      EXPECT_TRUE(got.status.error().IsIdentical(ErrMissingPassword()));
    } else {
      EXPECT_THAT(got.status, IsOk());
    }
  }
  // The empty text stays out of the table because the loop requires a record for every row.
  ParsedRegistryCreds none = ParseRegistryCreds("");
  EXPECT_EQ(none.creds, nullptr);
  EXPECT_THAT(none.status, ErrorMessage(std::string("no credentials supplied")));
  // A caller that reacts to ErrMissingPassword by filling in a password must not do so here, where
  // there is no record to fill.
  EXPECT_FALSE(none.status.error().IsIdentical(ErrMissingPassword()));
}

TEST(ParseRegistryCredsTest, MissingPasswordIsOneValueAroundEINVAL) {
  const base::Error& err = ErrMissingPassword();
  // The wrapping text comes first and the system's text for EINVAL follows; the errno can still be
  // read through the wrap.
  EXPECT_EQ(err.Message(), "password was not supplied: invalid argument");
  EXPECT_EQ(err.Errno(), EINVAL);
  EXPECT_TRUE(ErrMissingPassword().IsIdentical(err));
  // The same text and cause made anew is another value.
  base::Error lookalike = base::Error::Errno(EINVAL).Wrap("password was not supplied");
  EXPECT_EQ(lookalike.Message(), err.Message());
  EXPECT_FALSE(lookalike.IsIdentical(err));
  // Wrapped, it is no longer the value itself.
  EXPECT_FALSE(err.Wrap("push").IsIdentical(err));
}

TEST(GetCopyOptionsTest, BothSidesAndTheSigningSettings) {
  // The sides differ in all three registry settings: each has its own credentials, only the source
  // has a certificate directory and only the destination turns verification off. Swapped or merged
  // sides would therefore fail below.
  DockerRegistryOptions src{
      .DockerRegistryCreds = std::make_shared<image::types::DockerAuthConfig>("s", "sp"),
      .DockerCertPath = "/src-certs",
  };
  DockerRegistryOptions dest{
      .DockerRegistryCreds = std::make_shared<image::types::DockerAuthConfig>("d", "dp"),
      .DockerInsecureSkipTLSVerify = true,
  };
  base::io::StringWriter report;
  image::copy::Options o = GetCopyOptions(&report, "/p.json", &src, &dest,
                                          {.RemoveSignatures = true, .SignBy = "ABCD"});
  EXPECT_TRUE(o.RemoveSignatures);
  EXPECT_EQ(o.SignBy, "ABCD");
  EXPECT_EQ(o.ReportWriter, &report);
  // GetCopyOptions sets neither progress field, so these are the defaults of the options record.
  EXPECT_EQ(o.ProgressInterval, 0);
  EXPECT_EQ(o.Progress, nullptr);
  ASSERT_NE(o.SourceCtx, nullptr);
  ASSERT_NE(o.DestinationCtx, nullptr);
  EXPECT_EQ(o.SourceCtx->SignaturePolicyPath, "/p.json");
  EXPECT_EQ(o.SourceCtx->DockerAuthConfig.get(), src.DockerRegistryCreds.get());
  EXPECT_EQ(o.SourceCtx->DockerCertPath, "/src-certs");
  EXPECT_FALSE(o.SourceCtx->DockerInsecureSkipTLSVerify);
  EXPECT_EQ(o.DestinationCtx->SignaturePolicyPath, "/p.json");
  EXPECT_EQ(o.DestinationCtx->DockerAuthConfig.get(), dest.DockerRegistryCreds.get());
  EXPECT_EQ(o.DestinationCtx->DockerCertPath, "");
  EXPECT_TRUE(o.DestinationCtx->DockerInsecureSkipTLSVerify);
  // Two contexts of their own, not one shared.
  EXPECT_NE(o.SourceCtx.get(), o.DestinationCtx.get());
}

TEST(GetCopyOptionsTest, NullSidesCarryOnlyThePolicyPath) {
  // The empty path must reach both contexts as it is, without a default file's path being filled
  // in at this stage.
  for (const char* path : {"/p.json", ""}) {
    SCOPED_TRACE(path);
    image::copy::Options o = GetCopyOptions(nullptr, path, nullptr, nullptr, {});
    EXPECT_FALSE(o.RemoveSignatures);
    EXPECT_EQ(o.SignBy, "");
    EXPECT_EQ(o.ReportWriter, nullptr);
    // A null side still needs a context of its own, since that is what carries the policy path.
    for (const auto& ctx : {o.SourceCtx, o.DestinationCtx}) {
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ctx->SignaturePolicyPath, path);
      EXPECT_EQ(ctx->DockerAuthConfig, nullptr);
      EXPECT_EQ(ctx->DockerCertPath, "");
      EXPECT_FALSE(ctx->DockerInsecureSkipTLSVerify);
    }
  }
}

// The test framework constructs a new fixture object for each test, so each gets its own directory
// and the fixed file name cannot clash between tests.
class PolicyContextTest : public ::testing::Test {
 protected:
  // A failed write is recorded without ending the test: the fatal ASSERT forms cannot be used in a
  // function that returns a value.
  std::string WritePolicy(const std::string& text) {
    std::string path = dir_.path() + "/policy.json";
    EXPECT_THAT(base::WriteFile(path, text), IsOk());
    return path;
  }
  base::TempDir dir_ = base::TempDir::Make().value();
};

TEST_F(PolicyContextTest, ReadyOnTheGivenFile) {
  // One reject rule is enough, because the test only loads the policy and evaluates no image
  // against it.
  std::string path = WritePolicy(R"({"default":[{"type":"reject"}]})");
  auto pc = GetPolicyContext(path);
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ((*pc)->state(), image::signature::policyContextState::Ready);
  ASSERT_EQ((*pc)->policy().Default.size(), 1u);
  // Destroy comes last, after the state and the policy have been read from the live context.
  EXPECT_THAT((*pc)->Destroy(), IsOk());
}

TEST_F(PolicyContextTest, LoaderErrorsPassThrough) {
  // A named file that is missing must give an error that still carries its errno, not a fallback
  // to the default policy.
  EXPECT_THAT(GetPolicyContext(dir_.path() + "/missing.json"), ErrnoIs(ENOENT));
  // This text is valid JSON with a requirement type the loader rejects, so the failure comes from
  // the policy's content and not from reading the file.
  std::string path = WritePolicy(R"({"default":[{"type":"acceptEverything"}]})");
  EXPECT_THAT(GetPolicyContext(path), ErrorMessage(testing::HasSubstr("acceptEverything")));
}

TEST(CopyStringStringMapTest, CopiesShareNothing) {
  std::map<std::string, std::string> m{{"a", "1"}, {"b", "2"}};
  std::map<std::string, std::string> c = CopyStringStringMap(m);
  EXPECT_EQ(c, m);
  // Overwrites a key in the copy and adds one to the source, so that sharing would show in either
  // direction.
  c["a"] = "x";
  m["c"] = "3";
  EXPECT_EQ(m.at("a"), "1");
  EXPECT_FALSE(c.contains("c"));
  EXPECT_TRUE(CopyStringStringMap({}).empty());
}

}  // namespace
}  // namespace libtesk::common
