#include "pkg/storage/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "image/docker/docker_transport.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "pkg/storage/internal/name_grammar.h"
#include "storage/errors.h"
#include "testing/image_store.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/registry_push.h"

namespace pkg::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// A resolver that answers from a table and counts its calls; a host not in
// the table fails to resolve.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> hosts;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  HostResolver Get() const {
    return [hosts = hosts, asked = asked](const std::string& host)
               -> base::Result<std::vector<std::string>> {
      asked->push_back(host);
      auto it = hosts.find(host);
      if (it == hosts.end()) return base::Error::Format("lookup {}: no such host", host);
      return it->second;
    };
  }
};

imageService& Impl(ImageServer& s) { return dynamic_cast<imageService&>(s); }

class ImageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image::transports::alltransports::RegisterAllTransports();
    std::string reason;
    store_ = testing_support::ImageStore::Open("vfs", &reason).value();
    ASSERT_NE(store_, nullptr) << reason;
    // References parsed as "containers-storage:..." use this store too.
    image::storage::StoreTransportInstance().SetStore(store_->store());
  }

  std::unique_ptr<ImageServer> Service(std::vector<std::string> insecure = {},
                                       std::vector<std::string> registries = {},
                                       std::string transport = "docker://",
                                       HostResolver resolver = {}) {
    return GetImageService(store_->store(), std::move(transport), std::move(insecure),
                           std::move(registries), std::move(resolver))
        .value();
  }

  std::unique_ptr<testing_support::ImageStore> store_;
};

TEST(GetImageServiceTest, RegistriesAndInsecureRegistries) {
  std::string reason;
  auto seed = testing_support::ImageStore::Open("vfs", &reason).value();
  ASSERT_NE(seed, nullptr) << reason;
  auto service = GetImageService(seed->store(), "docker://", {"10.0.0.0/8", "myreg:5000"},
                                 {"a", "b", "a"})
                     .value();
  imageService& s = Impl(*service);
  EXPECT_EQ(service->GetStore(), seed->store());
  EXPECT_EQ(s.defaultTransport(), "docker://");
  EXPECT_THAT(s.registries(), ElementsAre("a", "b"));
  std::vector<std::string> ranges;
  for (const auto& net : s.insecureRegistryCIDRs()) ranges.push_back(net.String());
  EXPECT_THAT(ranges, ElementsAre("10.0.0.0/8", "127.0.0.0/8"));
  ASSERT_EQ(s.indexConfigs().size(), 1u);
  const indexInfo& entry = s.indexConfigs().at("myreg:5000");
  EXPECT_EQ(entry.name, "myreg:5000");
  EXPECT_FALSE(entry.secure);
}

TEST_F(ImageServiceTest, IsSecureIndex) {
  TableResolver resolver{.hosts = {
                             {"myreg", {"192.0.2.10"}},
                             {"inside", {"192.0.2.1", "10.20.30.40"}},
                             {"outside", {"192.0.2.1", "2001:db8::1"}},
                             {"localhost", {"127.0.0.1", "::1"}},
                             {"v6net", {"fd00::5"}},
                         }};
  auto service = Service({"10.0.0.0/8", "fd00::/8", "myreg:5000"}, {}, "docker://",
                         resolver.Get());
  imageService& s = Impl(*service);
  struct Case {
    const char* registry;
    bool secure;
    std::vector<std::string> asked;  // what the resolver was asked
  } cases[] = {
      // The name entry covers that exact text only, before any lookup.
      {"myreg:5000", false, {}},
      {"myreg:5001", true, {"myreg"}},
      {"myreg", true, {"myreg"}},
      // Any address in any range.
      {"inside:443", false, {"inside"}},
      {"outside", true, {"outside"}},
      {"localhost:5000", false, {"localhost"}},
      {"v6net", false, {"v6net"}},
      // An unresolvable literal address is used as it is; an unresolvable
      // name is secure.
      {"127.0.0.1:5000", false, {"127.0.0.1"}},
      {"[::1]:5000", true, {"::1"}},
      {"10.1.1.1", false, {"10.1.1.1"}},
      {"nowhere.example:5000", true, {"nowhere.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    resolver.asked->clear();
    EXPECT_EQ(s.isSecureIndex(c.registry), c.secure);
    EXPECT_EQ(*resolver.asked, c.asked);
  }
}

TEST(IsValidHostnameTest, Table) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"localhost", true}, {"myreg:5000", true}, {"quay.io", true}, {"myreg", false},
      {"", false},         {"a/b.c", false},     {"LOCALHOST", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidHostname(c.name), c.want);
  }
}

TEST(NameGrammarTest, SplitsDomainAndPath) {
  struct Case {
    const char* name;
    const char* domain;
    const char* path;
  } cases[] = {
      {"docker.io/library/busybox", "docker.io", "library/busybox"},
      {"myreg:5000/team/app", "myreg:5000", "team/app"},
      {"busybox", "", "busybox"},
      // The grammar takes any first component of domain form as a domain.
      {"team/app", "team", "app"},
      {"a__b.c-d/e", "", "a__b.c-d/e"},
      // Not a name: no domain, the whole text as path.
      {"Upper/Case", "", "Upper/Case"},
      {"bad:tag:x", "", "bad:tag:x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::NameParts parts = internal::splitName(c.name);
    EXPECT_EQ(parts.domain, c.domain);
    EXPECT_EQ(parts.path, c.path);
  }
  EXPECT_EQ(internal::literal("a.b:c"), "a\\.b\\:c");
  EXPECT_EQ(internal::optional({internal::capture({"x"}), "y"}), "(?:(x)y)?");
  EXPECT_EQ(internal::anchored({internal::repeated({"a"})}), "^(?:a)+$");
}

TEST_F(ImageServiceTest, ResolveNames) {
  auto two = Service({}, {"r1", "r2"});
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"myreg:5000/app", {"myreg:5000/app"}},
      {"localhost/app:1", {"localhost/app:1"}},
      {"quay.io/team/app", {"quay.io/team/app"}},
      {"busybox", {"r1/library/busybox", "r2/library/busybox"}},
      // Tag and digest are not carried over.
      {"busybox:1.36", {"r1/library/busybox", "r2/library/busybox"}},
      {"team/app:v1", {"r1/team/app", "r2/team/app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(two->ResolveNames(c.name), testing_support::IsOkAndHolds(c.want));
  }
  EXPECT_THAT(two->ResolveNames("Bad Name"), ErrorMessage(HasSubstr("invalid reference format")));

  auto none = Service({}, {});
  EXPECT_THAT(none->ResolveNames("busybox"),
              ErrorMessage("no registries configured while trying to pull an unqualified image"));
  // A qualified name needs no registries.
  EXPECT_THAT(none->ResolveNames("myreg:5000/app"),
              testing_support::IsOkAndHolds(ElementsAre("myreg:5000/app")));
}

TEST_F(ImageServiceTest, ListingsOfTheStore) {
  auto service = Service();
  // An empty store lists an empty list.
  EXPECT_THAT(service->ListImages(nullptr, ""), testing_support::IsOkAndHolds(IsEmpty()));

  auto app = store_->Add({.names = {"localhost/app:1", "localhost/app:latest"}}).value();
  auto other = store_->Add({.names = {}, .layers = {{{"a", "1"}}, {{"b", std::string(5000, 'b')}}}})
                   .value();
  auto all = service->ListImages(nullptr, "").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, app.ID);
  EXPECT_EQ(all[0].Names, app.Names);
  EXPECT_EQ(all[1].ID, other.ID);
  EXPECT_THAT(all[1].Names, IsEmpty());
  ASSERT_TRUE(all[0].Size.has_value());
  ASSERT_TRUE(all[1].Size.has_value());
  EXPECT_GT(*all[1].Size, *all[0].Size);

  // A filter by store name, by ID, by ID prefix and transport-qualified name.
  for (std::string filter : {std::string("localhost/app:1"), app.ID,
                             std::string("containers-storage:localhost/app:latest")}) {
    SCOPED_TRACE(filter);
    auto one = service->ListImages(nullptr, filter).value();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], all[0]);
    EXPECT_THAT(service->ImageStatus(nullptr, filter), testing_support::IsOkAndHolds(all[0]));
  }
  // A filter that names no stored image lists nothing; the status of it is
  // the lookup's error.
  EXPECT_THAT(service->ListImages(nullptr, "localhost/absent:1"),
              testing_support::IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(service->ImageStatus(nullptr, "localhost/absent:1"),
              ErrorIs(::storage::ErrImageNotKnown));
  // Neither a name, an ID nor a transport-qualified name: the parse error of
  // the last.
  EXPECT_THAT(service->ListImages(nullptr, "Bad Name"),
              ErrorMessage("Invalid image name \"Bad Name\", expected colon-separated "
                           "transport:reference"));

  // Removing deletes the image and its unused layers.
  ASSERT_THAT(service->RemoveImage(nullptr, "localhost/app:1"), IsOk());
  EXPECT_THAT(store_->store()->Image(app.ID), ErrorIs(::storage::ErrImageNotKnown));
  EXPECT_THAT(store_->store()->Layer(app.TopLayer), ErrorIs(::storage::ErrLayerNotKnown));
  EXPECT_THAT(service->RemoveImage(nullptr, "localhost/app:1"), ErrorIs(::storage::ErrNotAnImage));
  auto rest = service->ListImages(nullptr, "").value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].ID, other.ID);
}

// A registry with one image, pulled with and without TLS verification.
class ImageServicePullTest : public ImageServiceTest {
 protected:
  void SetUp() override {
    ImageServiceTest::SetUp();
    if (HasFatalFailure()) return;
    env_ = testing_support::RegistryTestEnv::Make().value();
    // The registry's certificate is issued by a CA nobody trusts: only a
    // pull without verification reaches it.
    registry_ = testing_support::Registry::Start(env_->Join("registry"),
                                                 {.ca = &env_->ca(), .tls = true})
                    .value();
    port_ = std::to_string(registry_->port());
    auto img = store_->Add({.names = {"localhost/seed:1"}}).value();
    image::types::SystemContext push = env_->sys();
    push.DockerInsecureSkipTLSVerify = true;
    for (const char* tag : {"1", "latest"}) {
      ASSERT_THAT(testing_support::PushStoredImage(store_->store(), img.ID,
                                                   registry_->host() + "/app:" + tag, push),
                  IsOk());
    }
    ASSERT_THAT(store_->store()->DeleteImage(img.ID, true), IsOk());
    ASSERT_THAT(testing_support::WriteAcceptAnythingPolicy(env_->Join("policy.json")), IsOk());
    sys_.SignaturePolicyPath = env_->Join("policy.json");
    source_ = std::make_shared<image::types::SystemContext>(env_->sys());
    options_.SourceCtx = source_;
  }

  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::string port_;
  image::types::SystemContext sys_;
  std::shared_ptr<image::types::SystemContext> source_;
  image::copy::Options options_;
};

TEST_F(ImageServicePullTest, TLSVerificationByRegistry) {
  // "localhost" resolves outside every range here; only a name entry makes
  // it insecure.
  TableResolver resolver{.hosts = {{"localhost", {"192.0.2.1"}}}};
  auto secure = Service({}, {}, "docker://", resolver.Get());
  auto named = Service({"localhost:" + port_}, {}, "docker://", resolver.Get());
  struct Case {
    ImageServer* service;
    std::string name;
    bool pulls;
  } cases[] = {
      {named.get(), "localhost:" + port_ + "/app:1", true},
      {secure.get(), "127.0.0.1:" + port_ + "/app:1", true},
      {secure.get(), "localhost:" + port_ + "/app:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto can = c.service->CanPull(c.name, &options_);
    auto pulled = c.service->PullImage(&sys_, c.name, &options_);
    if (c.pulls) {
      EXPECT_THAT(can, testing_support::IsOkAndHolds(true));
      ASSERT_THAT(pulled, IsOk());
      EXPECT_EQ((*pulled)->DockerReference()->String(), c.name);
    } else {
      EXPECT_THAT(can, ErrorMessage(HasSubstr("certificate")));
      EXPECT_THAT(pulled, ErrorMessage(HasSubstr("certificate")));
    }
    // The caller's options are left as they were for the next registry.
    EXPECT_EQ(options_.SourceCtx, source_);
    EXPECT_FALSE(source_->DockerInsecureSkipTLSVerify);
  }
  std::set<std::string> names;
  std::vector<ImageResult> listed = secure->ListImages(nullptr, "").value();
  for (const ImageResult& r : listed) {
    names.insert(r.Names.begin(), r.Names.end());
  }
  EXPECT_EQ(names, (std::set<std::string>{"localhost:" + port_ + "/app:1",
                                          "127.0.0.1:" + port_ + "/app:1"}));
}

TEST_F(ImageServicePullTest, SourceNamesAndTheDefaultTransport) {
  auto service = Service();
  // Behind the default transport, which carries its own separator.
  auto pulled = service->PullImage(&sys_, "127.0.0.1:" + port_ + "/app", nullptr);
  ASSERT_THAT(pulled, IsOk());
  auto record = image::storage::StoreTransportInstance().GetStoreImage(*store_->store(), **pulled);
  ASSERT_THAT(record, IsOk());
  // Stored under the source's registry name, which the docker transport
  // completes with "latest".
  EXPECT_THAT(record->Names, ElementsAre("127.0.0.1:" + port_ + "/app:latest"));

  // A transport-qualified name parses by itself.
  EXPECT_THAT(service->CanPull("docker://127.0.0.1:" + port_ + "/app:1", nullptr),
              testing_support::IsOkAndHolds(true));
  // A repository the registry does not have: no, and nothing is stored.
  EXPECT_THAT(service->CanPull("127.0.0.1:" + port_ + "/absent:1", nullptr),
              ErrorMessage(HasSubstr("unknown")));
  EXPECT_EQ(store_->store()->Images().value().size(), 1u);

  // An empty name is no image.
  EXPECT_THAT(service->CanPull("", nullptr), ErrorIs(::storage::ErrNotAnImage));
  EXPECT_THAT(service->PullImage(&sys_, "", nullptr), ErrorIs(::storage::ErrNotAnImage));
  // A name that parses neither by itself nor behind the default transport:
  // the first error.
  const char* kFirst =
      "Invalid image name \"Bad Name\", expected colon-separated transport:reference";
  EXPECT_THAT(service->PullImage(&sys_, "Bad Name", nullptr), ErrorMessage(kFirst));
  // Without a default transport a bare name is that error too.
  auto bare = Service({}, {}, "");
  EXPECT_THAT(bare->CanPull("127.0.0.1:" + port_ + "/app:1", nullptr),
              ErrorMessage("Invalid image name \"127.0.0.1:" + port_ +
                           "/app:1\", unknown transport \"127.0.0.1\""));
  // A policy that cannot be read stops the pull before anything else.
  image::types::SystemContext no_policy{.SignaturePolicyPath = env_->Join("absent.json")};
  EXPECT_THAT(service->PullImage(&no_policy, "127.0.0.1:" + port_ + "/app:1", nullptr),
              testing_support::ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace pkg::storage
