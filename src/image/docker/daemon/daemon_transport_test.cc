/*
 * Checks the docker-daemon transport without a Docker engine: parsing on its own, loads and saves
 * against a small HTTP server on a unix socket. Ref and StandInEngine::client supply the concrete
 * reference and client that the internal factory functions take, so a test reaches its own server
 * instead of the default host. FakeImage provides an image with matching digests to push through a
 * destination. ReadChunkedBody decodes the upload and tells whether its last chunk came, which
 * separates a finished load from an aborted one. Handlers run beside the test's thread, so results
 * they share with it need a mutex or atomics.
 */
#include "image/docker/daemon/daemon_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "image/docker/daemon/internal/daemon.h"
#include "image/docker/tarfile/dest.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/fake_image_source.h"
#include "testing/http_server.h"
#include "testing/matchers.h"
#include "testing/transfer_image.h"

namespace image::docker::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::HttpConnection;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::IsOk;

TEST(DaemonReferenceTest, Parsing) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    std::string want_within;  // empty when an error is expected
    // Whether DockerReference is non-null, which holds for names and not for image IDs.
    bool named;
    std::string want_error;
  };
  // The less obvious rows: "docker.io/library/busybox:1" comes back in its short form "busybox:1";
  // "sha256:abc" is too short for a digest and so reads as repository "sha256" with tag "abc"; the
  // sha512 text is a valid digest and is refused for its algorithm, not as a name.
  const Case cases[] = {
      {"sha256:" + hex, "sha256:" + hex, false, ""},
      {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(64, 'A'), false, ""},
      {"busybox:latest", "busybox:latest", true, ""},
      {"docker.io/library/busybox:1", "busybox:1", true, ""},
      {"example.com:5000/app@sha256:" + hex, "example.com:5000/app@sha256:" + hex, true, ""},
      {"sha256:abc", "", false,
       "Invalid docker-daemon: reference sha256:abc: The sha256 repository name is reserved for "
       "(non-shortened) digest references"},
      {"sha512:" + std::string(128, 'b'), "", false,
       "Invalid docker-daemon: reference sha512:" + std::string(128, 'b') +
           ": only digest algorithm sha256 accepted"},
      {"busybox", "", false, "docker-daemon: reference busybox has neither a tag nor a digest"},
      {"busybox:1@sha256:" + hex, "", false,
       "docker-daemon: references with both a tag and digest are currently not supported"},
      {"UPPER:1", "", false, "invalid reference format: repository name must be lowercase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Goes through the transport object, so its forwarding to the free function is covered as
    // well.
    auto ref = Transport().ParseReference(c.text);
    if (!c.want_error.empty()) {
      EXPECT_THAT(ref, ErrorMessage(c.want_error));
      continue;
    }
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ((*ref)->StringWithinTransport(), c.want_within);
    EXPECT_EQ((*ref)->DockerReference() != nullptr, c.named);
    // Compares addresses: a reference must hand out the one process-wide transport, not an equal
    // copy.
    EXPECT_EQ(&(*ref)->Transport(), &Transport());
    EXPECT_EQ((*ref)->PolicyConfigurationIdentity(), "");
    EXPECT_THAT((*ref)->PolicyConfigurationNamespaces(), ::testing::IsEmpty());
    EXPECT_EQ((*ref)->Clone()->StringWithinTransport(), c.want_within);
  }
  // Text alone cannot produce an ID together with a name, so this rule is tested on NewReference
  // directly.
  EXPECT_THAT(NewReference("sha256:" + hex, reference::ParseNormalizedNamed("a:b").value()),
              ErrorMessage("docker-daemon: reference must not have an image ID and a reference "
                           "string specified at the same time"));
  EXPECT_EQ(Transport().Name(), "docker-daemon");
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope("x"),
              ErrorMessage("docker-daemon: does not support any scopes except the default \"\" "
                           "one"));
  EXPECT_THAT(ParseReference("a:b").value()->DeleteImage(nullptr),
              ErrorMessage("Deleting images not implemented for docker-daemon: images"));

  // Only a name with a tag can be a destination; this needs no engine.
  for (std::string text : {"sha256:" + hex, "app@sha256:" + hex}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseReference(text).value()->NewImageDestination(nullptr),
                ErrorMessage("Invalid destination docker-daemon:" + text +
                             ": a destination must be a name:tag"));
  }
}

// Builds an uncompressed tar archive with one file. The header carries the size and must come
// before the content, and Close has to finish the archive before its bytes are taken. The checks
// are EXPECTs because gtest's ASSERTs cannot be used in a function that returns a value.
std::string LayerTar(const std::string& name, const std::string& content) {
  base::io::StringWriter out;
  storage::pkg::tar::Writer w(out);
  EXPECT_THAT(w.WriteHeader({.name = name, .size = static_cast<int64_t>(content.size()),
                             .mode = 0644}),
              IsOk());
  EXPECT_THAT(w.Write(content), IsOk());
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

// Builds the image from the inside out, since each part names the digest of the one before: the
// layer's digest goes into the config, and the config's digest into the manifest. The layer is not
// compressed, so its digest is also its diff ID.
std::unique_ptr<testing_support::FakeImageSource> FakeImage(size_t layer_size = 10) {
  auto src = std::make_unique<testing_support::FakeImageSource>();
  std::string l = LayerTar("f", std::string(layer_size, 'x'));
  std::string dl = src->AddBlob(l).String();
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[")" + dl +
      "\"]}}";
  std::string dc = src->AddBlob(config).String();
  src->SetManifest("{\"schemaVersion\":2,\"mediaType\":\"" +
                       std::string(manifest::Schema2ManifestType) +
                       "\",\"config\":{\"mediaType\":\"" +
                       std::string(manifest::Schema2ConfigType) +
                       "\",\"size\":" + std::to_string(config.size()) + ",\"digest\":\"" + dc +
                       "\"},\"layers\":[{\"mediaType\":\"" +
                       std::string(manifest::Schema2LayerType) +
                       "\",\"size\":" + std::to_string(l.size()) + ",\"digest\":\"" + dl + "\"}]}",
                   manifest::Schema2ManifestType);
  return src;
}

// Reads a chunked request body from the connection; `limit` stops early
// (and returns what came). Sets *complete when the last chunk arrived.
std::string ReadChunkedBody(HttpConnection& c, size_t limit, bool* complete) {
  // Body bytes that were read along with the request's head are waiting here and come before
  // anything still in the socket.
  std::string in = std::move(c.leftover);
  size_t pos = 0;
  // Makes sure that n unread bytes follow pos, reading more as required. False means that the peer
  // closed the connection or the read failed first.
  auto need = [&](size_t n) {
    while (in.size() - pos < n) {
      char buf[65536];
      ssize_t got = ::read(c.fd.get(), buf, sizeof buf);
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  std::string body;
  *complete = false;
  // The limit is looked at between chunks, so the result can be longer than limit by part of a
  // chunk. With SIZE_MAX the loop runs until the last chunk or the end of the connection.
  while (body.size() < limit) {
    size_t eol;
    while ((eol = in.find("\r\n", pos)) == std::string::npos) {
      // Asking for one byte more than is buffered forces at least one read before the line end is
      // searched for again.
      if (!need(in.size() - pos + 1)) return body;
    }
    // Chunk sizes are hexadecimal. For "1a\r\n" the size is 26; pos then moves past the line end,
    // and 28 bytes are needed: the data and its closing "\r\n".
    size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    // A chunk cut off in the middle is dropped whole; what came before it is returned, and
    // *complete stays false.
    if (!need(size + 2)) return body;
    // A chunk of size zero ends the body. Nothing else sets *complete, so a connection that merely
    // closes is not taken for a finished upload.
    if (size == 0) {
      *complete = true;
      return body;
    }
    body.append(in, pos, size);
    pos += size + 2;
  }
  return body;
}

// A stand-in engine on a unix socket whose load handler is the test's.
class StandInEngine {
 public:
  using LoadHandler = std::function<void(HttpConnection&)>;
  explicit StandInEngine(LoadHandler load) {
    dir_ = base::TempDir::Make().value();
    server_ = HttpServer::ListenUnix(dir_.Join("engine.sock"), std::move(load)).value();
  }
  Client client() const { return Client::New("unix://" + dir_.Join("engine.sock")).value(); }
  HttpServer& server() { return *server_; }

 private:
  // Declared before the server so that it is destroyed after it: the directory holding the socket
  // outlives the server listening there.
  base::TempDir dir_;
  std::unique_ptr<HttpServer> server_;
};

// Gives the concrete type by value, which the internal factory functions need and the public
// parser hides behind the interface.
internal::daemonReference Ref(const std::string& text) {
  auto ref = ParseReference(text).value();
  // A cast to a reference type throws std::bad_cast on a mismatch, so a wrong type cannot go
  // unnoticed.
  const auto& r = dynamic_cast<const internal::daemonReference&>(*ref);
  // The prefix is enough to tell an ID from a name, because the parser reserves the repository
  // name "sha256".
  return internal::daemonReference(r.StringWithinTransport().starts_with("sha256:")
                                       ? r.StringWithinTransport()
                                       : "",
                                   r.DockerReference());
}

TEST(DaemonDestinationTest, StreamsTheTarballIntoTheLoad) {
  // These are declared before the engine because its handler refers to them; they are destroyed
  // after it.
  std::mutex mu;
  std::string received;
  bool complete = false;
  StandInEngine engine([&](HttpConnection& c) {
    bool done;
    std::string body = ReadChunkedBody(c, SIZE_MAX, &done);
    {
      // The results are stored before the answer is sent. Commit waits for that answer, so they
      // are in place once the transfer has returned.
      std::lock_guard l(mu);
      received = body;
      complete = done;
    }
    (void)testing_support::Respond(
        c.fd.get(), {.status = 200,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = "{\"stream\":\"Loaded image: example.com/app:v1\\n\"}\r\n"});
  });
  auto dest = internal::newImageDestination(Ref("example.com/app:v1"), engine.client());
  ASSERT_THAT(dest, IsOk());
  EXPECT_TRUE((*dest)->MustMatchRuntimeOS());
  EXPECT_EQ((*dest)->Reference().StringWithinTransport(), "example.com/app:v1");
  auto fake = FakeImage();
  ASSERT_THAT(testing_support::TransferImage(*fake, **dest), IsOk());  // Commit included
  ASSERT_THAT((*dest)->Close(), IsOk());

  auto requests = engine.server().Requests();
  // The layer, config and manifest must all travel in one load request, not one request per blob.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1.22/images/load?quiet=1");
  EXPECT_EQ(requests[0].Value("Content-Type"), "application/x-tar");
  EXPECT_EQ(requests[0].Value("Transfer-Encoding"), "chunked");
  std::lock_guard l(mu);
  EXPECT_TRUE(complete);
  auto dir = base::TempDir::Make().value();
  // The tarball reader opens a path, so the received bytes go to a file first. Reading them back
  // shows that the upload was a usable Docker tarball and not just a complete stream.
  ASSERT_THAT(base::WriteFile(dir.Join("t.tar"), received), IsOk());
  tarfile::Source src(dir.Join("t.tar"));
  auto items = src.LoadTarManifest();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT((*items)[0].RepoTags, ElementsAre("example.com/app:v1"));
  EXPECT_THAT(src.GetManifest(), IsOk());
}

// Runs the same transfer against three answers. An error status and an error inside a 200 answer
// must both fail, with the same prefix, and only the plain answer may succeed.
TEST(DaemonDestinationTest, TheLoadsOutcome) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // Commit's error; empty for success
  };
  const Case cases[] = {
      {"an error in the body of a success", 200,
       "{\"errorDetail\":{\"message\":\"Error processing tar file(exit status 1): unexpected "
       "EOF\"},\"error\":\"x\"}\r\n",
       "Error saving image to docker engine: Error processing tar file(exit status 1): "
       "unexpected EOF"},
      {"an error status", 500, "{\"message\":\"no space left on device\"}",
       "Error saving image to docker engine: Error response from daemon: no space left on "
       "device"},
      {"plain success", 200, "{\"stream\":\"Loaded image: a:b\\n\"}\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInEngine engine([&](HttpConnection& conn) {
      bool done;
      // The whole upload is read before answering, so the outcome belongs to the finished load and
      // does not interrupt a write.
      ReadChunkedBody(conn, SIZE_MAX, &done);
      (void)testing_support::Respond(
          conn.fd.get(),
          {.status = c.status, .headers = {{"Content-Type", "application/json"}}, .body = c.body});
    });
    auto dest = internal::newImageDestination(Ref("a:b"), engine.client()).value();
    auto fake = FakeImage();
    auto r = testing_support::TransferImage(*fake, *dest);
    if (c.want.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorMessage(c.want));
    }
    EXPECT_THAT(dest->Close(), IsOk());
  }
}

TEST(DaemonDestinationTest, ARefusalWhileWritingFailsTheNextWrite) {
  // The engine reads a little, refuses and hangs up, as it does when the
  // stream is broken early.
  StandInEngine engine([](HttpConnection& c) {
    bool done;
    ReadChunkedBody(c, 64 * 1024, &done);
    (void)testing_support::Respond(
        c.fd.get(), {.status = 200,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = "{\"errorDetail\":{\"message\":\"refused\"},\"error\":\"refused\"}"});
    ::shutdown(c.fd.get(), SHUT_RDWR);
  });
  auto dest = internal::newImageDestination(Ref("a:b"), engine.client()).value();
  std::optional<base::Error> failure;
  // Writes may still succeed for a while after the refusal, as data can sit in buffers on the way.
  // The loop therefore offers up to 200 blobs of about 1 MiB each and stops at the first failure,
  // rather than expecting it at a fixed blob.
  for (int i = 0; i < 200 && !failure; ++i) {
    std::string blob(1 << 20, static_cast<char>('a' + i % 26));
    // Letters repeat after 26 rounds, so the number keeps the digests distinct: blobs 0 and 26 are
    // both made of "a" but end in "0" and "26".
    blob += std::to_string(i);
    base::io::StringReader r(blob);
    auto put = dest->PutBlob(r, {.Digest = base::digest::FromBytes(blob),
                                 .Size = static_cast<int64_t>(blob.size())});
    if (!put.ok()) failure = put.error();
  }
  ASSERT_TRUE(failure.has_value());
  // Just the prefix is checked, since what follows may depend on how far the write got when the
  // connection broke.
  EXPECT_THAT(failure->Message(), StartsWith("Error saving image to docker engine: "));
  // The failure has to stick: a Commit after a failed write must not report success.
  EXPECT_THAT(dest->Commit(), ErrorMessage(StartsWith("Error saving image to docker engine: ")));
  EXPECT_THAT(dest->Close(), IsOk());
}

TEST(DaemonDestinationTest, CloseWithoutCommitAbortsTheLoad) {
  // Set on the server's side and read by the test, hence atomic. They also have to outlive the
  // engine, whose handler refers to them.
  std::atomic<bool> handled{false}, complete{false};
  StandInEngine engine([&](HttpConnection& c) {
    bool done;
    ReadChunkedBody(c, SIZE_MAX, &done);
    // Stored before handled, so once the test sees handled as true, complete already has its final
    // value.
    complete = done;
    handled = true;
  });
  {
    auto dest = internal::newImageDestination(Ref("a:b"), engine.client()).value();
    std::string blob = "some layer";
    base::io::StringReader r(blob);
    // The size is the length of "some layer", 10 bytes. The blob is accepted in full, so the
    // missing last chunk comes from Close and not from a failed write.
    ASSERT_THAT(dest->PutBlob(r, {.Digest = base::digest::FromBytes(blob), .Size = 10}), IsOk());
    EXPECT_THAT(dest->Close(), IsOk());
  }  // the load task is joined here
  while (!handled) ::usleep(1000);
  // Had the last chunk been sent, the engine would have taken the partial tarball for a whole one.
  EXPECT_FALSE(complete);  // the body ended without its last chunk
}

TEST(DaemonDestinationTest, AnEngineThatIsNotThere) {
  auto dir = base::TempDir::Make().value();
  // Making a client does not connect, so this succeeds although nothing listens on the socket.
  Client client = Client::New("unix://" + dir.Join("nobody.sock")).value();
  auto dest = internal::newImageDestination(Ref("a:b"), client);
  ASSERT_THAT(dest, IsOk());  // the failure shows in the writes
  std::string blob = "layer";
  base::io::StringReader r(blob);
  EXPECT_THAT((*dest)->PutBlob(r, {.Digest = base::digest::FromBytes(blob), .Size = 5}),
              ErrorMessage(StartsWith("Error saving image to docker engine: Post "
                                      "\"http://docker/v1.22/images/load?quiet=1\": ")));
  EXPECT_THAT((*dest)->Close(), IsOk());

  // A source, unlike a destination, needs the engine's answer while it is being made, so here the
  // factory function itself fails.
  EXPECT_THAT(internal::newImageSource(Ref("a:b"), client),
              ErrorMessage(StartsWith("Error loading image from docker engine: Get ")));
}

TEST(DaemonSourceTest, KeepsTheSavedTarballUntilClosed) {
  // What the stand-in saves: the fake image in a tarball of our own writer.
  base::io::StringWriter tarball;
  auto fake = FakeImage(3000);
  tarfile::Destination d(
      tarball, *reference::AsNamedTagged(reference::ParseNormalizedNamed("busybox:latest").value()));
  std::string manifest_bytes = fake->GetManifest().value().bytes;
  base::Json parsed = base::ParseJson(manifest_bytes).value();
  // Layer and config go in before the manifest that names them. The size is filled in from the
  // opened blob, as the manifest lookup yields just the digest.
  for (const base::Json* desc : {&parsed["layers"][0], &parsed["config"]}) {
    types::BlobInfo info{.Digest = base::digest::Digest((*desc)["digest"].get<std::string>())};
    auto blob = fake->GetBlob(info).value();
    info.Size = blob.size;
    ASSERT_THAT(d.PutBlob(*blob.stream, info), IsOk());
  }
  ASSERT_THAT(d.PutManifest(manifest_bytes), IsOk());
  ASSERT_THAT(d.Commit(), IsOk());
  std::string saved = tarball.Take();
  // Answers one exact target and gives 404 to everything else. The colon of "busybox:latest" must
  // arrive as "%3A", so the query's escaping is checked too.
  StandInEngine engine(HttpServer::Answer([&](const testing_support::HttpRequest& r) {
    if (r.target == "/v1.22/images/get?names=busybox%3Alatest") {
      return HttpResponse{.status = 200, .body = saved};
    }
    return HttpResponse{.status = 404, .body = "{\"message\":\"reference does not exist\"}"};
  }));
  auto src = internal::newImageSource(Ref("busybox:latest"), engine.client());
  ASSERT_THAT(src, IsOk());
  EXPECT_EQ((*src)->Reference().StringWithinTransport(), "busybox:latest");
  // Answered from the copy on disk; the engine's stream was read to its end and closed when the
  // source was made.
  auto m = (*src)->GetManifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
  EXPECT_THAT((*src)->GetTargetManifest(base::digest::FromBytes("x")),
              ErrorMessage("Manifest lists are not supported by \"docker-daemon:\""));
  ASSERT_THAT((*src)->Close(), IsOk());
  // The copy is gone, so a second Close reports its removal failing.
  EXPECT_THAT((*src)->Close(), ErrnoIs(ENOENT));

  // The server knows no such name. The message from its JSON body must come through word for word
  // behind both prefixes.
  EXPECT_THAT(internal::newImageSource(Ref("other:tag"), engine.client()),
              ErrorMessage("Error loading image from docker engine: Error response from daemon: "
                           "reference does not exist"));
}

}  // namespace
}  // namespace image::docker::daemon
