/*
 * Copies an image using its manifest as the work list: the digests are collected first, blobs go
 * over one at a time, and the manifest follows once the blobs it names are in place.
 */
#include "testing/transfer_image.h"

#include <string>
#include <vector>

#include "base/json_reader.h"

namespace testing_support {
namespace {

std::string DigestOf(const base::Json& descriptor) {
  const base::Json* d = base::FindMember(descriptor, "digest");
  // A missing or non-string digest becomes an empty string, which stays in the list.
  return d != nullptr && d->is_string() ? d->get<std::string>() : "";
}

}  // namespace

base::Result<> TransferImage(image::types::ImageSource& src,
                             image::types::ImageDestination& dest) {
  image::types::ManifestBlob m = TRY(src.GetManifest());
  base::Json j = TRY(base::ParseJson(m.bytes));
  std::vector<std::string> digests;
  if (const base::Json* layers = base::FindMember(j, "layers"); layers && layers->is_array()) {
    for (const base::Json& l : *layers) digests.push_back(DigestOf(l));
  }
  if (const base::Json* config = base::FindMember(j, "config"); config && config->is_object()) {
    digests.push_back(DigestOf(*config));
  }
  for (const std::string& d : digests) {
    image::types::BlobInfo info{.Digest = base::digest::Digest(d)};
    image::types::BlobPresence present = TRY(dest.HasBlob(info));
    if (present.present) continue;
    image::types::BlobStream blob = TRY(src.GetBlob(info));
    info.Size = blob.size;
    // The result is checked only after the stream is closed; TRY here would return early and leave
    // it open.
    auto put = dest.PutBlob(*blob.stream, info);
    (void)blob.stream->Close();
    TRY(put);
  }
  TRY(dest.PutManifest(m.bytes));
  return dest.Commit();
}

}  // namespace testing_support
