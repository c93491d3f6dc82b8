/*
 * Runs the destination against scripted TLS servers and checks both what it returns and which
 * requests reached the server. Two scripts play the registry, one for blob uploads and one for the
 * signature extension; they hold their state in fields that the tests set beforehand and read
 * afterwards. Handlers reach that state by reference and lock a mutex around it, so a script is
 * declared before its server, and a test must not hold the lock while it calls the destination.
 * Pings to "/v2/" are filtered out where requests are compared, since a client sends them on its
 * own account.
 */
#include "image/docker/docker_image_dest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "image/docker/errcode.h"
#include "image/docker/transport_test_fixture.h"
#include "image/manifest/manifest.h"
#include "testing/matchers.h"

namespace image::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// The mediaType decides the Content-Type that PutManifest is expected to send, and the expected
// digests are taken over exactly these bytes.
constexpr char kManifest[] =
    R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{},"layers":[]})";

// The requests in order as "METHOD target", pings left out. The target includes the query, unlike
// the path used for filtering.
std::vector<std::string> Methods(const ScriptedHTTPServer& s) {
  std::vector<std::string> out;
  for (const HTTPServerRequest& r : s.Requests()) {
    if (r.path != "/v2/") out.push_back(r.method + " " + r.target);
  }
  return out;
}

// A registry's blob-upload side, with knobs for its faults. Uploads go to
// "/v2/app/blobs/uploads/u1" and are completed by a PUT whose digest
// matches what the PATCH delivered.
struct UploadScript {
  std::mutex mu;
  std::map<std::string, int64_t> present;  // digest → size, for HEAD
  int head_status = 0;                     // instead of 200/404
  // The defaults describe an upload that succeeds; a test changes just the step it wants to fail.
  // An empty location leaves the header out.
  int post_status = 202;
  std::string post_location = "/v2/app/blobs/uploads/u1?_state=a";
  int patch_status = 202;
  std::string patch_body;
  // Relative, and with another state than the POST's location, so a PUT sent to the wrong one
  // shows in its target. The "+" shows that a value survives decoding and encoding.
  std::string patch_location = "u1?_state=b&keep=x+y";
  int put_status = 201;
  // The body of the latest PATCH, which the final PUT is checked against.
  std::string patched;

  HTTPServerResponse operator()(const HTTPServerRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/v2/") return PingReply();
    if (r.method == "HEAD" && r.path.starts_with("/v2/app/blobs/")) {
      // A forced status goes before the lookup, so it applies to present and absent blobs alike.
      if (head_status != 0) return HTTPServerResponse{.status = head_status};
      // What follows the prefix is the digest string, the key of `present`.
      auto it = present.find(r.path.substr(strlen("/v2/app/blobs/")));
      if (it == present.end()) return HTTPServerResponse{.status = 404};
      // A HEAD reply has no body, so the blob's size is announced by the length alone.
      return HTTPServerResponse{.content_length = it->second};
    }
    if (r.method == "POST" && r.path == "/v2/app/blobs/uploads/") {
      HTTPServerResponse resp{.status = post_status};
      if (!post_location.empty()) resp.headers.emplace_back("Location", post_location);
      return resp;
    }
    // The path is compared without its query, so a wrong "_state" is not caught here but by the
    // tests that compare targets.
    if (r.method == "PATCH" && r.path == "/v2/app/blobs/uploads/u1") {
      // Stored whatever patch_status says, as a registry might keep data from a chunk it then
      // refuses.
      patched = r.body;
      HTTPServerResponse resp{.status = patch_status, .body = patch_body};
      if (!patch_location.empty()) resp.headers.emplace_back("Location", patch_location);
      return resp;
    }
    if (r.method == "PUT" && r.path == "/v2/app/blobs/uploads/u1") {
      // The parameter is compared decoded, as "sha256:...", though the target carries
      // "sha256%3A...".
      if (r.QueryParam("digest") != base::digest::FromBytes(patched).String()) {
        return HTTPServerResponse{
            .status = 400,
            .body = R"({"errors":[{"code":"DIGEST_INVALID","message":"digest mismatch"}]})"};
      }
      return HTTPServerResponse{.status = put_status};
    }
    // A request outside the upload protocol gets a status that the destination accepts nowhere, so
    // a wrong path or method fails the call.
    return HTTPServerResponse{.status = 405};
  }
};

class DestinationTest : public TransportTest {
 protected:
  // The handler keeps a reference to the script, which must therefore outlive the returned server.
  std::unique_ptr<ScriptedHTTPServer> UploadServer(UploadScript& script) {
    return TLSServer([&script](const HTTPServerRequest& r) { return script(r); });
  }
};

TEST_F(DestinationTest, Properties) {
  // This ping announces no signature support and no lookaside storage is set up yet, so
  // SupportsSignatures has to fail.
  auto server = TLSServer([](const HTTPServerRequest& r) {
    return r.path == "/v2/" ? PingReply() : HTTPServerResponse{.status = 404};
  });
  auto dest = Destination(server->host() + "/app:v1");
  EXPECT_EQ(dest->Reference().StringWithinTransport(), "//" + server->host() + "/app:v1");
  EXPECT_THAT(dest->SupportedManifestMIMETypes(),
              ElementsAre(manifest::OCIManifestType, manifest::Schema2ManifestType,
                          manifest::Schema1SignedManifestType, manifest::Schema1ManifestType));
  EXPECT_TRUE(dest->ShouldCompressLayers());
  EXPECT_TRUE(dest->AcceptsForeignLayerURLs());
  EXPECT_FALSE(dest->MustMatchRuntimeOS());
  EXPECT_THAT(dest->SupportsSignatures(),
              ErrorMessage("X-Registry-Supports-Signatures extension not supported, and "
                           "lookaside is not configured"));
  types::BlobInfo info{.Digest = base::digest::FromBytes("x"), .Size = 1};
  EXPECT_THAT(dest->ReapplyBlob(info), IsOkAndHolds(info));
  EXPECT_THAT(dest->Commit(), IsOk());
  EXPECT_THAT(dest->Close(), IsOk());

  // The extension alone is enough, without lookaside storage.
  auto with_extension = TLSServer([](const HTTPServerRequest& r) {
    return r.path == "/v2/" ? PingReply(true) : HTTPServerResponse{.status = 404};
  });
  EXPECT_THAT(Destination(with_extension->host() + "/app:v1")->SupportsSignatures(), IsOk());
  // The other way round: the first server still lacks the extension, and lookaside storage alone
  // is enough.
  UseFileLookaside();
  EXPECT_THAT(Destination(server->host() + "/app:v1")->SupportsSignatures(), IsOk());
}

TEST_F(DestinationTest, PutBlobUploadsAndCompletesWithTheDigestOfWhatWasSent) {
  UploadScript script;
  auto server = UploadServer(script);
  auto dest = Destination(server->host() + "/app:v1");
  const std::string data(200000, 'd');
  base::digest::Digest digest = base::digest::FromBytes(data);

  // The same blob with its size known and unknown. The script does not add uploads to `present`,
  // so the second round's HEAD gives 404 again and the data is sent once more.
  for (int64_t size : {int64_t(data.size()), int64_t(-1)}) {
    SCOPED_TRACE(size);
    // The server's log runs on across rounds; this marks where the current one begins.
    size_t before = server->Requests().size();
    base::io::StringReader stream(data);
    auto stored = dest->PutBlob(stream, types::BlobInfo{.Digest = digest, .Size = size});
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(stored->Digest, digest);
    // 200000 in both rounds, also when -1 was passed in: the size is the number of bytes counted.
    EXPECT_EQ(stored->Size, int64_t(data.size()));
    EXPECT_EQ(script.patched, data);

    std::vector<HTTPServerRequest> reqs = server->Requests();
    reqs.erase(reqs.begin(), reqs.begin() + before);
    // Pings are dropped because the client need not send one in each round. What remains is HEAD,
    // POST, PATCH and PUT.
    std::erase_if(reqs, [](const HTTPServerRequest& r) { return r.path == "/v2/"; });
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "HEAD /v2/app/blobs/" + digest.String());
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /v2/app/blobs/uploads/");
    // The relative Location of the POST reply, resolved.
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "PATCH /v2/app/blobs/uploads/u1?_state=a");
    EXPECT_EQ(reqs[2].Header("Content-Type"), "application/octet-stream");
    // A known size is sent as the body's length; an unknown one leaves only chunked encoding.
    EXPECT_EQ(reqs[2].chunked, size < 0);
    // The PATCH reply's Location keeps its parameters beside the digest,
    // encoded again with sorted keys.
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target,
              "PUT /v2/app/blobs/uploads/u1?_state=b&digest=sha256%3A" + std::string(digest.Hex()) +
                  "&keep=x+y");
    EXPECT_EQ(reqs[3].Header("Content-Type"), "application/octet-stream");
    // All data went with the PATCH, so the completing request carries none.
    EXPECT_EQ(reqs[3].body, "");
  }

  // Without a digest: no HEAD, and the digest is the one computed.
  size_t before = server->Requests().size();
  base::io::StringReader stream("abc");
  EXPECT_THAT(dest->PutBlob(stream, types::BlobInfo{}),
              IsOkAndHolds(types::BlobInfo{.Digest = base::digest::FromBytes("abc"), .Size = 3}));
  std::vector<HTTPServerRequest> reqs = server->Requests();
  // Indexing straight at `before` works because this destination has pinged in the rounds above
  // and does not ping again.
  EXPECT_EQ(reqs[before].method, "POST");
}

TEST_F(DestinationTest, PutBlobOfAPresentBlobSendsOnlyTheCheck) {
  UploadScript script;
  base::digest::Digest digest = base::digest::FromBytes("layer");
  script.present[digest.String()] = 5;
  auto server = UploadServer(script);
  auto dest = Destination(server->host() + "/app:v1");
  base::io::StringReader stream("layer");
  // Size -1 goes in and 5 comes out, taken from the HEAD reply.
  EXPECT_THAT(dest->PutBlob(stream, types::BlobInfo{.Digest = digest, .Size = -1}),
              IsOkAndHolds(types::BlobInfo{.Digest = digest, .Size = 5}));
  // All 5 bytes are still there: the stream is not touched when the blob is present.
  EXPECT_EQ(stream.Remaining(), 5u);
  EXPECT_THAT(Methods(*server), ElementsAre("HEAD /v2/app/blobs/" + digest.String()));
  auto has = dest->HasBlob(types::BlobInfo{.Digest = digest});
  ASSERT_THAT(has, IsOk());
  EXPECT_TRUE(has->present);
  EXPECT_EQ(has->size, 5);
  // A digest the script does not list gives 404, which is an answer and not an error.
  auto has_not = dest->HasBlob(types::BlobInfo{.Digest = base::digest::FromBytes("other")});
  ASSERT_THAT(has_not, IsOk());
  EXPECT_FALSE(has_not->present);
  EXPECT_EQ(has_not->size, -1);
  EXPECT_THAT(dest->HasBlob(types::BlobInfo{}),
              ErrorMessage("\"Can not check for a blob with unknown digest"));
}

TEST_F(DestinationTest, UploadFaults) {
  // Ten bytes, so the sizes 3 and 30 in the cases below lie on either side of the real length.
  const std::string data = "layer data";
  const base::digest::Digest digest = base::digest::FromBytes(data);
  struct Case {
    std::string name;
    std::function<void(UploadScript&)> setup;
    types::BlobInfo info;
    std::string message;  // "%s" is the server's URL
    bool completed;       // a PUT was sent
  };
  // The cases follow the upload's order: check, start, chunk, comparison with digest and size,
  // completion. Infos with just a digest leave the size unknown, so only the two length cases set
  // one. The last case alone gets as far as a PUT.
  const Case cases[] = {
      {"check unauthorized", [](UploadScript& s) { s.head_status = 401; },
       {.Digest = digest},
       "not authorized to read from destination repository app", false},
      {"check fails", [](UploadScript& s) { s.head_status = 500; },
       {.Digest = digest},
       "failed to read from destination repository app: Internal Server Error", false},
      {"check with an unknown status", [](UploadScript& s) { s.head_status = 599; },
       {.Digest = digest},
       "failed to read from destination repository app: ", false},
      {"start not accepted", [](UploadScript& s) { s.post_status = 201; },
       {.Digest = digest},
       "Error initiating layer upload to /v2/app/blobs/uploads/, status 201", false},
      {"no upload location", [](UploadScript& s) { s.post_location.clear(); },
       {.Digest = digest},
       "Error determining upload URL: http: no Location header in response", false},
      // A refused chunk is not followed by a PUT that could complete the
      // upload from whatever the registry kept.
      {"chunk refused",
       [](UploadScript& s) {
         s.patch_status = 416;
         // The code and message of this document must appear at the end of the error as "blob
         // upload invalid: range".
         s.patch_body = R"({"errors":[{"code":"BLOB_UPLOAD_INVALID","message":"range"}]})";
       },
       {.Digest = digest},
       "Error uploading layer chunked to %s/v2/app/blobs/uploads/u1?_state=a, status 416: "
       "blob upload invalid: range",
       false},
      {"chunk fails", [](UploadScript& s) { s.patch_status = 500; },
       {.Digest = digest},
       "Error uploading layer chunked to %s/v2/app/blobs/uploads/u1?_state=a, status 500: "
       "received unexpected HTTP status: 500 Internal Server Error",
       false},
      {"no completion location", [](UploadScript& s) { s.patch_location.clear(); },
       {.Digest = digest},
       "Error determining upload URL: http: no Location header in response", false},
      // Bytes that are not the blob the caller named are not stored as
      // if they were.
      {"other bytes than the digest", [](UploadScript&) {},
       {.Digest = base::digest::FromBytes("something else")},
       "Error uploading layer to %s/v2/app/blobs/uploads/u1?_state=a: the data read has digest " +
           digest.String() + ", expected " + base::digest::FromBytes("something else").String(),
       false},
      {"longer than its size", [](UploadScript&) {},
       {.Size = 3},
       "Patch \"%s/v2/app/blobs/uploads/u1?_state=a\": blob stream is longer than its size 3",
       false},
      {"shorter than its size", [](UploadScript&) {},
       {.Size = 30},
       "Patch \"%s/v2/app/blobs/uploads/u1?_state=a\": blob stream ended after 10 of its 30 "
       "bytes: unexpected EOF",
       false},
      {"completion refused", [](UploadScript& s) { s.put_status = 202; },
       {.Digest = digest},
       "Error uploading layer to %s/v2/app/blobs/uploads/u1?_state=b&digest=sha256%3A" +
           std::string(digest.Hex()) + "&keep=x+y, status 202",
       true},
  };
  // Each case has its own script and server, so no request or setting carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadScript script;
    c.setup(script);
    auto server = UploadServer(script);
    auto dest = Destination(server->host() + "/app:v1");
    base::io::StringReader stream(data);
    auto r = dest->PutBlob(stream, c.info);
    ASSERT_FALSE(r.ok());
    if (!c.message.empty()) {
      std::string want = c.message;
      // The server's address is known only once it runs. The search is for "%s", so the "%3A" in
      // an encoded digest is left alone.
      if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, server->URL());
      EXPECT_EQ(r.error().Message(), want);
    }
    bool put = false;
    // Looks for a PUT anywhere in the log, since a failed upload must not be completed at any
    // point.
    for (const HTTPServerRequest& req : server->Requests()) put |= req.method == "PUT";
    EXPECT_EQ(put, c.completed);
  }
}

TEST_F(DestinationTest, PutManifest) {
  struct Reply {
    int status;
    std::string body;
  };
  std::mutex mu;
  // Accepts the first manifest; later blocks swap in refusals while the server keeps running.
  Reply reply{201, ""};
  std::string content_type, received;
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/v2/") return PingReply();
    // "v1" is the tag of the reference: a manifest is put under the tag where there is one.
    if (r.method == "PUT" && r.path == "/v2/app/manifests/v1") {
      content_type = r.Header("Content-Type");
      received = r.body;
      return HTTPServerResponse{.status = reply.status, .body = reply.body};
    }
    return HTTPServerResponse{.status = 404};
  });
  auto dest = Destination(server->host() + "/app:v1");
  EXPECT_TRUE(dest->manifestDigest().empty());
  ASSERT_THAT(dest->PutManifest(kManifest), IsOk());
  EXPECT_EQ(received, kManifest);
  EXPECT_EQ(content_type, manifest::Schema2ManifestType);
  EXPECT_EQ(dest->manifestDigest(), base::digest::FromBytes(kManifest));

  struct Case {
    std::string code;
    bool rejected;
  };
  // The second entry of each reply is MANIFEST_INVALID, so code that looked past the first would
  // wrongly report MANIFEST_BLOB_UNKNOWN and NAME_UNKNOWN as rejected.
  for (const Case& c : {Case{"MANIFEST_INVALID", true}, Case{"TAG_INVALID", true},
                        Case{"MANIFEST_BLOB_UNKNOWN", false}, Case{"NAME_UNKNOWN", false}}) {
    SCOPED_TRACE(c.code);
    {
      // The lock ends with this block. Held any longer, it would block the handler that answers
      // PutManifest below, and the test would hang.
      std::lock_guard lock(mu);
      // Only the first entry counts.
      reply = {400, R"({"errors":[{"code":")" + c.code +
                        R"(","message":"nope"},{"code":"MANIFEST_INVALID","message":"x"}]})"};
    }
    // A new destination starts with an empty digest, so the check at the end of the loop proves
    // that the failed upload set it.
    auto other = Destination(server->host() + "/app:v1");
    // Has no mediaType and no signatures, so the type must be guessed from the schema version, and
    // as the unsigned form.
    const std::string schema1 = R"({"schemaVersion":1,"name":"app"})";
    auto r = other->PutManifest(schema1);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(),
                ::testing::StartsWith("Error uploading manifest to /v2/app/manifests/v1: errors:"));
    EXPECT_EQ(types::AsManifestTypeRejected(r.error()) != nullptr, c.rejected);
    EXPECT_EQ(content_type, manifest::Schema1ManifestType);
    // Kept although the upload failed.
    EXPECT_EQ(other->manifestDigest(), base::digest::FromBytes(schema1));
  }
  // A reply that is no error document is no refusal of the type.
  {
    std::lock_guard lock(mu);
    reply = {500, "oops"};
  }
  auto r = dest->PutManifest(kManifest);
  EXPECT_THAT(r, ErrorMessage("Error uploading manifest to /v2/app/manifests/v1: received "
                              "unexpected HTTP status: 500 Internal Server Error"));
  EXPECT_EQ(types::AsManifestTypeRejected(r.error()), nullptr);
}

TEST(IsManifestInvalidErrorTest, FirstEntryOnly) {
  // Builds the error from a body the way a refused request does, without a server.
  auto err = [](std::string_view body) { return ParseHTTPErrorResponse(400, "400 Bad Request", body); };
  EXPECT_TRUE(isManifestInvalidError(err(R"({"errors":[{"code":"MANIFEST_INVALID"}]})")));
  EXPECT_TRUE(isManifestInvalidError(err(R"({"errors":[{"code":"TAG_INVALID"},{"code":"DENIED"}]})")));
  // The same two codes as in the case above in reverse order, which turns the answer round.
  EXPECT_FALSE(isManifestInvalidError(err(R"({"errors":[{"code":"DENIED"},{"code":"TAG_INVALID"}]})")));
  EXPECT_FALSE(isManifestInvalidError(err("not a document")));
  // A message that merely reads like the code is not enough; the code must come from a registry
  // error document.
  EXPECT_FALSE(isManifestInvalidError(base::Error::New("MANIFEST_INVALID")));
}

TEST_F(DestinationTest, EmptySignaturesSendNothingAndOthersNeedAManifest) {
  auto server = TLSServer([](const HTTPServerRequest& r) {
    return r.path == "/v2/" ? PingReply() : HTTPServerResponse{.status = 404};
  });
  auto dest = Destination(server->host() + "/app:v1");
  EXPECT_THAT(dest->PutSignatures({}), IsOk());
  // Not even a ping was sent.
  EXPECT_EQ(server->Requests().size(), 0u);
  // No manifest has been put either, but the missing storage is reported, because that check comes
  // first.
  EXPECT_THAT(dest->PutSignatures({"sig"}),
              ErrorMessage("X-Registry-Supports-Signatures extension not supported, and "
                           "lookaside is not configured"));

  UseFileLookaside();
  // With storage available the call gets one step further and stops at the missing manifest
  // digest.
  EXPECT_THAT(Destination(server->host() + "/app:v1")->PutSignatures({"sig"}),
              ErrorMessage("Unknown manifest digest, can't add signatures"));
}

TEST_F(DestinationTest, LookasideSignaturesReplaceTheStoredSet) {
  std::string sigstore = UseFileLookaside();
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply(/*signatures=*/true);  // not used: lookaside wins
    // Accepts any other request, so that PutManifest succeeds; the signatures themselves go to
    // files.
    return HTTPServerResponse{.status = 201};
  });
  auto dest = Destination(server->host() + "/ns/app:v1");
  ASSERT_THAT(dest->PutManifest(kManifest), IsOk());
  // The directory is named after the repository path and the digest, with "=" in place of the
  // digest's ":".
  std::string dir = fmt::format("{}/ns/app@sha256={}", sigstore,
                                base::digest::FromBytes(kManifest).Hex());
  // File names count from 1, while the code that writes them counts from 0: index 0 is
  // signature-1.
  auto sig = [&](int n) { return fmt::format("{}/signature-{}", dir, n); };

  ASSERT_THAT(dest->PutSignatures({"a", "b", "c", "d"}), IsOk());
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(std::filesystem::exists(sig(n))) << n;
  // Two replace four: 1 and 2 are overwritten, 3 and 4 deleted, and the missing 5 ends the
  // deletion.
  ASSERT_THAT(dest->PutSignatures({"x", "y"}), IsOk());
  EXPECT_EQ(base::ReadFile(sig(1)).value(), "x");
  EXPECT_EQ(base::ReadFile(sig(2)).value(), "y");
  for (int n = 3; n <= 5; ++n) EXPECT_FALSE(std::filesystem::exists(sig(n))) << n;
  // The registry offers the extension too, so this shows that lookaside storage is used instead of
  // it and not beside it.
  for (const HTTPServerRequest& r : server->Requests()) {
    EXPECT_FALSE(r.path.starts_with("/extensions/")) << r.path;
  }
}

// The registry signature extension, as a stand-in: the list per manifest
// digest in memory, added to by PUT.
struct ExtensionScript {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> stored;  // path → JSON entries
  int put_status = 201;
  // Names of accepted entries in the order they came, for comparing with the random draws.
  std::vector<std::string> put_names;

  HTTPServerResponse operator()(const HTTPServerRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/v2/") return PingReply(/*signatures=*/true);
    // Manifests are accepted but not kept; only their digest matters, and the destination computes
    // that itself.
    if (r.path.starts_with("/v2/") && r.method == "PUT") return HTTPServerResponse{.status = 201};
    if (!r.path.starts_with("/extensions/v2/")) return HTTPServerResponse{.status = 404};
    if (r.method == "GET") {
      std::string body = R"({"signatures":[)";
      // A path not seen before yields an empty list here, so the reply is still a valid document
      // with no signatures.
      const auto& entries = stored[r.path];
      for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
      return HTTPServerResponse{.body = body + "]}"};
    }
    if (r.method == "PUT") {
      // A refused entry is neither stored nor named.
      if (put_status != 201) return HTTPServerResponse{.status = put_status, .body = "no room"};
      stored[r.path].push_back(r.body);
      auto json = base::ParseJson(r.body).value();
      put_names.push_back(json["name"].get<std::string>());
      return HTTPServerResponse{.status = 201};
    }
    return HTTPServerResponse{.status = 405};
  }
};

TEST_F(DestinationTest, ExtensionSignaturesAreAddedOnceUnderFreshRandomNames) {
  ExtensionScript script;
  auto server = TLSServer([&](const HTTPServerRequest& r) { return script(r); });
  auto dest = Destination(server->host() + "/app:v1");
  ASSERT_THAT(dest->PutManifest(kManifest), IsOk());
  std::string digest = base::digest::FromBytes(kManifest).String();
  std::string path = "/extensions/v2/app/signatures/" + digest;
  {
    // Entries of other versions or types, and a name the first draw hits.
    std::lock_guard lock(script.mu);
    // The first entry has the content "one" but version 1, the second the content "two" but
    // another type. Neither counts as present, so both signatures must be uploaded, yet the first
    // entry's name of 32 zeros is taken.
    script.stored[path] = {
        fmt::format(R"({{"schemaVersion":1,"name":"{}@{}","type":"tessal","content":"{}"}})",
                    digest, std::string(32, '0'), base::EncodeBase64("one")),
        fmt::format(R"({{"schemaVersion":2,"name":"n2","type":"other","content":"{}"}})",
                    base::EncodeBase64("two"))};
  }
  const unsigned char draws[] = {0x00, 0x11, 0x22};  // each fills a whole name
  size_t draw = 0;
  dest->SetRandomSourceForTesting([&](std::span<unsigned char> buf) {
    // One byte value fills all 16 bytes, so 0x11 gives a name of 32 ones.
    std::fill(buf.begin(), buf.end(), draws[draw++ % 3]);
    return RandomRead{.n = buf.size()};
  });
  // "one" draws 0x00, finds the name taken and draws 0x11; "two" draws 0x22.
  ASSERT_THAT(dest->PutSignatures({"one", "two"}), IsOk());
  // The first draw (all zeros) names an existing entry and is drawn again.
  EXPECT_THAT(script.put_names, ElementsAre(digest + "@" + std::string(32, '1'),
                                            digest + "@" + std::string(32, '2')));
  // Two names took three draws; without the repeat it would be two.
  EXPECT_EQ(draw, 3u);

  // The same signatures again: both are there as version 2 "tessal"
  // entries now, so nothing is uploaded.
  size_t puts = script.put_names.size();
  ASSERT_THAT(dest->PutSignatures({"one", "two"}), IsOk());
  EXPECT_EQ(script.put_names.size(), puts);

  // Reads the list back through the image source. Four entries are stored now, and just the two
  // uploaded ones come out as signatures.
  auto src = Source(server->host() + "/app@" + digest);
  EXPECT_THAT(src->GetSignatures(base::Context::Background()),
              IsOkAndHolds(ElementsAre("one", "two")));
}

TEST_F(DestinationTest, ExtensionFailures) {
  ExtensionScript script;
  auto server = TLSServer([&](const HTTPServerRequest& r) { return script(r); });
  auto dest = Destination(server->host() + "/app:v1");
  // The extension is available here, so the missing manifest digest is what stops the call.
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage("Unknown manifest digest, can't add signatures"));
  ASSERT_THAT(dest->PutManifest(kManifest), IsOk());
  std::string digest = base::digest::FromBytes(kManifest).String();

  // 16 - 11 = 5 bytes and no error: a source that runs dry is reported as an unexpected end.
  dest->SetRandomSourceForTesting([](std::span<unsigned char> buf) {
    return RandomRead{.n = buf.size() - 11};
  });
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage("Error generating random signature len 5: unexpected EOF"));
  // When the source names a cause, that is reported in place of the unexpected end.
  dest->SetRandomSourceForTesting([](std::span<unsigned char>) {
    return RandomRead{.n = 0, .err = base::Error::New("no entropy")};
  });
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage("Error generating random signature len 0: no entropy"));

  // A source that works again, so the call gets as far as the upload that is to be refused.
  dest->SetRandomSourceForTesting([](std::span<unsigned char> buf) {
    std::fill(buf.begin(), buf.end(), 0xab);
    return RandomRead{.n = buf.size()};
  });
  {
    std::lock_guard lock(script.mu);
    // Set only now, after the manifest was accepted; it applies to signature uploads alone.
    script.put_status = 507;
  }
  // The reply's text "no room" is not part of the error, which gives the path and status only.
  EXPECT_THAT(dest->PutSignatures({"s"}),
              ErrorMessage("Error uploading signature to /extensions/v2/app/signatures/" + digest +
                           ", status 507"));
}

}  // namespace
}  // namespace image::docker
