/*
 * Gathers what is known of one stored image into a single record and writes that record as JSON.
 * GetData finds the stored entry by name, opens the image by the ID it found, asks the store and
 * its driver about the top layer, then reads manifest and configuration from the opened image. The
 * first step that fails returns its wrapped error, so a record is complete or not returned.
 * ParseImageNames and annotations have no error to return: they leave out what they cannot parse.
 */
#include "libtesk/images/data.h"

#include "base/digest.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/time_json.h"
#include "image/docker/reference/reference.h"
#include "image/image/oci.h"
#include "image/manifest/manifest.h"
#include "image/transports/transports.h"
#include "libtesk/images/lookup.h"

namespace libtesk::images {

namespace reference = image::docker::reference;
namespace types = image::types;

void WriteJson(base::JsonWriter& w, const Data& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Tags", v.Tags);
  w.Field("Digests", v.Digests);
  w.Field("Digest", v.Digest);
  w.Field("Comment", v.Comment);
  w.Field("Created", v.Created);
  w.Field("Container", v.Container);
  w.Field("Author", v.Author);
  w.Field("Config", v.Config);
  w.Field("Architecture", v.Architecture);
  w.Field("OS", v.OS);
  w.Field("Annotations", v.Annotations);
  w.Field("CreatedBy", v.CreatedBy);
  w.Field("Size", v.Size);
  w.Field("VirtualSize", v.VirtualSize);
  w.Field("GraphDriver", v.GraphDriver);
  w.Field("RootFS", v.RootFS);
  w.EndObject();
}

ImageNames ParseImageNames(const std::vector<std::string>& names) {
  ImageNames out;
  for (const std::string& name : names) {
    auto named = reference::ParseNamed(name);
    if (!named.ok()) continue;
    // The digest is looked for first because a name may carry both parts:
    // "localhost/app:2@sha256:..." goes to Digests alone, and the continue keeps it out of Tags.
    if (auto digested = reference::AsDigested(*named)) {
      auto canonical = reference::WithDigest(**named, digested->Digest().String());
      if (!canonical.ok()) continue;
      if (!out.Digests) out.Digests.emplace();
      out.Digests->push_back((*canonical)->String());
      continue;
    }
    // Gives a bare name its tag, so "localhost/app" becomes "localhost/app:latest" and the
    // AsTagged call below finds one.
    reference::NamedPtr with_tag = reference::TagNameOnly(*named);
    auto tagged = reference::AsTagged(with_tag);
    if (tagged == nullptr) continue;
    auto rebuilt = reference::WithTag(*with_tag, tagged->Tag());
    if (!rebuilt.ok()) continue;
    if (!out.Tags) out.Tags.emplace();
    out.Tags->push_back((*rebuilt)->String());
  }
  return out;
}

std::map<std::string, std::string> annotations(std::string_view manifest,
                                               std::string_view media_type) {
  // The media type decides before any parsing, so other manifests give an empty map even if their
  // JSON has annotations.
  if (media_type != image::manifest::OCIManifestType) return {};
  auto oci = image::image::manifestOCI1::FromManifest(nullptr, manifest);
  if (!oci.ok()) return {};
  return (*oci)->Annotations;
}

base::Result<Data> GetData(const std::shared_ptr<storage::Store>& store, std::string_view name) {
  storage::Image record =
      TRY_WRAP(FindImage(store, name), "error reading image {}", base::Quote(name));
  // Opens by the ID of the entry just found, not by `name` again, so both describe the same image.
  std::unique_ptr<types::Image> img = TRY_WRAP(FindImageRef(store, "@" + record.ID),
                                               "error reading image {}", base::Quote(record.ID));
  // Closes the image on every return below, the early ones inside TRY_WRAP included. Declared
  // after img, it runs before img is destroyed.
  base::ScopeGuard close([&] { (void)img->Close(); });

  ImageNames names = ParseImageNames(record.Names);
  // Read before the metadata because that step's error quotes the driver name.
  std::string driver_name =
      TRY_WRAP(driver::GetDriverName(*store), "error reading name of storage driver");
  std::map<std::string, std::string> metadata =
      TRY_WRAP(driver::GetDriverMetadata(*store, record.TopLayer),
               "error asking storage driver {} for metadata", base::Quote(driver_name));
  storage::Layer top = TRY_WRAP(store->Layer(record.TopLayer),
                                "error reading information about layer {}",
                                base::Quote(record.TopLayer));
  // The size is taken against the parent, which is why the layer record is read first; a
  // single-layer image passes an empty parent.
  int64_t size = TRY_WRAP(store->DiffSize(top.Parent, top.ID),
                          "error determining size of layer {}", base::Quote(top.ID));
  int64_t image_size =
      TRY_WRAP(img->Size(), "error determining size of image {}",
               base::Quote(image::transports::ImageName(img->Reference())));
  types::ManifestBlob manifest = TRY_WRAP(img->Manifest(), "error reading manifest for image {}",
                                          base::Quote(record.ID));
  types::OCIImage config = TRY_WRAP(img->OCIConfig(), "error reading image configuration for {}",
                                    base::Quote(record.ID));

  // Digest, Comment and CreatedBy start empty and are set below only if there is something to take
  // them from.
  Data data{
      .ID = record.ID,
      .Tags = std::move(names.Tags),
      .Digests = std::move(names.Digests),
      .Created = config.Created,
      .Author = config.Author,
      .Config = config.Config,
      .Architecture = config.Architecture,
      .OS = config.OS,
      .Annotations = annotations(manifest.bytes, manifest.mime_type),
      .Size = static_cast<uint64_t>(size),
      .VirtualSize = static_cast<uint64_t>(size) + static_cast<uint64_t>(image_size),
      .GraphDriver = {.Name = driver_name},
      .RootFS = config.RootFS,
  };
  // Without the check, an empty manifest would get the digest of zero bytes instead of an empty
  // string.
  if (!manifest.bytes.empty()) data.Digest = base::digest::FromBytes(manifest.bytes).String();
  // back() on an empty history would be undefined behaviour.
  if (!config.History.empty()) {
    data.Comment = config.History.back().Comment;
    data.CreatedBy = config.History.back().CreatedBy;
  }
  // An empty map leaves Data absent, which is written as null rather than {}.
  if (!metadata.empty()) data.GraphDriver.Data = std::move(metadata);
  return data;
}

}  // namespace libtesk::images
