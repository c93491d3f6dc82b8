#pragma once

// The client of the cluster's image API, and the records it reads and
// writes. One client is made per opened image source or destination, from
// the client configuration files (client_config.h) read afresh.
//
//   auto c = TRY(newVelkaraClient(ref));
//   std::string body = TRY(c->doRequest(ctx, "GET", imageStreamPath(ref), nullptr));
//
// Credentials (a bearer token, or a user name and password) are sent only
// to "https" servers: the configuration gives none for others. Debug lines
// never show them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "image/docker/http.h"
#include "image/docker/url.h"
#include "image/velkara/velkara.h"

namespace image::velkara {

// The status object the API may answer with. A non-empty Status marks a
// body as one; "Success" means success.
struct status {
  std::string Status;   // "status"
  std::string Message;  // "message": the text of the error made from it
  int32_t Code = 0;     // "code"
};

// One entry of a tag's history.
struct tagEvent {
  // "dockerImageReference": the registry name of the image; its first
  // component is the registry host.
  std::string DockerImageReference;
  // "image": the image's name in the API, its manifest digest.
  std::string Image;
};

struct namedTagEventList {
  std::string Tag;              // "tag"
  std::vector<tagEvent> Items;  // "items", newest first
};

struct imageStreamStatus {
  std::string DockerImageRepository;     // "dockerImageRepository"
  std::vector<namedTagEventList> Tags;  // "tags"
};

// The answer to the image-stream request.
struct imageStream {
  imageStreamStatus Status;  // "status"
};

struct objectMeta {
  std::string Name;             // "name"
  std::string GenerateName;     // "generateName"
  std::string Namespace;        // "namespace"
  std::string SelfLink;         // "selfLink"
  std::string ResourceVersion;  // "resourceVersion"
  int64_t Generation = 0;       // "generation"
  std::optional<int64_t> DeletionGracePeriodSeconds;  // "deletionGracePeriodSeconds"
  std::map<std::string, std::string> Labels;          // "labels"
  std::map<std::string, std::string> Annotations;     // "annotations"
};

// A signature kept as an API object.
struct imageSignature {
  std::string Kind;        // "kind"
  std::string APIVersion;  // "apiVersion"
  objectMeta Metadata;     // "metadata"
  std::string Type;        // "type"
  std::string Content;     // "content": the bytes, standard base64 in JSON
};

// The image API's `image` record (named apart from the namespace `image`).
struct apiImage {
  objectMeta Metadata;                      // "metadata"
  std::string DockerImageReference;         // "dockerImageReference"
  std::string DockerImageMetadataVersion;   // "dockerImageMetadataVersion"
  std::string DockerImageManifest;          // "dockerImageManifest"
  std::vector<imageSignature> Signatures;   // "signatures"
};

// The answer to the image-stream-image request.
struct imageStreamImage {
  apiImage Image;  // "image"
};

// Readers (lenient) and writers (keys in the order above, empty values
// left out except an imageSignature's "metadata", "type" and "content").
base::Result<> ReadJson(const base::Json& v, status* s);
base::Result<> ReadJson(const base::Json& v, tagEvent* e);
base::Result<> ReadJson(const base::Json& v, namedTagEventList* l);
base::Result<> ReadJson(const base::Json& v, imageStreamStatus* s);
base::Result<> ReadJson(const base::Json& v, imageStream* s);
base::Result<> ReadJson(const base::Json& v, objectMeta* m);
base::Result<> ReadJson(const base::Json& v, imageSignature* s);
base::Result<> ReadJson(const base::Json& v, apiImage* i);
base::Result<> ReadJson(const base::Json& v, imageStreamImage* i);
void WriteJson(base::JsonWriter& w, const status& s);
void WriteJson(base::JsonWriter& w, const objectMeta& m);
void WriteJson(base::JsonWriter& w, const imageSignature& s);

// The signature type this transport reads and writes.
inline constexpr std::string_view kSignatureType = "tessal";

// API paths (namespace, stream and image name inserted as they stand).
std::string imageStreamPath(std::string_view ns, std::string_view stream);
std::string imageStreamImagePath(std::string_view ns, std::string_view stream,
                                 std::string_view imageName);
inline constexpr std::string_view kImageSignaturesPath = "/velapi/v1/imagesignatures";

class velkaraClient {
 public:
  velkaraClient(const velkaraClient&) = delete;
  velkaraClient& operator=(const velkaraClient&) = delete;

  // One request to `path` on the API server, with the configured
  // credentials; `body` (JSON) may be null. Gives the whole response body
  // for 200 to 206, and for 101 unless it is a failing status object. A
  // status object otherwise fails with its message as the error's text
  // (the status as the error's detail); any other answer with "HTTP error:
  // status code: %d, body: %s".
  base::Result<std::string> doRequest(const base::Context& ctx, std::string_view method,
                                      std::string_view path, const std::string* body);

  // The image `imageStreamImageName` of the reference's stream.
  base::Result<apiImage> getImage(const base::Context& ctx,
                                  std::string_view imageStreamImageName);

  // The registry name of a tag event moved to the reference's host: the
  // reference's domain and everything after the first "/" of `ref`.
  // "Invalid format of docker reference %s: missing '/'" without one.
  base::Result<std::string> convertDockerImageReference(std::string_view ref) const;

  const velkaraReference& ref() const { return *ref_; }
  const docker::URL& baseURL() const { return baseURL_; }

 private:
  friend base::Result<std::unique_ptr<velkaraClient>> newVelkaraClient(
      const velkaraReference& ref);
  velkaraClient() = default;

  std::unique_ptr<velkaraReference> ref_;
  docker::URL baseURL_;
  docker::HTTPClient httpClient_;
  std::string bearerToken_;
  std::string username_, password_;
};

// Reads the client configuration (defaultClientConfig) and sets up the
// connection (restClientFor); their errors are returned unchanged. Nothing
// is contacted.
base::Result<std::unique_ptr<velkaraClient>> newVelkaraClient(const velkaraReference& ref);

}  // namespace image::velkara
