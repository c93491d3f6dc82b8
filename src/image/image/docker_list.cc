#include "image/image/docker_list.h"

#include <optional>
#include <string>
#include <vector>

#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

namespace {

// The platform the program is built for.
constexpr std::string_view kArchitecture = "amd64";
constexpr std::string_view kOS = "linux";

struct platformSpec {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  std::vector<std::string> Features;
};

struct manifestDescriptor {
  std::string MediaType;
  int64_t Size = 0;
  base::digest::Digest Digest;
  std::vector<std::string> URLs;
  platformSpec Platform;
};

struct manifestList {
  int SchemaVersion = 0;
  std::string MediaType;
  std::vector<manifestDescriptor> Manifests;
};

Result<> ReadJson(const base::Json& v, platformSpec* out) {
  TRY(base::ReadField(v, "architecture", &out->Architecture));
  TRY(base::ReadField(v, "os", &out->OS));
  TRY(base::ReadField(v, "os.version", &out->OSVersion));
  TRY(base::ReadField(v, "os.features", &out->OSFeatures));
  TRY(base::ReadField(v, "variant", &out->Variant));
  TRY(base::ReadField(v, "features", &out->Features));
  return base::Ok();
}

Result<> ReadJson(const base::Json& v, manifestDescriptor* out) {
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "size", &out->Size));
  TRY(base::ReadField(v, "digest", &out->Digest));
  TRY(base::ReadField(v, "urls", &out->URLs));
  TRY(base::ReadField(v, "platform", &out->Platform));
  return base::Ok();
}

Result<> ReadJson(const base::Json& v, manifestList* out) {
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "manifests", &out->Manifests));
  return base::Ok();
}

}  // namespace

Result<std::unique_ptr<genericManifest>> manifestSchema2FromManifestList(
    types::ImageSource* src, std::string_view manifest_blob) {
  manifestList list;
  TRY(base::FromJson(manifest_blob, &list));
  const manifestDescriptor* chosen = nullptr;
  for (const manifestDescriptor& d : list.Manifests) {
    if (d.Platform.Architecture == kArchitecture && d.Platform.OS == kOS) {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr || chosen->Digest.empty()) return base::Error::From(ErrNoSupportedPlatform);
  if (src == nullptr) return base::Error::New("Internal error: manifest list without a source");

  types::ManifestBlob target = TRY(src->GetTargetManifest(chosen->Digest));
  auto matches = manifest::MatchesDigest(target.bytes, chosen->Digest);
  if (!matches) return matches.error().Wrap("Error computing manifest digest");
  if (!*matches) {
    return base::Error::Format("Manifest image does not match selected manifest digest {}",
                               chosen->Digest.String());
  }
  return manifestInstanceFromBlob(src, target.bytes, target.mime_type);
}

}  // namespace image::image
