#pragma once

// A stand-in for a cluster platform's image API, for tests of the
// cluster-registry transport: a scripted HTTP(S) server that answers the
// image-stream, image-stream-image and image-signature resources from
// tables the test fills, checks a bearer token (or Basic credentials) on
// every request, and records what it receives.
//
//   auto api = ASSERT_OK_AND_GET(ClusterImageAPI::Start({.ca = &ca, .token = "t0k"}));
//   api->SetStream("ns", "app", {{"prod", {{"127.0.0.1:5000/ns/app@sha256:...", "sha256:..."}}}});
//   ... KUBECONFIG naming api->URL() ...
//   EXPECT_EQ(api->Signatures("sha256:...").size(), 1u);
//
// Unknown resources and failed checks answer with status objects
// ({"kind":"Status","status":"Failure","message":...,"code":...}).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace testing_support {

struct ClusterImageAPIOptions {
  // Serves HTTPS with a certificate of this CA; plain HTTP without.
  const TestCA* ca = nullptr;
  // Required as "Authorization: Bearer TOKEN" when not empty.
  std::string token;
  // Accepted as Basic credentials when `username` is not empty.
  std::string username;
  std::string password;
};

class ClusterImageAPI {
 public:
  struct TagEvent {
    std::string docker_image_reference;
    std::string image;
  };
  struct Tag {
    std::string tag;
    std::vector<TagEvent> items;
  };
  struct Signature {
    std::string name;
    std::string type;
    std::string content;  // raw bytes
  };

  static base::Result<std::unique_ptr<ClusterImageAPI>> Start(ClusterImageAPIOptions options);

  // "https://127.0.0.1:PORT" or "http://...".
  std::string URL() const { return server_->URL(); }
  std::string host() const { return server_->host(); }

  // The tags of the stream NS/STREAM, in the order the API lists them.
  void SetStream(const std::string& ns, const std::string& stream, std::vector<Tag> tags);
  // An image (by its API name, the manifest digest) with signatures.
  void SetImage(const std::string& image, std::vector<Signature> signatures);
  // Whether images never set are found anyway, without signatures, as on a
  // cluster whose registry reports every pushed manifest. Off by default.
  void SetImplicitImages(bool on);
  // Answers every request with `handler` instead (the request is still
  // recorded and authenticated first unless `skip_auth`).
  void SetOverride(HTTPHandler handler, bool skip_auth = false);

  // The signatures of an image, in the order added.
  std::vector<Signature> Signatures(const std::string& image) const;
  // Every request so far, and the bodies of signature posts.
  std::vector<HTTPServerRequest> Requests() const { return server_->Requests(); }
  std::vector<std::string> PostedSignatureBodies() const;

 private:
  ClusterImageAPI() = default;
  HTTPServerResponse Handle(const HTTPServerRequest& req);
  HTTPServerResponse Route(const HTTPServerRequest& req);

  ClusterImageAPIOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Tag>> streams_;  // "ns/stream"
  std::map<std::string, std::vector<Signature>> images_;
  bool implicit_images_ = false;
  HTTPHandler override_;
  bool override_skips_auth_ = false;
  std::vector<std::string> posted_;
  std::unique_ptr<ScriptedHTTPServer> server_;  // stopped first
};

// A status object of the image API.
std::string StatusJSON(std::string_view status, std::string_view message, int code);

}  // namespace testing_support
