/*
 * Checks the header and tag-list parsers by direct calls, then runs the image source against TLS
 * test servers. Each server picks its reply by request path, with /v2/ answering the client's
 * first probe, and records the requests it receives. Many checks rest on those records, because
 * caching, skipped fetches and withheld credentials cannot be seen from the returned values alone.
 * The lookaside test also writes signature files to disk for the source to find.
 */
#include "image/docker/docker_image_src.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/digest.h"
#include "base/fd.h"
#include "image/docker/transport_test_fixture.h"
#include "image/manifest/manifest.h"
#include "testing/loopback_listener.h"
#include "testing/matchers.h"

namespace image::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Served as the manifest body and also hashed to name the lookaside directories, so both uses must
// keep the same bytes.
constexpr char kManifest[] = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})";

// The digest without its algorithm prefix, since lookaside directories are named with "sha256="
// where the digest's text has "sha256:".
std::string Hex(const base::digest::Digest& d) { return std::string(d.Hex()); }

TEST(SimplifyContentTypeTest, Table) {
  struct Case {
    std::string in, out;
  };
  // The value "x;y" checks that a semicolon inside quotes does not start a new parameter. The rows
  // with empty results fail in different places: the subtype, the type, text after the subtype, a
  // missing "=", a repeated name and an open quote.
  const Case cases[] = {
      {"", ""},
      {"application/vnd.docker.distribution.manifest.v2+json",
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {"  text/plain  ;  a=1 ; b=\"x;y\"", "text/plain"},
      {"text/plain;", "text/plain"},
      {"text", "text"},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain extra", ""},
      {"text/plain; a", ""},
      {"text/plain; a=1; a=2", ""},
      {"text/plain; a=\"unterminated", ""},
      {"text/plain; a=\"esc\\\"aped\"", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(simplifyContentType(c.in), c.out);
  }
}

TEST(GetBlobSizeTest, Table) {
  struct Case {
    std::optional<std::string> header;
    int64_t size;
  };
  // nullopt leaves the header out, while "" sends it empty; both must give -1. The last row has
  // twenty digits, more than the nineteen of the largest int64_t, so it overflows.
  const Case cases[] = {{std::nullopt, -1}, {"0", 0},     {"12345", 12345}, {"+7", 7},
                        {"-5", -1},         {"12a", -1},  {"", -1},         {" 1", -1},
                        {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    HTTPResponse r;
    if (c.header) r.header.Add("Content-Length", *c.header);
    EXPECT_EQ(getBlobSize(r), c.size);
  }
}

TEST(DecodeTagListTest, KeysMatchWithoutCaseAndOthersAreIgnored) {
  EXPECT_THAT(decodeTagList(R"({"name":"a/b","TAGS":["v1","latest"]})"),
              testing_support::IsOkAndHolds(ElementsAre("v1", "latest")));
  // A null list counts as empty, but a bare string in its place, as in the next check, is an
  // error.
  EXPECT_THAT(decodeTagList(R"({"tags":null})"), testing_support::IsOkAndHolds(IsEmpty()));
  EXPECT_FALSE(decodeTagList(R"({"tags":"v1"})").ok());
  EXPECT_FALSE(decodeTagList("not json").ok());
}

class SourceTest : public TransportTest {};

TEST_F(SourceTest, ManifestIsFetchedOnceWithTheFourTypesAndItsBareMediaType) {
  // The reply's media type has mixed case and a charset, so it equals the expected constant only
  // after simplifyContentType has lowered and cut it.
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply();
    if (r.path == "/v2/ns/app/manifests/v1") {
      return HTTPServerResponse{
          .headers = {{"Content-Type",
                       "Application/Vnd.Docker.Distribution.Manifest.V2+JSON; charset=utf-8"}},
          .body = kManifest};
    }
    return HTTPServerResponse{.status = 404};
  });
  auto src = Source(server->host() + "/ns/app:v1");
  EXPECT_EQ(src->Reference().StringWithinTransport(), "//" + server->host() + "/ns/app:v1");
  // The second pass must be answered from the cache, which the request count after the loop
  // confirms.
  for (int i = 0; i < 2; ++i) {
    auto m = src->GetManifest();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->bytes, kManifest);
    EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
  }
  EXPECT_EQ(server->CountRequests("/v2/ns/app/manifests/v1"), 1u);
  for (const HTTPServerRequest& r : server->Requests()) {
    // The record also holds the /v2/ probe, which is not a manifest request and is left out of the
    // Accept check.
    if (r.path != "/v2/ns/app/manifests/v1") continue;
    EXPECT_THAT(r.HeaderValues("Accept"),
                ElementsAre(manifest::OCIManifestType, manifest::Schema2ManifestType,
                            manifest::Schema1SignedManifestType, manifest::Schema1ManifestType));
  }
  EXPECT_THAT(src->Close(), IsOk());
}

TEST_F(SourceTest, FailedManifestFetchIsNotCachedAndTargetManifestsAreNot) {
  // Atomic so that the count stays right if the handler runs on another thread than the test.
  std::atomic<int> calls{0};
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply();
    if (r.path == "/v2/app/manifests/latest") {
      // Only the first request fails, so the second GetManifest can succeed only by asking again.
      if (calls++ == 0) {
        return HTTPServerResponse{
            .status = 404,
            .body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})"};
      }
      return HTTPServerResponse{.body = kManifest};  // no Content-Type
    }
    // Accepts any sha256 digest; the test asks for the digest of these same two bytes.
    if (r.path.starts_with("/v2/app/manifests/sha256:")) return HTTPServerResponse{.body = "{}"};
    return HTTPServerResponse{.status = 404};
  });
  // The name has no tag, and the request goes to "latest".
  auto src = Source(server->host() + "/app");
  // The text comes from the JSON error in the 404 body, so this also shows that
  // HandleErrorResponse reads it.
  EXPECT_THAT(src->GetManifest(), ErrorMessage("manifest unknown"));
  auto m = src->GetManifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->mime_type, "");
  // One failed request and one good one; a remembered failure would have left the count at 1.
  EXPECT_EQ(server->CountRequests("/v2/app/manifests/latest"), 2u);

  base::digest::Digest d = base::digest::FromBytes("{}");
  // Both calls must reach the server, because GetTargetManifest bypasses the cache that
  // GetManifest uses.
  for (int i = 0; i < 2; ++i) ASSERT_THAT(src->GetTargetManifest(d), IsOk());
  EXPECT_EQ(server->CountRequests("/v2/app/manifests/" + d.String()), 2u);
}

TEST_F(SourceTest, BlobsStreamWithTheirSizeAndLengthMismatchesFail) {
  const std::string blob(300000, 'b');
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply();
    // The digests in this test are just labels for the path. GetBlob does not compare content with
    // them, so they need not be real hashes.
    if (r.path == "/v2/app/blobs/sha256:sized") return HTTPServerResponse{.body = blob};
    if (r.path == "/v2/app/blobs/sha256:unsized") {
      return HTTPServerResponse{.body = blob, .omit_content_length = true};
    }
    if (r.path == "/v2/app/blobs/sha256:short") {
      // Promises 300010 bytes and sends 300000, so the body ends ten bytes early; the "long" case
      // below promises 299990 and runs ten bytes over.
      return HTTPServerResponse{.body = blob, .content_length = int64_t(blob.size() + 10)};
    }
    if (r.path == "/v2/app/blobs/sha256:long") {
      return HTTPServerResponse{.body = blob, .content_length = int64_t(blob.size() - 10)};
    }
    if (r.path == "/v2/app/blobs/sha256:chunkedlong") {
      // Chunked framing wins over the length the header claims.
      return HTTPServerResponse{
          .headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
          .body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", blob.size(), blob),
          .omit_content_length = true};
    }
    return HTTPServerResponse{.status = 404};
  });
  auto src = Source(server->host() + "/app:1");
  auto get = [&](const std::string& digest) {
    return src->GetBlob(types::BlobInfo{.Digest = base::digest::Digest(digest)});
  };

  auto sized = get("sha256:sized");
  ASSERT_THAT(sized, IsOk());
  EXPECT_EQ(sized->size, int64_t(blob.size()));
  EXPECT_EQ(base::io::ReadAll(*sized->stream).value(), blob);
  EXPECT_THAT(sized->stream->Close(), IsOk());

  auto unsized = get("sha256:unsized");
  ASSERT_THAT(unsized, IsOk());
  // With no length to report, the size is -1 and the body is still readable to its end.
  EXPECT_EQ(unsized->size, -1);
  EXPECT_EQ(base::io::ReadAll(*unsized->stream).value(), blob);

  auto short_body = get("sha256:short");
  // GetBlob succeeds although the body is short, because the mismatch shows only once the stream
  // is read to its end.
  ASSERT_THAT(short_body, IsOk());
  EXPECT_EQ(short_body->size, int64_t(blob.size() + 10));
  EXPECT_THAT(base::io::ReadAll(*short_body->stream), ErrorIs(base::io::ErrUnexpectedEOF));

  for (const char* d : {"sha256:long", "sha256:chunkedlong"}) {
    SCOPED_TRACE(d);
    auto long_body = get(d);
    ASSERT_THAT(long_body, IsOk());
    // Running past the promised length has an error of its own, distinct from the one for a body
    // that stops early.
    EXPECT_THAT(base::io::ReadAll(*long_body->stream), ErrorIs(ErrBodyLongerThanContentLength));
  }

  EXPECT_THAT(get("sha256:missing"),
              ErrorMessage("Invalid status code returned when fetching blob 404"));
}

TEST_F(SourceTest, ForeignLayersTryEachURLWithoutTheRegistrysCredentials) {
  auto issuer = testing_support::TokenIssuer::Start(
                    env_->Join("issuer"), env_->ca(),
                    {.username = "u", .password = "p", .grants = {{"app", {"pull"}}}})
                    .value();
  // A registry that wants bearer tokens; the foreign server must never see
  // one, nor anything else of the registry's authentication.
  auto registry = TLSServer([&](const HTTPServerRequest& r) {
    // The 401 challenge sends the client to the issuer for a token before it makes its real
    // request.
    if (r.path == "/v2/") {
      return HTTPServerResponse{
          .status = 401,
          .headers = {{"WWW-Authenticate",
                       fmt::format("Bearer realm=\"{}\",service=\"{}\"", issuer->realm(),
                                   issuer->service())}}};
    }
    return HTTPServerResponse{.status = 404};
  });
  // Stores a login for the registry, so the client does have credentials to leak. Without it,
  // finding no Authorization header on the foreign server would prove little.
  ASSERT_THAT(env_->home().WriteConfigJSON(
                  R"({"auths":{")" + registry->host() + R"(":{"auth":")" +
                  testing_support::FakeHome::AuthValue("u", "p") + R"("}}})"),
              IsOk());
  auto foreign = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/gone") return HTTPServerResponse{.status = 404};
    if (r.path == "/layer") return HTTPServerResponse{.body = "foreign bytes"};
    return HTTPServerResponse{.status = 500};
  });
  // A port nothing listens on.
  auto closed = testing_support::FreeLoopbackPort().value();

  auto src = Source(registry->host() + "/app:1");
  // The registry's own requests carry the token.
  ASSERT_THAT(src->GetManifest(), ErrorMessage(HasSubstr("404")));
  // Shows that a token was really obtained before the foreign download starts, even though the
  // manifest request itself ended in 404.
  ASSERT_EQ(issuer->TokenRequests(), 1u);

  // The order matters: /gone fails and is passed over, /layer answers 200 and ends the search, and
  // /never must stay untouched.
  auto blob = src->GetBlob(types::BlobInfo{
      .Digest = base::digest::FromBytes("foreign bytes"),
      .URLs = {foreign->URL("/gone"), foreign->URL("/layer"), foreign->URL("/never")}});
  ASSERT_THAT(blob, IsOk());
  // "foreign bytes" is 13 characters long, and the size comes from the foreign server's reply.
  EXPECT_EQ(blob->size, 13);
  EXPECT_EQ(base::io::ReadAll(*blob->stream).value(), "foreign bytes");
  EXPECT_EQ(foreign->CountRequests("/never"), 0u);
  // A blob with URLs must not be requested from the registry at all.
  EXPECT_EQ(registry->CountRequests("/v2/app/blobs/" + base::digest::FromBytes("foreign bytes").String()), 0u);

  // Every URL failing: the last attempt's error, a status or a transport
  // failure.
  EXPECT_THAT(src->GetBlob(types::BlobInfo{.URLs = {foreign->URL("/other"), foreign->URL("/gone")}}),
              ErrorMessage("error fetching external blob from \"" + foreign->URL("/gone") +
                           "\": 404"));
  std::string unreachable = fmt::format("https://127.0.0.1:{}/layer", closed);
  // The unreachable address comes last, so its transport error has to replace the 404 that /gone
  // left behind.
  auto failed = src->GetBlob(types::BlobInfo{.URLs = {foreign->URL("/gone"), unreachable}});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("Get \"" + unreachable + "\""));

  // Covers every request the foreign server saw, the failed ones included. The API version header
  // is still sent; only the authentication is held back.
  for (const HTTPServerRequest& r : foreign->Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("Docker-Distribution-API-Version"), "registry/2.0");
  }
  // Still the single token from the manifest request, so the foreign downloads did not ask for
  // another.
  EXPECT_EQ(issuer->TokenRequests(), 1u);
}

TEST_F(SourceTest, LookasideSignaturesAreReadUpToTheFirstGap) {
  std::string sigstore = UseFileLookaside();
  base::digest::Digest manifest_digest = base::digest::FromBytes(kManifest);
  // The extension is offered too, but lookaside storage is configured.
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply(/*signatures=*/true);
    // Every repository serves the same manifest, so one digest names the signature directories of
    // all of them.
    if (r.path.starts_with("/v2/") && r.path.find("/manifests/") != std::string::npos) {
      return HTTPServerResponse{.body = kManifest};
    }
    // Any other path gets a 500, so a wrong turn to the extension would show up as an error.
    return HTTPServerResponse{.status = 500};
  });
  // Writes signature number n, counted from 1 as in the file names, into the directory for this
  // repository and manifest digest.
  auto write_sig = [&](const std::string& repo, int n, const std::string& data) {
    std::string dir = fmt::format("{}/{}@sha256={}", sigstore, repo, Hex(manifest_digest));
    std::filesystem::create_directories(dir);
    ASSERT_THAT(base::WriteFile(fmt::format("{}/signature-{}", dir, n), data), IsOk());
  };
  write_sig("two", 1, "first");
  write_sig("two", 2, "second");
  // With signature-1 absent, reading stops at once and this second file must never be found.
  write_sig("gap", 2, "orphan");

  auto two = Source(server->host() + "/two:v1");
  // The reference has only a tag, so the manifest is fetched and hashed before the signature files
  // can be located.
  EXPECT_THAT(two->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(ElementsAre("first", "second")));
  auto gap = Source(server->host() + "/gap:v1");
  EXPECT_THAT(gap->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(IsEmpty()));
  // By digest: no manifest request at all.
  write_sig("bydigest", 1, "d1");
  // A sha256 reference already carries the digest, so the signatures are found without the
  // manifest request counted below.
  auto by_digest = Source(server->host() + "/bydigest@" + manifest_digest.String());
  EXPECT_THAT(by_digest->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(ElementsAre("d1")));
  EXPECT_EQ(server->CountRequests("/v2/bydigest/manifests/" + manifest_digest.String()), 0u);
  for (const HTTPServerRequest& r : server->Requests()) {
    EXPECT_FALSE(r.path.starts_with("/extensions/")) << r.path;
  }
}

TEST_F(SourceTest, ExtensionSignaturesOfTheRightVersionAndType) {
  const std::string other_manifest = R"({"schemaVersion":2})";
  // Two digests of the same bytes: the sha512 one goes into the reference, and the sha256 one is
  // what the signatures are filed under.
  base::digest::Digest sha512_digest =
      base::digest::FromBytes(other_manifest, base::digest::Algorithm::kSHA512);
  base::digest::Digest own_digest = base::digest::FromBytes(other_manifest);
  auto server = TLSServer([&](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply(/*signatures=*/true);
    if (r.path == "/v2/app/manifests/" + sha512_digest.String()) {
      return HTTPServerResponse{.body = other_manifest};
    }
    // Answers only for the sha256 digest; a lookup under the reference's sha512 digest would get
    // the 404 below.
    if (r.path == "/extensions/v2/app/signatures/" + own_digest.String()) {
      // Entries a and d have version 2 and type "tessal". Entry b fails on its version and c on
      // its type, so two signatures remain, in the order listed.
      return HTTPServerResponse{
          .body = R"({"signatures":[)"
                  R"({"schemaVersion":2,"name":"a","type":"tessal","content":"b25l"},)"
                  R"({"schemaVersion":1,"name":"b","type":"tessal","content":"dHdv"},)"
                  R"({"schemaVersion":2,"name":"c","type":"other","content":"dGhyZWU="},)"
                  R"({"schemaVersion":2,"name":"d","type":"tessal","content":"Zm91cg=="}]})"};
    }
    return HTTPServerResponse{.status = 404};
  });
  // A digest of another algorithm than sha256: the manifest's own digest
  // keys the signatures.
  auto src = Source(server->host() + "/app@" + sha512_digest.String());
  EXPECT_THAT(src->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(ElementsAre("one", "four")));
  // The manifest has to be fetched here, once, because its sha256 digest cannot be derived from
  // the sha512 one.
  EXPECT_EQ(server->CountRequests("/v2/app/manifests/" + sha512_digest.String()), 1u);

  // Neither lookaside nor extension: no signatures, no error.
  auto plain = TLSServer([](const HTTPServerRequest& r) {
    // The probe offers no signatures, and any further request would get a 500, so the empty
    // success means nothing more was needed.
    return r.path == "/v2/" ? PingReply() : HTTPServerResponse{.status = 500};
  });
  EXPECT_THAT(Source(plain->host() + "/app:1")->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(IsEmpty()));
}

TEST_F(SourceTest, TagsListReadsTheFirstPage) {
  auto server = TLSServer([](const HTTPServerRequest& r) {
    if (r.path == "/v2/") return PingReply();
    if (r.path == "/v2/ns/app/tags/list") {
      // The Link header announces another page, which the source is expected to leave unread.
      return HTTPServerResponse{
          .headers = {{"Link", "</v2/ns/app/tags/list?last=b&n=2>; rel=\"next\""}},
          .body = R"({"name":"ns/app","tags":["a","b"]})"};
    }
    return HTTPServerResponse{.status = 403};
  });
  EXPECT_THAT(Source(server->host() + "/ns/app:a")->GetRepositoryTags(),
              testing_support::IsOkAndHolds(ElementsAre("a", "b")));
  // One request shows that the next link was not followed.
  EXPECT_EQ(server->CountRequests("/v2/ns/app/tags/list"), 1u);
  // Another repository falls through to the handler's 403, and the message carries that status.
  EXPECT_THAT(Source(server->host() + "/other:a")->GetRepositoryTags(),
              ErrorMessage("Invalid status code returned when fetching tags list 403"));
}

}  // namespace
}  // namespace image::docker
