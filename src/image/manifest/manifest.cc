/*
 * Tells a manifest's media type from its JSON and works out the digest that identifies it.
 * GuessMIMEType parses the text once and reads the same tree into narrower shapes in turn: Meta
 * first, then, for schema version 2, the OCI manifest shape and after it the index shape. Digest
 * uses that guess to choose between the rebuilt payload of a signed schema-1 manifest and the
 * bytes as given, and MatchesDigest builds on Digest. The functions keep no state between calls.
 */
#include "image/manifest/manifest.h"

#include <map>
#include <optional>
#include <vector>

#include "base/json_reader.h"
#include "image/manifest/internal/jws.h"

namespace image::manifest {
namespace {

using base::Json;
using base::Ok;
using base::ReadField;
using base::Result;

// Only the keys GuessMIMEType looks at; the others are ignored.
struct Meta {
  std::string media_type;
  // Stays 0 when the key is absent, which no case of the switch accepts, so "{}" gets no type.
  int64_t schema_version = 0;
  Json signatures;  // null when absent or null
};
Result<> ReadJson(const Json& v, Meta* m) {
  TRY(ReadField(v, "mediaType", &m->media_type));
  TRY(ReadField(v, "schemaVersion", &m->schema_version));
  TRY(ReadField(v, "signatures", &m->signatures));
  return Ok();
}

// An OCI descriptor as a manifest or an index lists it. Every field is
// read, so that a value of the wrong type fails the guess as it fails the
// models that read these manifests later.
struct Platform {
  std::string architecture, os, os_version, variant;
  std::vector<std::string> os_features, features;
};
Result<> ReadJson(const Json& v, Platform* p) {
  TRY(ReadField(v, "architecture", &p->architecture));
  TRY(ReadField(v, "os", &p->os));
  TRY(ReadField(v, "os.version", &p->os_version));
  TRY(ReadField(v, "os.features", &p->os_features));
  TRY(ReadField(v, "variant", &p->variant));
  TRY(ReadField(v, "features", &p->features));
  return Ok();
}

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;
};
Result<> ReadJson(const Json& v, Descriptor* d) {
  TRY(ReadField(v, "mediaType", &d->media_type));
  TRY(ReadField(v, "digest", &d->digest));
  TRY(ReadField(v, "size", &d->size));
  TRY(ReadField(v, "urls", &d->urls));
  TRY(ReadField(v, "annotations", &d->annotations));
  TRY(ReadField(v, "platform", &d->platform));
  return Ok();
}

// Reads nothing of the config but its type, so a wrong type in its other fields does not fail the
// guess.
struct ConfigMediaType {
  std::string media_type;
};
Result<> ReadJson(const Json& v, ConfigMediaType* c) {
  return ReadField(v, "mediaType", &c->media_type);
}

// Both members may be absent: an index then reads as an empty config and no layers, and goes on to
// the index check.
struct OCIManifestShape {
  ConfigMediaType config;
  std::vector<Descriptor> layers;
};
Result<> ReadJson(const Json& v, OCIManifestShape* m) {
  TRY(ReadField(v, "config", &m->config));
  TRY(ReadField(v, "layers", &m->layers));
  return Ok();
}

struct OCIIndexShape {
  std::vector<Descriptor> manifests;
};
Result<> ReadJson(const Json& v, OCIIndexShape* i) {
  return ReadField(v, "manifests", &i->manifests);
}

}  // namespace

std::string GuessMIMEType(std::string_view manifest) {
  auto parsed = base::ParseJson(manifest);
  if (!parsed) return "";
  const Json& v = *parsed;
  Meta meta;
  if (!base::ReadJsonValue(v, &meta).ok()) return "";
  // Comes before the version, so a manifest list that says "schemaVersion": 1 is still a list.
  if (meta.media_type == Schema2ManifestType || meta.media_type == ManifestListType) {
    return meta.media_type;
  }
  switch (meta.schema_version) {
    case 1:
      // An empty list is not null and counts as signed, though Digest then fails for want of a
      // signature.
      return std::string(meta.signatures.is_null() ? Schema1ManifestType
                                                   : Schema1SignedManifestType);
    case 2: {
      OCIManifestShape oci;
      if (!base::ReadJsonValue(v, &oci).ok()) return "";
      if (oci.config.media_type == OCIConfigType && !oci.layers.empty()) {
        return std::string(OCIManifestType);
      }
      OCIIndexShape index;
      if (!base::ReadJsonValue(v, &index).ok()) return "";
      // The first entry alone decides, but a malformed later one has already ended the guess
      // above.
      if (!index.manifests.empty() && index.manifests[0].media_type == OCIManifestType) {
        return std::string(OCIIndexType);
      }
      return std::string(Schema2ManifestType);
    }
    default:
      return "";
  }
}

Result<base::digest::Digest> Digest(std::string_view manifest) {
  if (GuessMIMEType(manifest) == Schema1SignedManifestType) {
    // This name is matched exactly, while the guess takes any letter case: "Signatures" is guessed
    // as signed and fails here.
    std::string payload = TRY(internal::PrettySignaturePayload(manifest, "signatures"));
    return base::digest::FromBytes(payload);
  }
  return base::digest::FromBytes(manifest);
}

Result<bool> MatchesDigest(std::string_view manifest, const base::digest::Digest& expected) {
  base::digest::Digest actual = TRY(Digest(manifest));
  return base::digest::Equivalent(actual, expected);
}

Result<std::string> AddDummyV2S1Signature(std::string_view manifest) {
  return internal::SignPrettyWithNewKey(manifest, "signatures");
}

}  // namespace image::manifest
