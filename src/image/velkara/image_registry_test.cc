// The tessal transport end to end: images pushed through its destination
// to docker-registry (TLS, token authentication) at the reference's host,
// with signatures posted to a stand-in cluster image API, and pulled back
// through tag resolution by its source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "image/docker/docker_transport.h"
#include "image/manifest/manifest.h"
#include "image/velkara/image_destination.h"
#include "image/velkara/image_source.h"
#include "image/velkara/rest.h"
#include "image/velkara/velkara.h"
#include "testing/cluster_image_api.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_support::ClusterImageAPI;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;

// The bearer token goes to the image API, while the password belongs to the registry's token
// issuer. They differ, so a check for one in a request or log cannot match the other.
constexpr const char* kToken = "cluster-t0ken-s3cret";
constexpr const char* kRegistryPassword = "registry-pa55word";

// One image's bytes.
struct TestImage {
  // `digest` is the manifest's, not the layer's or the config's. It is the name under which the
  // image API keeps the image and its signatures.
  std::string layer, config, manifest, digest;
  types::BlobInfo layer_info, config_info;
};

// Builds a one-layer image wholly determined by `seed`: mt19937 yields the same sequence for the
// same seed, so the digests repeat from run to run. Each test passes its own seed and so gets its
// own layer.
TestImage MakeImage(unsigned seed) {
  TestImage img;
  std::mt19937 gen(seed);
  img.layer.resize(64 * 1024);
  for (char& c : img.layer) c = static_cast<char>(gen());
  // The diff_id is a placeholder that does not match the layer. `'a' + seed % 6` keeps it within
  // the hex digits a to f: seed 8 gives 8 % 6 = 2, so 64 times 'c'. Doubled braces are fmt's
  // escape for literal ones.
  img.config = fmt::format(
      R"({{"architecture":"amd64","os":"linux","rootfs":{{"type":"layers","diff_ids":["sha256:{}"]}}}})",
      std::string(64, 'a' + seed % 6));
  img.layer_info = {.Digest = base::digest::FromBytes(img.layer),
                    .Size = int64_t(img.layer.size())};
  img.config_info = {.Digest = base::digest::FromBytes(img.config),
                     .Size = int64_t(img.config.size())};
  // Built last because it embeds the sizes and digests of the layer and config. Changing either
  // string after this point would leave the manifest describing other bytes.
  img.manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},)"
      R"("layers":[{{"mediaType":"{}","size":{},"digest":"{}"}}]}})",
      manifest::Schema2ManifestType, manifest::Schema2ConfigType, img.config.size(),
      img.config_info.Digest.String(), manifest::Schema2LayerType, img.layer.size(),
      img.layer_info.Digest.String());
  img.digest = base::digest::FromBytes(img.manifest).String();
  return img;
}

class VelkaraRegistryTest : public ::testing::Test {
 protected:
  // The order matters: the environment supplies the directories and the CA, the registry is given
  // a pointer to the issuer, and the login configuration needs the host of the running registry.
  void SetUp() override {
    env_ = testing_support::RegistryTestEnv::Make().value();
    issuer_ = testing_support::TokenIssuer::Start(
                  env_->Join("issuer"), env_->ca(),
                  {.username = "alice", .password = kRegistryPassword,
                   .grants = {{"*", {"pull", "push"}}}})
                  .value();
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"),
                    {.ca = &env_->ca(), .tls = true, .token_issuer = issuer_.get()})
                    .value();
    ASSERT_THAT(env_->TrustCA(registry_->host()), IsOk());
    ASSERT_THAT(env_->home().WriteConfigJSON(
                    R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                    testing_support::FakeHome::AuthValue("alice", kRegistryPassword) + R"("}}})"),
                IsOk());
    api_ = ClusterImageAPI::Start({.ca = &env_->ca(), .token = kToken}).value();
    // Lets PutSignatures look up an image that the test never described with SetImage; without it
    // the lookup after a plain push would have nothing to find.
    api_->SetImplicitImages(true);
    UseAPI(*api_);
  }

  // Points KUBECONFIG at `api`, trusting the test CA, with the token.
  void UseAPI(const ClusterImageAPI& api) {
    std::string path = env_->Join("kubeconfig");
    ASSERT_THAT(base::WriteFile(path, "clusters:\n- name: c\n  cluster:\n    server: " + api.URL() +
                                          "\n    certificate-authority: " +
                                          env_->ca().cert_path() +
                                          "\nusers:\n- name: u\n  user: {token: " + kToken +
                                          "}\ncontexts:\n- name: x\n  context: {cluster: c, "
                                          "user: u}\ncurrent-context: x\n"),
                IsOk());
    // The old guard has to go first. A plain assignment would construct the new one before
    // destroying the old one, whose cleanup would then overwrite the new KUBECONFIG value.
    kubeconfig_.reset();
    kubeconfig_ = std::make_unique<ScopedEnv>("KUBECONFIG", path);
  }

  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A parse
  // failure is therefore recorded and the caller gets a null pointer.
  std::unique_ptr<types::ImageReference> Ref(const std::string& rest = "ns/app:prod") {
    auto r = Transport().ParseReference(registry_->host() + "/" + rest);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Calls the factory directly to get the concrete class, whose imageStreamImageName and
  // SetRandomSourceForTesting are not reachable through types::ImageDestination. The reference
  // cast throws std::bad_cast if the transport returns another type.
  std::unique_ptr<velkaraImageDestination> Destination(const std::string& rest = "ns/app:prod") {
    auto ref = Ref(rest);
    auto d = velkaraImageDestination::newImageDestination(
        &env_->sys(), dynamic_cast<const velkaraReference&>(*ref));
    EXPECT_THAT(d, IsOk());
    return d.ok() ? std::move(*d) : nullptr;
  }

  // Opening succeeds even for a stream or tag that does not exist, because resolution waits for
  // the first call that needs the image. Tests of failed resolution thus check that call, not this
  // one.
  std::unique_ptr<velkaraImageSource> Source(const std::string& rest = "ns/app:prod") {
    auto ref = Ref(rest);
    auto s = velkaraImageSource::newImageSource(&env_->sys(),
                                                dynamic_cast<const velkaraReference&>(*ref));
    EXPECT_THAT(s, IsOk());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Pushes the image's blobs and manifest, and the signatures; closes the
  // destination unless `close` is false.
  base::Result<> Push(types::ImageDestination& dest, const TestImage& img,
                      const std::vector<std::string>& signatures = {}, bool close = true) {
    // Blobs go before the manifest, because the registry refuses a manifest whose blobs it lacks,
    // and signatures go after it, because they need its digest. The readers are named variables
    // since PutBlob takes a non-const reference. The first failure returns at once, without Commit
    // or Close.
    base::io::StringReader layer(img.layer);
    TRY(dest.PutBlob(layer, img.layer_info));
    base::io::StringReader config(img.config);
    TRY(dest.PutBlob(config, img.config_info));
    TRY(dest.PutManifest(img.manifest));
    TRY(dest.PutSignatures(signatures));
    TRY(dest.Commit());
    return close ? dest.Close() : base::Ok();
  }

  // The stream's tag "prod" names `img`, with a registry name on some other
  // host, as a cluster's image stream may.
  void TagProd(const TestImage& img) {
    // The digest appears both in the registry name and as the item's image. The ".invalid" domain
    // is reserved and never resolves, so a pull can succeed only if the reference's own host
    // replaces this one.
    api_->SetStream("ns", "app",
                    {{"prod", {{"elsewhere.invalid:1/ns/app@" + img.digest, img.digest}}}});
  }

  // Counts lookups of the stream ns/app alone, matching the exact path whatever the method.
  // Requests for images, signatures or other streams are left out.
  size_t StreamRequests(const ClusterImageAPI& api) {
    size_t n = 0;
    for (const HTTPServerRequest& r : api.Requests()) {
      if (r.path == "/velapi/v1/namespaces/ns/imagestreams/app") ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order: the environment variable is released first, the
  // registry goes before the issuer it points to, and the environment that holds their directories
  // goes last.
  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<testing_support::TokenIssuer> issuer_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::unique_ptr<ClusterImageAPI> api_;
  std::unique_ptr<ScopedEnv> kubeconfig_;
};

TEST_F(VelkaraRegistryTest, PushesWithSignaturesAndPullsThroughTheTag) {
  TestImage img = MakeImage(1);
  ASSERT_THAT(Push(*Destination(), img, {"sig-one", "sig-two"}), IsOk());

  // Each signature became an image-signature object of the manifest.
  auto stored = api_->Signatures(img.digest);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "sig-one");
  EXPECT_EQ(stored[1].content, "sig-two");
  EXPECT_NE(stored[0].name, stored[1].name);
  for (const auto& s : stored) {
    EXPECT_EQ(s.type, "tessal");
    // The 32 hex digits are the 16 random bytes of the name. The digest can be used as a pattern
    // unescaped, since it holds only letters, digits and a colon.
    EXPECT_THAT(s.name, MatchesRegex(img.digest + "@[0-9a-f]{32}"));
  }
  // Filters by method because PutSignatures also looks the image up before it posts.
  std::vector<HTTPServerRequest> posts;
  for (const HTTPServerRequest& r : api_->Requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/velapi/v1/imagesignatures");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].Header("Authorization"), std::string("Bearer ") + kToken);
  // Compared as a whole string, so the order of the fields is checked too, and the signature's
  // bytes have to appear as base64 in "content".
  EXPECT_EQ(posts[0].body, R"({"kind":"ImageSignature","apiVersion":"v1","metadata":{"name":")" +
                               stored[0].name + R"("},"type":"tessal","content":")" +
                               base::EncodeBase64("sig-one") + R"("})");

  // Pulled back through the tag, from the reference's host.
  TagProd(img);
  auto src = Source();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Reference().StringWithinTransport(), registry_->host() + "/ns/app:prod");
  auto m = src->GetManifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->bytes, img.manifest);
  EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
  EXPECT_EQ(src->imageStreamImageName(), img.digest);
  auto blob = src->GetBlob(img.layer_info);
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(base::io::ReadAll(*blob->stream).value(), img.layer);
  ASSERT_THAT(blob->stream->Close(), IsOk());
  EXPECT_THAT(src->GetSignatures(base::Context::Background()),
              IsOkAndHolds(ElementsAre("sig-one", "sig-two")));
  EXPECT_THAT(src->GetTargetManifest(base::digest::Digest(img.digest)), IsOk());
  // One resolution served every call.
  EXPECT_EQ(StreamRequests(*api_), 1u);
  ASSERT_THAT(src->Close(), IsOk());
  // Closing drops the resolution, not just the connection to the registry.
  EXPECT_FALSE(src->resolved());

  // The image, parsed.
  auto parsed = Ref()->NewImage(&env_->sys());
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ((*parsed)->ConfigInfo().Digest, img.config_info.Digest);
  EXPECT_THAT((*parsed)->LayerInfos(), ElementsAre(::testing::Field(&types::BlobInfo::Digest,
                                                                    img.layer_info.Digest)));
  ASSERT_THAT((*parsed)->Close(), IsOk());
}

TEST_F(VelkaraRegistryTest, OpeningContactsNothingUntilFirstUse) {
  auto src = Source();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Reference().StringWithinTransport(), registry_->host() + "/ns/app:prod");
  ASSERT_THAT(src->Close(), IsOk());
  auto dest = Destination();
  ASSERT_NE(dest, nullptr);
  ASSERT_THAT(dest->Close(), IsOk());
  EXPECT_THAT(api_->Requests(), IsEmpty());
  // No token requested means the registry was not logged in to either, which the empty request
  // list of the image API alone would not show.
  EXPECT_EQ(issuer_->TokenRequests(), 0u);
}

TEST_F(VelkaraRegistryTest, TagResolution) {
  TestImage img = MakeImage(2);
  ASSERT_THAT(Push(*Destination(), img), IsOk());
  // A well-formed digest that was never pushed. If resolution picked an item carrying it,
  // GetManifest would fail, so success shows that the right item was chosen.
  const std::string bogus = "sha256:" + std::string(64, 'f');
  const std::string e1 = "elsewhere.invalid/ns/app@" + img.digest;
  const std::string e2 = "elsewhere.invalid/ns/app@" + bogus;

  // An entry of the tag without items is passed over; the first item of the
  // next one is taken.
  api_->SetStream("ns", "app",
                  {{"other", {{e2, bogus}}}, {"prod", {}}, {"prod", {{e1, img.digest}, {e2, bogus}}}});
  auto src = Source();
  ASSERT_THAT(src->GetManifest(), IsOk());
  EXPECT_EQ(src->imageStreamImageName(), img.digest);

  struct Case {
    std::vector<ClusterImageAPI::Tag> tags;
    std::string message;
  };
  // In turn: the tag exists but has no items; only another tag exists, and "latest" is no fallback
  // for "prod"; the item's registry name has no '/', so there is no host part to replace.
  const Case failures[] = {
      {{{"prod", {}}}, "No matching tag found"},
      {{{"latest", {{e1, img.digest}}}}, "No matching tag found"},
      {{{"prod", {{"no-slash", img.digest}}}},
       "Invalid format of docker reference no-slash: missing '/'"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.message);
    api_->SetStream("ns", "app", c.tags);
    auto s = Source();
    EXPECT_THAT(s->GetManifest(), ErrorMessage(c.message));
    // A failed resolution leaves nothing behind that a later call could mistake for a result.
    EXPECT_FALSE(s->resolved());
  }
  // A missing stream is the API's status message; a later call tries again.
  auto missing = Source("ns/absent:prod");
  EXPECT_THAT(missing->GetBlob(img.layer_info),
              ErrorMessage("imagestreams.image \"absent\" not found"));
  api_->SetStream("ns", "absent", {{"prod", {{e1, img.digest}}}});
  // Uses the same source object that just failed, so the failure was not remembered. The list is
  // empty because the image was pushed without signatures.
  EXPECT_THAT(missing->GetSignatures(base::Context::Background()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(Ref("ns/absent:v2")->NewImage(&env_->sys()), ErrorMessage("No matching tag found"));
}

TEST_F(VelkaraRegistryTest, GetSignaturesKeepsOnlyTessalSignaturesInOrder) {
  TestImage img = MakeImage(3);
  ASSERT_THAT(Push(*Destination(), img), IsOk());
  TagProd(img);
  // The third content holds a zero byte and a byte that is not valid UTF-8, to show that
  // signatures are handled as raw bytes. Its length is given explicitly, as the string would
  // otherwise end at the zero byte.
  api_->SetImage(img.digest, {{img.digest + "@1", "tessal", "a"},
                              {img.digest + "@2", "atomic", "b"},
                              {img.digest + "@3", "tessal", std::string("\0c\xff", 3)}});
  EXPECT_THAT(Source()->GetSignatures(base::Context::Background()),
              IsOkAndHolds(ElementsAre("a", std::string("\0c\xff", 3))));
}

TEST_F(VelkaraRegistryTest, PutSignaturesRules) {
  TestImage img = MakeImage(4);
  auto dest = Destination();
  ASSERT_NE(dest, nullptr);
  // The missing digest is reported for an empty list as well, because that check runs before the
  // one for an empty list.
  EXPECT_THAT(dest->PutSignatures({}),
              ErrorMessage("Internal error: Unknown manifest digest, can't add signatures"));
  EXPECT_THAT(dest->PutSignatures({"x"}),
              ErrorMessage("Internal error: Unknown manifest digest, can't add signatures"));
  // The destination stays open so that the same object, with its recorded digest, can be used for
  // the calls below.
  ASSERT_THAT(Push(*dest, img, {}, false), IsOk());  // an empty list after the manifest
  EXPECT_THAT(api_->Requests(), IsEmpty());

  // Already there as a tessal signature: not sent; equal only to a
  // signature of another type: sent. The name avoids those taken.
  api_->SetImage(img.digest, {{img.digest + "@" + std::string(32, '0'), "tessal", "kept"},
                              {img.digest + "@" + std::string(32, '1'), "atomic", "other"}});
  int draws = 0;
  // The first draw fills 16 zero bytes, giving the suffix of 32 zeros that "kept" already has, so
  // the loop draws again and gets "abab...". "kept" itself is skipped before any draw, so both
  // draws belong to "other".
  dest->SetRandomSourceForTesting([&](std::span<unsigned char> buf) {
    std::fill(buf.begin(), buf.end(), draws++ == 0 ? 0x00 : 0xab);
    return docker::RandomRead{.n = buf.size()};
  });
  ASSERT_THAT(dest->PutSignatures({"kept", "other"}), IsOk());
  EXPECT_EQ(draws, 2);
  auto stored = api_->Signatures(img.digest);
  // Two signatures set above plus the one posted; the new one comes last, at index 2.
  ASSERT_EQ(stored.size(), 3u);
  std::string ab;
  for (int i = 0; i < 16; ++i) ab += "ab";
  EXPECT_EQ(stored[2].name, img.digest + "@" + ab);  // the second draw
  EXPECT_EQ(stored[2].type, "tessal");
  EXPECT_EQ(stored[2].content, "other");
  EXPECT_EQ(api_->PostedSignatureBodies().size(), 1u);
}

TEST_F(VelkaraRegistryTest, PutSignaturesFailures) {
  TestImage img = MakeImage(5);
  auto dest = Destination();
  ASSERT_THAT(Push(*dest, img, {}, false), IsOk());

  // With both an error and a short count, the given error becomes the cause and the count appears
  // in the message.
  dest->SetRandomSourceForTesting([](std::span<unsigned char>) {
    return docker::RandomRead{.n = 5, .err = base::Error::New("entropy ran out")};
  });
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage("Error generating random signature len 5: entropy ran out"));
  // Three bytes without an error are still fewer than the 16 needed. Only the start of the message
  // is matched here, as the cause is then the I/O library's own end-of-input error.
  dest->SetRandomSourceForTesting([](std::span<unsigned char>) {
    return docker::RandomRead{.n = 3};
  });
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage(HasSubstr("Error generating random signature len 3: ")));
  // The name is drawn before the request is built, so neither failure reached a post.
  EXPECT_THAT(api_->PostedSignatureBodies(), IsEmpty());

  // A refused post ends the call; the signatures before it stay.
  dest->SetRandomSourceForTesting(docker::SystemRandom);
  int posts = 0;
  // The override answers the lookup with an image that has no signatures, so "a", "b" and "c" all
  // need posting. The first post gets 201 and the second 403, and "c" is never tried, which leaves
  // `posts` at 2.
  api_->SetOverride([&](const HTTPServerRequest& r) -> HTTPServerResponse {
    if (r.method == "GET") {
      return {.status = 200, .body = R"({"image":{"metadata":{"name":")" + img.digest + "\"}}}"};
    }
    if (++posts == 2) {
      return {.status = 403,
              .body = testing_support::StatusJSON("Failure", "signatures are forbidden", 403)};
    }
    return {.status = 201, .body = "{}"};
  });
  EXPECT_THAT(dest->PutSignatures({"a", "b", "c"}), ErrorMessage("signatures are forbidden"));
  EXPECT_EQ(posts, 2);
  // The image's lookup failing ends it before any post.
  api_->SetOverride([](const HTTPServerRequest&) -> HTTPServerResponse {
    return {.status = 404, .body = testing_support::StatusJSON("Failure", "no such image", 404)};
  });
  EXPECT_THAT(dest->PutSignatures({"a"}), ErrorMessage("no such image"));
}

TEST_F(VelkaraRegistryTest, PutManifestRecordsTheDigestFirst) {
  auto dest = Destination();
  ASSERT_NE(dest, nullptr);
  // The registry refuses a manifest whose blobs it lacks; the digest is
  // recorded all the same.
  TestImage img = MakeImage(6);
  EXPECT_FALSE(dest->PutManifest(img.manifest).ok());
  EXPECT_EQ(dest->imageStreamImageName(), img.digest);
  // Works although the registry holds no such manifest: signatures depend on the recorded digest
  // and the image API, not on the registry having accepted the push.
  ASSERT_THAT(dest->PutSignatures({"s"}), IsOk());
  EXPECT_EQ(api_->Signatures(img.digest).size(), 1u);

  // A manifest that cannot be digested changes nothing.
  EXPECT_THAT(dest->PutManifest(R"({"schemaVersion":1,"signatures":[[]]})"),
              ErrorMessage(HasSubstr("error unmarshalling signatures")));
  EXPECT_EQ(dest->imageStreamImageName(), img.digest);

  EXPECT_TRUE(dest->ShouldCompressLayers());
  EXPECT_TRUE(dest->AcceptsForeignLayerURLs());
  EXPECT_FALSE(dest->MustMatchRuntimeOS());
  EXPECT_THAT(dest->SupportsSignatures(), IsOk());
  // Opens the registry destination directly, under the same kind of "//host/namespace/stream:tag"
  // name that newImageDestination builds, to show that the list of types is passed through
  // unchanged.
  auto dref = docker::ParseReference("//" + registry_->host() + "/ns/app:prod").value();
  auto ddest = dref->NewImageDestination(&env_->sys()).value();
  EXPECT_EQ(dest->SupportedManifestMIMETypes(), ddest->SupportedManifestMIMETypes());
}

TEST_F(VelkaraRegistryTest, APlainHTTPImageAPINeverReceivesCredentials) {
  TestImage img = MakeImage(7);
  ASSERT_THAT(Push(*Destination(), img, {"sig"}), IsOk());
  // This second server has its own state, so the stream and the signature are set on it directly.
  // UseAPI still writes the token to the kubeconfig, so the client has a credential to withhold.
  auto plain = ClusterImageAPI::Start({}).value();
  plain->SetStream("ns", "app", {{"prod", {{"elsewhere.invalid/ns/app@" + img.digest, img.digest}}}});
  plain->SetImage(img.digest, {{img.digest + "@1", "tessal", "sig"}});
  UseAPI(*plain);
  auto src = Source();
  ASSERT_THAT(src->GetManifest(), IsOk());
  EXPECT_THAT(src->GetSignatures(base::Context::Background()), IsOkAndHolds(ElementsAre("sig")));
  // Without this check the loop below would pass even if no request had arrived.
  ASSERT_FALSE(plain->Requests().empty());
  for (const HTTPServerRequest& r : plain->Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.path;
  }
}

// docker-registry speaks HTTP/2 over TLS, which the API connection offers
// unless DISABLE_HTTP2 is set.
TEST_F(VelkaraRegistryTest, TheConnectionSpeaksHTTP2WithAServerThatDoes) {
  // Carries the CA as PEM data and no token, so the registry is expected to answer 401. That is
  // enough here, as only the negotiated protocol matters.
  restConfig settings{.Host = registry_->url(),
                      .TLSClientConfig = {.CAData = env_->ca().cert_pem()}};
  // The empty optional leaves the variable unset and should give HTTP/2; "yes" should give
  // HTTP/1.1. The variable is set before restClientFor so that it is in place when the client is
  // built.
  for (std::optional<std::string> disable : {std::optional<std::string>(),
                                             std::optional<std::string>("yes")}) {
    SCOPED_TRACE(disable.value_or("(unset)"));
    ScopedEnv e("DISABLE_HTTP2", disable);
    auto rc = restClientFor(settings);
    ASSERT_THAT(rc, IsOk());
    ASSERT_TRUE(rc->client.has_value());
    docker::HTTPRequest req{.url = rc->baseURL};
    // The base path of the registry API, which a registry with token authentication answers with
    // 401 and the code UNAUTHORIZED when no credentials are sent.
    req.url.raw_path = "/v2/";
    auto resp = rc->client->Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, "401 Unauthorized");
    EXPECT_EQ(resp->proto, disable ? "HTTP/1.1" : "HTTP/2");
    EXPECT_THAT(base::io::ReadAll(*resp->body), IsOkAndHolds(HasSubstr("UNAUTHORIZED")));
  }
}

TEST_F(VelkaraRegistryTest, DebugLogOfAWholeRunShowsNoSecrets) {
  // Started before the push so that the log covers both directions, including the logins to the
  // registry.
  testing_support::LogCapture log;
  TestImage img = MakeImage(8);
  ASSERT_THAT(Push(*Destination(), img, {"sig"}), IsOk());
  TagProd(img);
  auto src = Source();
  ASSERT_THAT(src->GetManifest(), IsOk());
  ASSERT_THAT(src->GetSignatures(base::Context::Background()), IsOk());
  ASSERT_THAT(src->Close(), IsOk());
  std::string text = log.Text();
  // These three lines show that debug output was really captured from both the configuration and
  // the tag resolution. With an empty log, the checks for absent secrets would pass without
  // proving anything.
  EXPECT_THAT(text, HasSubstr("restConfig: "));
  EXPECT_THAT(text, HasSubstr("Resolved reference "));
  EXPECT_THAT(text, HasSubstr("tag event "));
  // The base64 form is listed separately because the login is stored and sent that way, and a
  // search for the bare password would miss it.
  std::vector<std::string> secrets = {kToken, kRegistryPassword,
                                      base::EncodeBase64(std::string("alice:") + kRegistryPassword)};
  // Collected after the run, when every token it caused has been issued.
  for (const std::string& t : issuer_->IssuedTokens()) secrets.push_back(t);
  ASSERT_GT(secrets.size(), 3u);  // the registry did hand out tokens
  for (const std::string& s : secrets) {
    EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

}  // namespace
}  // namespace image::velkara
