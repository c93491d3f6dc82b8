// Pulls and pushes end to end, as the image services run them: names
// parsed by ParseImageName, the copy pipeline between directories, a real
// registry (Debian's docker-registry over TLS with token authentication)
// and the layered store (vfs, and overlay as root), with signatures kept
// in lookaside storage or through the registry signature extension.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/digest.h"
#include "base/fd.h"
#include <nlohmann/json.hpp>
#include "image/copy/copy.h"
#include "image/manifest/manifest.h"
#include "image/signature/policy_config.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/driver.h"
#include "storage/pkg/archive/compression.h"
#include "storage/store.h"
#include "testing/gpg_home.h"
#include "testing/image_copy.h"
#include "testing/matchers.h"
#include "testing/oci_fixtures.h"
#include "testing/registry.h"

namespace image::transports::alltransports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::HTTPServerRequest;
using testing_support::HTTPServerResponse;
using testing_support::ImageParts;
using testing_support::IsOk;

// Digest of `data` as text. Expected blob paths and manifest fields are built from it, so they
// come from the test's own bytes and not from what a copy reports.
std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }

// Decompresses `data` for comparing layers by content. A failure comes back as text in angle
// brackets, so a failed comparison prints its cause.
std::string Gunzip(std::string_view data) {
  base::io::StringReader in(data);
  auto r = ::storage::pkg::archive::DecompressStream(in);
  if (!r) return "<not compressed: " + r.error().Message() + ">";
  auto all = base::io::ReadAll(**r);
  (void)(*r)->Close();
  return all ? *all : "<damaged: " + all.error().Message() + ">";
}

// A schema-2 image of the sample layers (gzip), as a user's build makes
// one: the form every registry and the store keep unchanged.
ImageParts Schema2Image() {
  // Only the manifest is replaced. Config and layers stay as MakeOCIImage built them, and the
  // sizes and digests below are taken from those same bytes, so the new manifest describes them
  // exactly.
  ImageParts parts = testing_support::MakeOCIImage(testing_support::SampleLayerTars());
  std::string layers;
  for (const std::string& l : parts.layers) {
    if (!layers.empty()) layers += ",";
    layers += fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})",
                          manifest::Schema2LayerType, l.size(), Sha(l));
  }
  parts.manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
      manifest::Schema2ManifestType, manifest::Schema2ConfigType, parts.config.size(),
      Sha(parts.config), layers);
  return parts;
}

std::unique_ptr<signature::PolicyContext> PolicyContextOf(const std::string& json) {
  auto policy = signature::NewPolicyFromBytes(json);
  EXPECT_THAT(policy, IsOk());
  // The context shares ownership of the policy, so callers have only the returned pointer to keep.
  auto pc = signature::NewPolicyContext(std::shared_ptr<const signature::Policy>(std::move(*policy)));
  EXPECT_THAT(pc, IsOk());
  return std::move(*pc);
}

// Registry requests other than pings, as "METHOD PATH STATUS".
std::vector<std::string> Described(const std::vector<testing_support::RegistryRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.target == "/v2/") continue;
    // Without a "?" find gives npos and substr keeps the whole target; with one, "/v2/a?x=1"
    // becomes "/v2/a".
    std::string path = r.target.substr(0, r.target.find('?'));
    out.push_back(fmt::format("{} {} {}", r.method, path, r.status));
  }
  return out;
}

// Surroundings of one test: a TLS registry with a token issuer, a home directory with trust and
// credentials for it, and the SystemContext that copies use by default. The framework builds a new
// fixture for each test, so images pushed by one test are not there for the next. Tests name
// images through Docker, DirImage, NewDir and StoreSpec, then run Copy and look at the result with
// Read.
class PullPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllTransports();
    env_ = testing_support::RegistryTestEnv::Make().value();
    // The registry is started with a pointer to this issuer, so the issuer has to come first.
    issuer_ = testing_support::TokenIssuer::Start(
                  env_->Join("issuer"), env_->ca(),
                  {.username = "alice", .password = "s3cret", .grants = {{"*", {"pull", "push"}}}})
                  .value();
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"),
                    {.ca = &env_->ca(), .tls = true, .token_issuer = issuer_.get(), .access_log = true})
                    .value();
    // Trust and credentials are both keyed by the registry's host, so they can be written only
    // after it has started. The user and password must match those given to the issuer above.
    ASSERT_THAT(env_->TrustCA(registry_->host()), IsOk());
    ASSERT_THAT(env_->home().WriteConfigJSON(
                    R"({"auths":{")" + registry_->host() + R"(":{"auth":")" +
                    testing_support::FakeHome::AuthValue("alice", "s3cret") + R"("}}})"),
                IsOk());
    ctx_ = std::make_shared<types::SystemContext>(env_->sys());
  }

  // Each store is shut down before the mounts under its root are cleared. Both happen while env_
  // still exists, since members are destroyed only after TearDown.
  void TearDown() override {
    for (const auto& [root, store] : stores_) {
      (void)store->Shutdown(true);
      ::storage::drivers::drivertest::UnmountUnder(root);
    }
  }

  // Parses `name`. A failure is recorded without ending the test and gives null, which is why Copy
  // tests both references before using them.
  std::unique_ptr<types::ImageReference> Ref(const std::string& name) {
    auto r = ParseImageName(name);
    EXPECT_THAT(r, IsOk()) << name;
    return r.ok() ? std::move(*r) : nullptr;
  }
  std::string Docker(const std::string& rest) { return "docker://" + registry_->host() + "/" + rest; }

  // A new directory image of `parts`; its "dir:" name.
  std::string DirImage(const ImageParts& parts) {
    // NewDir returns a "dir:" name; substr(4) drops those four characters and leaves the bare
    // path.
    std::string path = NewDir().substr(4);
    // The image is written through the directory transport's own destination, so the files have
    // the layout that the same transport reads when the directory becomes a source.
    auto dest = Ref("dir:" + path)->NewImageDestination(ctx_.get());
    EXPECT_THAT(dest, IsOk());
    EXPECT_THAT(testing_support::WriteImage(**dest, parts), IsOk());
    EXPECT_THAT((*dest)->Close(), IsOk());
    return "dir:" + path;
  }
  // A new empty directory; its "dir:" name.
  std::string NewDir() {
    std::string path = env_->Join("dir-" + std::to_string(++dirs_));
    // create_directory returns false for a directory that already exists, so this also checks that
    // the counter gave an unused name.
    EXPECT_TRUE(std::filesystem::create_directory(path));
    return "dir:" + path;
  }

  // A store of `driver` in temporary roots: the text in front of an image
  // name in a "containers-storage:" name. Empty when the driver cannot run
  // here.
  std::string StoreSpec(const std::string& driver) {
    // The path depends on the driver alone: a second call for the same driver within one test
    // would name the same directories.
    std::string root = env_->Join("store-" + driver);
    auto store = ::storage::GetStore(
        {.RunRoot = root + "/run", .GraphRoot = root + "/graph", .GraphDriverName = driver});
    // Only an unsupported driver gives the empty text; any other error fails the test below.
    if (!store.ok() && ::storage::drivers::IsDriverNotSupported(store.error())) return "";
    EXPECT_THAT(store, IsOk());
    stores_.emplace_back(root, *store);
    // Driver, graph root, run root: for "vfs" under /t this is
    // "[vfs@/t/store-vfs/graph+/t/store-vfs/run]", with the same roots that GetStore was given
    // above.
    return fmt::format("[{}@{}/graph+{}/run]", driver, root, root);
  }

  // Runs one copy and hands its result to the test to match. Without `policy` everything is
  // accepted, so only tests about signatures have to pass one.
  base::Result<> Copy(const std::string& dest, const std::string& src,
                      signature::PolicyContext* policy = nullptr, copy::Options options = {}) {
    auto accept = PolicyContextOf(R"({"default":[{"type":"insecureAcceptAnything"}]})");
    // `options` is the function's own copy, so the contexts filled in here do not reach the
    // caller. A context that the test has set is kept.
    options.SourceCtx = options.SourceCtx ? options.SourceCtx : ctx_;
    options.DestinationCtx = options.DestinationCtx ? options.DestinationCtx : ctx_;
    auto d = Ref(dest);
    auto s = Ref(src);
    if (!d || !s) return base::Error::New("unparsed name");
    return copy::Image(policy ? *policy : *accept, *d, *s, &options);
  }

  // Reads a whole image back into memory. A source that cannot be opened returns its error at
  // once; otherwise the source is closed whether or not the reading succeeded, and an error from
  // closing is dropped.
  base::Result<ImageParts> Read(const std::string& name) {
    auto src = TRY(Ref(name)->NewImageSource(ctx_.get()));
    auto parts = testing_support::ReadImage(*src);
    (void)src->Close();
    return parts;
  }

  // Lookaside storage "file://DIR" for every registry.
  std::string UseFileLookaside() {
    // Returns the directory so that tests can look at and change the signature files directly. It
    // has to be called before the copy that signs, as the configuration is what sends signatures
    // there.
    std::string dir = env_->Join("sigstore");
    EXPECT_THAT(env_->WriteRegistriesD("default.yaml",
                                       "default-docker:\n  sigstore: file://" + dir + "\n"),
                IsOk());
    return dir;
  }

  // Declaration order matters here: members are destroyed from the last to the first, so the
  // registry goes before the issuer and the environment whose objects it was given pointers to.
  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<testing_support::TokenIssuer> issuer_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::shared_ptr<types::SystemContext> ctx_;
  // Pairs of root directory and store. TearDown needs the root to find mounts after the store
  // itself has been shut down.
  std::vector<std::pair<std::string, std::shared_ptr<::storage::Store>>> stores_;
  int dirs_ = 0;
};

// Takes one image from a directory to the registry and back, first into another directory, where
// every part must be unchanged, then into stores, where manifest and config must be unchanged and
// layers are compared decompressed.
TEST_F(PullPushTest, PushedDirectoryImagePullsBackIntoDirectoriesAndStores) {
  const ImageParts parts = Schema2Image();
  const std::string dir = DirImage(parts);
  ASSERT_THAT(Copy(Docker("ns/app:v1"), dir), IsOk());

  const std::string back = NewDir();
  ASSERT_THAT(Copy(back, Docker("ns/app:v1")), IsOk());
  auto read = Read(back);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->manifest, parts.manifest);
  EXPECT_EQ(read->config, parts.config);
  EXPECT_EQ(read->layers, parts.layers);

  for (const std::string driver : {"vfs", "overlay"}) {
    SCOPED_TRACE(driver);
    // The condition reads "overlay and not root": in that case StoreSpec is not called at all, and
    // the empty text leads to the same skip as an unsupported driver.
    const std::string spec = driver == "overlay" && ::geteuid() != 0 ? "" : StoreSpec(driver);
    if (spec.empty()) {
      // Only overlay may be missing: it needs root and the kernel's overlay.
      EXPECT_EQ(driver, "overlay");
      std::fprintf(stderr, "%s cannot run here; its pull is not tested\n", driver.c_str());
      continue;
    }
    const std::string stored = "containers-storage:" + spec + registry_->host() + "/ns/app:v1";
    ASSERT_THAT(Copy(stored, Docker("ns/app:v1")), IsOk());
    auto src = Ref(stored)->NewImageSource(ctx_.get());
    ASSERT_THAT(src, IsOk());
    auto m = (*src)->GetManifest();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->bytes, parts.manifest);
    // The manifest was just found unchanged, so the digests it lists are those of `parts`, and the
    // store must answer to them.
    auto config = (*src)->GetBlob({.Digest = base::digest::Digest(Sha(parts.config))});
    ASSERT_THAT(config, IsOk());
    EXPECT_EQ(base::io::ReadAll(*config->stream).value(), parts.config);
    (void)config->stream->Close();
    // The store keeps each layer's tar byte for byte (it compresses
    // again on reading).
    for (const std::string& layer : parts.layers) {
      // Asked for by the digest of the compressed layer as pushed, even though the bytes served
      // may be compressed differently. That is why both sides are decompressed before they are
      // compared.
      auto blob = (*src)->GetBlob({.Digest = base::digest::Digest(Sha(layer))});
      ASSERT_THAT(blob, IsOk());
      EXPECT_EQ(Gunzip(base::io::ReadAll(*blob->stream).value()), Gunzip(layer));
      (void)blob->stream->Close();
    }
    (void)(*src)->Close();
  }
}

// Pushes the same image under a second tag of the same repository. The blobs are there already, so
// each may cost one existence check, and the manifest is the only upload.
TEST_F(PullPushTest, SecondPushUploadsNoBlob) {
  const ImageParts parts = Schema2Image();
  const std::string dir = DirImage(parts);
  ASSERT_THAT(Copy(Docker("ns/app:v1"), dir), IsOk());

  // The request log runs on from the first push, so its length now marks where the second begins.
  // With 12 entries here, the erase below drops entries 0 to 11.
  const size_t before = registry_->Requests().size();
  base::io::StringWriter report;
  ASSERT_THAT(Copy(Docker("ns/app:v2"), dir, nullptr, {.ReportWriter = &report}), IsOk());
  auto requests = registry_->Requests();
  requests.erase(requests.begin(), requests.begin() + before);
  std::vector<std::string> want;
  for (const std::string& layer : parts.layers) {
    want.push_back("HEAD /v2/ns/app/blobs/" + Sha(layer) + " 200");
  }
  want.push_back("HEAD /v2/ns/app/blobs/" + Sha(parts.config) + " 200");
  want.push_back("PUT /v2/ns/app/manifests/v2 201");
  // The comparison covers order and number: layers in manifest order, the config, and the manifest
  // last. An extra blob upload would appear as an additional entry and fail it.
  EXPECT_THAT(Described(requests), ::testing::ElementsAreArray(want));
  std::string expected_report = "Getting image source signatures\n";
  for (const std::string& layer : parts.layers) {
    expected_report += "Skipping fetch of repeat blob " + Sha(layer) + "\n";
  }
  // Only the beginning is fixed; what is reported between the last skipped layer and the manifest
  // line is left open.
  EXPECT_THAT(report.str(), StartsWith(expected_report));
  EXPECT_THAT(report.str(), HasSubstr("Writing manifest to image destination\n"));
}

// Signs an image on push, with signatures kept in a local directory, and pulls it under a policy
// that demands that signature. The first pulls, into a directory and a store, must succeed and
// carry the signature along; the later ones find the signature file changed or gone and must fail.
TEST_F(PullPushTest, SignedPushToLookasideIsCheckedOnPull) {
  const std::string sigstore = UseFileLookaside();
  auto home = testing_support::GpgHome::Make();
  ASSERT_THAT(home, IsOk());
  auto key = home->GenerateKey({});
  ASSERT_THAT(key, IsOk());
  // Must be set before the signing copy: SignBy carries only a fingerprint, and the key itself is
  // found through this home.
  testing_support::ScopedEnv gnupg("GNUPGHOME", home->path());
  const std::string key_path = env_->Join("key.gpg");
  ASSERT_THAT(base::WriteFile(key_path, home->ExportPublicKey(key->fingerprint).value(), 0644),
              IsOk());

  const ImageParts parts = Schema2Image();
  ASSERT_THAT(Copy(Docker("signed/app:v1"), DirImage(parts), nullptr,
                   {.SignBy = key->fingerprint}),
              IsOk());
  // The lookaside path is the repository, then the manifest digest with "=" in place of ":", so a
  // digest sha256:ab... ends in "signed/app@sha256=ab...".
  const std::string sig_dir =
      fmt::format("{}/signed/app@sha256={}", sigstore, std::string(base::digest::FromBytes(parts.manifest).Hex()));
  const std::string sig_file = sig_dir + "/signature-1";
  auto sig = base::ReadFile(sig_file);
  ASSERT_THAT(sig, IsOk());
  // Numbering starts at 1, so a missing second file shows that the push wrote exactly one
  // signature.
  EXPECT_FALSE(std::filesystem::exists(sig_dir + "/signature-2"));

  // The default rejects, and only the scope HOST/signed has a rule that can accept. A pull that
  // passes has therefore matched the signedBy rule and not fallen through to a lenient default.
  const std::string policy = fmt::format(
      R"({{"default":[{{"type":"reject"}}],"transports":{{"docker":{{"{}/signed":)"
      R"([{{"type":"signedBy","keyType":"GPGKeys","keyPath":"{}"}}]}}}}}})",
      registry_->host(), key_path);
  {
    auto pc = PolicyContextOf(policy);
    const std::string back = NewDir();
    ASSERT_THAT(Copy(back, Docker("signed/app:v1"), pc.get()), IsOk());
    auto read = Read(back);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->manifest, parts.manifest);
    // The signature that arrives must be the lookaside file byte for byte, and the only one.
    EXPECT_THAT(read->signatures, ElementsAre(*sig));
  }
  {
    SCOPED_TRACE("into the store");
    const std::string spec = StoreSpec("vfs");
    ASSERT_FALSE(spec.empty());
    auto pc = PolicyContextOf(policy);
    const std::string stored = "containers-storage:" + spec + registry_->host() + "/signed/app:v1";
    ASSERT_THAT(Copy(stored, Docker("signed/app:v1"), pc.get()), IsOk());
    auto src = Ref(stored)->NewImageSource(ctx_.get());
    ASSERT_THAT(src, IsOk());
    EXPECT_THAT((*src)->GetSignatures(base::Context::Background()), testing_support::IsOkAndHolds(ElementsAre(*sig)));
    (void)(*src)->Close();
  }

  // An altered signature, and none at all, are refused before anything is
  // written.
  std::string altered = *sig;
  // Flips a single bit in the middle byte, so the file keeps its length and differs in one place.
  altered[altered.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    // No value means that the file is removed and not rewritten.
    std::optional<std::string> file;
    ::testing::Matcher<std::string> error;
  };
  const Case cases[] = {
      {"altered", altered, StartsWith("Source image rejected: ")},
      {"removed", std::nullopt,
       ::testing::Eq("Source image rejected: A signature was required, but no signature exists")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_THAT(base::WriteFile(sig_file, *c.file, 0644), IsOk());
    } else {
      // The altered case before this one left the file in place, so there is something to remove.
      ASSERT_EQ(::unlink(sig_file.c_str()), 0);
    }
    auto pc = PolicyContextOf(policy);
    const std::string back = NewDir();
    EXPECT_THAT(Copy(back, Docker("signed/app:v1"), pc.get()), ErrorMessage(c.error));
    EXPECT_FALSE(std::filesystem::exists(back.substr(4) + "/manifest.json"));
  }
}

// A registry whose blob replies disagree with their "Content-Length": the
// pull fails, and the store is left without the image.
TEST_F(PullPushTest, BlobRepliesOfAnotherLengthFailThePull) {
  auto backend = testing_support::Registry::Start(env_->Join("backend"), {}).value();
  const ImageParts parts = Schema2Image();
  const std::string layer = parts.layers[1];
  // Atomic because the front's handler reads it while serving requests and the test body changes
  // it between copies. The handler captures it and `layer` by reference, so both are declared
  // before the front and outlive it.
  std::atomic<int> mode = 0;  // 0: pass, 1: body short, 2: body longer
  auto front = testing_support::RegistryFront::Start(
                   *backend, env_->ca(),
                   [&](const HTTPServerRequest& r) -> std::optional<HTTPServerResponse> {
                     // Returning nullopt passes the request on to the backend. Only downloads of
                     // this one layer are changed; pushes, the manifest, the config and other
                     // layers go through in every mode.
                     if (mode == 0 || r.method != "GET" || !r.path.ends_with(Sha(layer))) {
                       return std::nullopt;
                     }
                     const auto size = static_cast<int64_t>(layer.size());
                     if (mode == 1) {
                       // Half the body under the full length: for a layer of 200 bytes, 100 are
                       // sent while 200 are announced.
                       return HTTPServerResponse{.body = layer.substr(0, layer.size() / 2),
                                                 .content_length = size};
                     }
                     // The full layer and 14 extra bytes under a length that is 10 too small: for
                     // 200 bytes, 214 are sent while 190 are announced.
                     return HTTPServerResponse{.body = layer + "trailing bytes",
                                               .content_length = size - 10};
                   })
                   .value();
  ASSERT_THAT(env_->TrustCA(front->host()), IsOk());
  const std::string name = "docker://" + front->host() + "/len/app:v1";
  // The mode is still 0, so the image reaches the backend whole before any reply is changed.
  ASSERT_THAT(Copy(name, DirImage(parts)), IsOk());
  const std::string spec = StoreSpec("vfs");
  ASSERT_FALSE(spec.empty());
  const std::string stored = "containers-storage:" + spec + front->host() + "/len/app:v1";
  const std::pair<int, std::string> cases[] = {
      {1, "Error writing blob: unexpected EOF"},
      {2, "Error writing blob: http: response body longer than its Content-Length"},
  };
  for (const auto& [m, error] : cases) {
    SCOPED_TRACE(error);
    mode = m;
    EXPECT_THAT(Copy(stored, name), ErrorMessage(error));
    // Both cases aim at the same stored name, so this also shows that the next case starts without
    // an image there.
    EXPECT_THAT(Ref(stored)->NewImageSource(ctx_.get()), ErrorMessage("identifier is not an image"));
  }
  mode = 0;
  // With replies passed through again, the same store takes the same image: whatever the two
  // failed pulls left behind does not block a later one.
  EXPECT_THAT(Copy(stored, name), IsOk());
}

// The registry signature extension, which docker-registry lacks: a front
// of our own offers it on the ping and keeps the signatures in memory.
class SignatureExtension {
 public:
  // Answers pings and signature paths itself and returns nullopt for the rest, which then goes to
  // the registry behind the front. A PUT adds its body to the list kept under the request path,
  // and any other method there is answered with that list. Repeated uploads are not filtered out,
  // so they show in puts().
  std::optional<HTTPServerResponse> Handle(const HTTPServerRequest& r) {
    if (r.path == "/v2/") {
      return HTTPServerResponse{.headers = {{"X-Registry-Supports-Signatures", "1"}}};
    }
    if (!r.path.starts_with("/extensions/v2/")) return std::nullopt;
    // Requests are handled by the front while the test body may call puts() or Stored(), so all
    // three take the lock.
    std::lock_guard lock(mu_);
    if (r.method == "PUT") {
      puts_++;
      stored_[r.path].push_back(r.body);
      return HTTPServerResponse{.status = 201};
    }
    std::string list;
    // The stored bodies are JSON already and are joined with commas: A and B give "A,B". An
    // unknown path gets an empty entry from operator[], so the reply is an empty list and not an
    // error.
    for (const std::string& s : stored_[r.path]) list += (list.empty() ? "" : ",") + s;
    return HTTPServerResponse{.body = R"({"signatures":[)" + list + "]}"};
  }
  int puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // Returns a copy, which the test can read after the lock is released.
  std::vector<std::string> Stored(const std::string& path) {
    std::lock_guard lock(mu_);
    return stored_[path];
  }

 private:
  // Guards stored_ and puts_.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> stored_;
  int puts_ = 0;
};

TEST_F(PullPushTest, SignaturesThroughTheRegistryExtension) {
  auto backend = testing_support::Registry::Start(env_->Join("backend"), {}).value();
  // Declared before the front, whose handler refers to it, so that it is destroyed after the
  // front.
  SignatureExtension ext;
  auto front = testing_support::RegistryFront::Start(
                   *backend, env_->ca(), [&](const HTTPServerRequest& r) { return ext.Handle(r); })
                   .value();
  ASSERT_THAT(env_->TrustCA(front->host()), IsOk());
  auto home = testing_support::GpgHome::Make();
  ASSERT_THAT(home, IsOk());
  auto key = home->GenerateKey({});
  ASSERT_THAT(key, IsOk());
  testing_support::ScopedEnv gnupg("GNUPGHOME", home->path());
  const std::string key_path = env_->Join("key.gpg");
  ASSERT_THAT(base::WriteFile(key_path, home->ExportPublicKey(key->fingerprint).value(), 0644),
              IsOk());

  const ImageParts parts = Schema2Image();
  const std::string name = "docker://" + front->host() + "/ext/app:v1";
  // No lookaside directory is set up in this test; the signature travels through the extension
  // that the front announces on its ping.
  ASSERT_THAT(Copy(name, DirImage(parts), nullptr, {.SignBy = key->fingerprint}), IsOk());
  // Signatures are filed under the repository and the digest of the manifest they sign.
  const std::string path = "/extensions/v2/ext/app/signatures/" + Sha(parts.manifest);
  auto stored = ext.Stored(path);
  ASSERT_THAT(stored, SizeIs(1));
  auto entry = nlohmann::json::parse(stored[0]);
  EXPECT_EQ(entry["schemaVersion"], 2);
  EXPECT_EQ(entry["type"], "tessal");
  EXPECT_THAT(entry["name"].get<std::string>(), StartsWith(Sha(parts.manifest) + "@"));
  // The name is the digest, an "@" and 32 more characters: a sha256 digest has 7 + 64 = 71, so 104
  // in all.
  EXPECT_EQ(entry["name"].get<std::string>().size(), Sha(parts.manifest).size() + 1 + 32);

  auto pc = PolicyContextOf(fmt::format(
      R"({{"default":[{{"type":"signedBy","keyType":"GPGKeys","keyPath":"{}"}}]}})", key_path));
  const std::string back = NewDir();
  ASSERT_THAT(Copy(back, name, pc.get()), IsOk());
  auto read = Read(back);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->manifest, parts.manifest);
  ASSERT_THAT(read->signatures, SizeIs(1));

  // Pushing the same signed image again stores no signature twice.
  ASSERT_THAT(Copy(name, back), IsOk());
  EXPECT_EQ(ext.puts(), 1);
}

// A front that refuses the listed manifest types as a registry refuses a
// type it does not take.
testing_support::RegistryFront::Interceptor RefuseManifestTypes(std::vector<std::string> types) {
  // `types` is captured by value, as the returned function is called long after this one has
  // ended.
  return [types](const HTTPServerRequest& r) -> std::optional<HTTPServerResponse> {
    if (r.method != "PUT" || r.path.find("/manifests/") == std::string::npos) return std::nullopt;
    // A manifest upload of a type that is not listed goes on to the registry behind.
    if (std::find(types.begin(), types.end(), r.Header("Content-Type")) == types.end()) {
      return std::nullopt;
    }
    // The status and the MANIFEST_INVALID code together are what makes the copy try its next
    // manifest type; the test below shows that a plain 500 does not.
    return HTTPServerResponse{.status = 400,
                              .body = R"({"errors":[{"code":"MANIFEST_INVALID",)"
                                      R"("message":"manifest invalid","detail":"type refused"}]})"};
  };
}

// Follows one image through three registries: one that takes only schema 1, where the copy has to
// convert; one that fails on schema 1 with a server error, where it stops; and one that refuses
// schema 1 as a type, where it tries every other format and reports each failure.
TEST_F(PullPushTest, Schema1ManifestsWithAndWithoutTheRegistrysCompatibility) {
  const std::string s1 = std::string(manifest::Schema1SignedManifestType);
  const std::string s1u = std::string(manifest::Schema1ManifestType);
  const std::string s2 = std::string(manifest::Schema2ManifestType);
  const std::string oci = std::string(manifest::OCIManifestType);

  // A registry with schema-1 compatibility behind a front that takes
  // neither schema 2 nor OCI: the copy falls back to the signed schema-1
  // form, whose signature the registry checks.
  auto compat =
      testing_support::Registry::Start(env_->Join("compat"), {.schema1 = true}).value();
  auto only1 = testing_support::RegistryFront::Start(*compat, env_->ca(),
                                                     RefuseManifestTypes({s2, oci}))
                   .value();
  ASSERT_THAT(env_->TrustCA(only1->host()), IsOk());
  const ImageParts parts = Schema2Image();
  const std::string schema1_name = "docker://" + only1->host() + "/s1/app:v1";
  ASSERT_THAT(Copy(schema1_name, DirImage(parts)), IsOk());
  // The registry refused to store a manifest whose signature did not check
  // out; and what it serves is the one we wrote.
  const std::string s1_dir = NewDir();
  // Pulled back into a directory, this schema-1 image also becomes the source of the two failing
  // copies further down.
  ASSERT_THAT(Copy(s1_dir, schema1_name), IsOk());
  auto s1_manifest = base::ReadFile(s1_dir.substr(4) + "/manifest.json");
  ASSERT_THAT(s1_manifest, IsOk());
  ASSERT_EQ(manifest::GuessMIMEType(*s1_manifest), s1);
  // The list covers the push and the pull, so the loop picks out uploads of this one manifest by
  // method and path.
  auto fronted = only1->Requests();
  int manifest_puts = 0;
  for (const HTTPServerRequest& r : fronted) {
    if (r.method == "PUT" && r.path == "/v2/s1/app/manifests/v1") {
      ++manifest_puts;
      if (r.Header("Content-Type") == s1) {
        EXPECT_EQ(manifest::Digest(r.body).value(), manifest::Digest(*s1_manifest).value());
      }
    }
  }
  EXPECT_EQ(manifest_puts, 2);  // schema 2 refused, then schema 1
  auto s1_parsed = nlohmann::json::parse(*s1_manifest);
  // The source was a directory image whose manifest names no repository, so this name was taken
  // from the destination during conversion.
  EXPECT_EQ(s1_parsed["name"], "s1/app");

  // Without compatibility the registry fails the schema-1 upload outright
  // (not as a refused type), so no other type is tried.
  EXPECT_THAT(Copy(Docker("s1/app:v1"), s1_dir),
              ErrorMessage("Error writing manifest: Error uploading manifest to "
                           "/v2/s1/app/manifests/v1: received unexpected HTTP status: 500 "
                           "Internal Server Error"));

  // A registry that refuses both schema-1 types as types: schema 2 would
  // need DiffIDs that a schema-1 source's copy did not compute, and OCI is
  // no conversion of schema 1.
  auto plain = testing_support::Registry::Start(env_->Join("plain"), {}).value();
  // Schema 2 and OCI would pass this front. Their entries in the message below are therefore
  // conversion failures on the copy's side, and only the two schema-1 entries come from the
  // front's refusal.
  auto no1 =
      testing_support::RegistryFront::Start(*plain, env_->ca(), RefuseManifestTypes({s1, s1u}))
          .value();
  ASSERT_THAT(env_->TrustCA(no1->host()), IsOk());
  // The text of one refused upload. It appears twice below, since the signed and the unsigned
  // schema-1 type are both sent and both refused.
  const std::string refused =
      "Error writing manifest: Error uploading manifest to /v2/s1/app/manifests/v1: manifest "
      "invalid: manifest invalid";
  // The formats are listed as attempted: first the source's own signed schema 1, then schema 2,
  // OCI and unsigned schema 1.
  EXPECT_THAT(
      Copy("docker://" + no1->host() + "/s1/app:v1", s1_dir),
      ErrorMessage(fmt::format(
          "Uploading manifest failed, attempted the following formats: {}({}), "
          "{}(Can not convert image to {}, preparing DiffIDs for this case is not supported), "
          "{}(Error creating an updated image manifest: Conversion of image manifest from {} to "
          "{} is not implemented), "
          "{}({})",
          s1, refused, s2, s2, oci, s1, oci, s1u, refused)));
}

}  // namespace
}  // namespace image::transports::alltransports
