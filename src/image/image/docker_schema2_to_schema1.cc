// The conversion of a schema-2 image to schema 1: one fsLayers element and
// one legacy record per history step of the configuration, linked by
// synthetic v1 IDs (the rule the engine and registries use, so that IDs
// agree across tools), the configuration itself folded into the newest.

#include <map>

#include "base/io.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/image/docker_config.h"
#include "image/image/docker_schema1.h"
#include "image/image/docker_schema2.h"
#include "image/image/memory.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

// The length is given explicitly because the data contains zero bytes. Built from the bare
// literal, the view would end at the first of them, after three bytes.
const std::string_view emptyLayerGzip(
    "\x1f\x8b\x08\x00\x00\x09\x6e\x88\x00\xff\x62\x18\x05\xa3\x60\x14"
    "\x8c\x58\x00\x08\x00\x00\xff\xff\x2e\xaf\xb5\xef\x00\x04\x00\x00",
    32);

namespace {

// The record's fields in a debugging form, for the message of a record that
// could not be written.
std::string DebugForm(const v1Compatibility& v) {
  std::string cmd;
  if (v.ContainerConfig.Cmd) {
    for (const std::string& c : *v.ContainerConfig.Cmd) {
      // An empty cmd reliably marks the first element, since even an empty argument is quoted to
      // two characters.
      if (!cmd.empty()) cmd += ", ";
      cmd += base::Quote(c);
    }
  }
  return fmt::format(
      "image.v1Compatibility{{ID:{}, Parent:{}, Comment:{}, Created:{}, "
      "ContainerConfig:{{Cmd:[]string{{{}}}}}, Author:{}, ThrowAway:{}}}",
      base::Quote(v.ID), base::Quote(v.Parent), base::Quote(v.Comment),
      v.Created.FormatRFC3339Nano(), cmd, base::Quote(v.Author), v.ThrowAway);
}

// Stores the shared empty layer at the destination and confirms the digest under which it arrived.
// Callers then name emptyLayerGzipDigest in the manifest without looking at the result.
Result<> uploadEmptyLayer(types::ImageDestination* dest) {
  if (dest == nullptr) {
    return base::Error::New("Internal error: conversion to schema 1 without a destination");
  }
  base::log::Debugf("Uploading empty layer during conversion to schema 1");
  base::io::StringReader stream(emptyLayerGzip);
  auto info = dest->PutBlob(
      stream, types::BlobInfo{.Digest = base::digest::Digest(std::string(emptyLayerGzipDigest)),
                              .Size = static_cast<int64_t>(emptyLayerGzip.size())});
  if (!info) return info.error().Wrap("Error uploading empty layer");
  // The manifest refers to the layer by the constant digest, so a destination that filed it under
  // another one would leave that reference dangling.
  if (info->Digest.String() != emptyLayerGzipDigest) {
    return base::Error::Format("Internal error: Uploaded empty layer has digest {} instead of {}",
                               base::Quote(info->Digest.String()), emptyLayerGzipDigest);
  }
  return base::Ok();
}

}  // namespace

// Hashes the digest's hex digits followed by a blank and the text of each component. An empty
// component still adds its blank, so {""} and {} give different IDs.
Result<std::string> v1IDFromBlobDigestAndComponents(const base::digest::Digest& blob_digest,
                                                    const std::vector<std::string_view>& others) {
  // Checked first, because Hex() is only meaningful for a well-formed digest.
  TRY(blob_digest.Validate());
  base::digest::Digester d;
  d.Update(blob_digest.Hex());
  for (std::string_view part : others) {
    d.Update(" ");
    d.Update(part);
  }
  return std::string(d.Sum().Hex());
}

Result<std::string> v1ConfigFromConfigJSON(std::string_view config_json, std::string_view v1_id,
                                           std::string_view parent_v1_id, bool throwaway) {
  // Everything not known here is kept as it is; a key given twice keeps its
  // last value, as a map read of the object would.
  std::map<std::string, base::RawJson> contents;
  for (auto& [key, value] : TRY(base::RawObjectMembers(config_json))) {
    contents[std::move(key)] = std::move(value);
  }
  // Layers and steps are expressed by the schema-1 manifest itself, so these two keys do not go
  // into the record.
  contents.erase("rootfs");
  contents.erase("history");
  // Replaces an id that the configuration may already have. The two keys below are set only when
  // there is something to say; otherwise the configuration's own values stay.
  contents["id"] = base::RawJson{TRY(base::ToJson(v1_id))};
  if (!parent_v1_id.empty()) contents["parent"] = base::RawJson{TRY(base::ToJson(parent_v1_id))};
  if (throwaway) contents["throwaway"] = base::RawJson{"true"};
  // The map iterates in sorted key order, which makes the text the same for every run.
  return base::ToJson(contents);
}

// Walks the history from oldest to newest, because each ID is built from its parent's, and fills
// the schema-1 lists from the back, as they run from newest to oldest. Layers left over once the
// history ends are not used.
Result<std::unique_ptr<types::Image>> manifestSchema2::convertToManifestSchema1(
    types::ImageDestination* dest) {
  const std::string config_bytes = TRY(ConfigBlob());
  dockerImage image_config;
  TRY(base::FromJson(config_bytes, &image_config));

  // Without entries there would be no newest record to rewrite below.
  const size_t n = image_config.History.size();
  if (n == 0) {
    return base::Error::Format("Cannot convert an image with 0 history entries to {}",
                               manifest::Schema1SignedManifestType);
  }
  const size_t layer_count = LayersDescriptors ? LayersDescriptors->size() : 0;
  std::vector<fsLayersSchema1> fs_layers(n);
  std::vector<historySchema1> history(n);
  size_t next_layer = 0;
  std::string parent_v1_id;
  std::string v1_id;
  bool uploaded_empty_layer = false;
  for (size_t j = 0; j < n; ++j) {
    const imageHistory& entry = image_config.History[j];
    // With three entries, j = 0 goes to index 2 and j = 2 to index 0.
    const size_t i = n - 1 - j;
    // Must come before v1_id is overwritten. It is empty for the oldest entry.
    parent_v1_id = v1_id;

    base::digest::Digest blob_digest;
    if (entry.EmptyLayer) {
      // All empty steps share one blob, so a single upload serves them.
      if (!uploaded_empty_layer) {
        TRY(uploadEmptyLayer(dest));
        uploaded_empty_layer = true;
      }
      blob_digest = base::digest::Digest(std::string(emptyLayerGzipDigest));
    } else {
      if (next_layer >= layer_count) {
        return base::Error::Format(
            "Invalid image configuration, needs more than the {} distributed layers", layer_count);
      }
      // Only steps that are not empty use up a layer, which keeps the layers aligned with their
      // steps.
      blob_digest = (*LayersDescriptors)[next_layer++].Digest;
    }

    v1_id = TRY(v1IDFromBlobDigestAndComponents(blob_digest, {parent_v1_id}));
    // A minimal record holding just this step's data. The one made for the newest entry is a
    // placeholder that is replaced after the loop.
    v1Compatibility fake{.ID = v1_id,
                         .Parent = parent_v1_id,
                         .Comment = entry.Comment,
                         .Created = entry.Created,
                         .ContainerConfig = {.Cmd = std::vector<std::string>{entry.CreatedBy}},
                         .Author = entry.Author,
                         .ThrowAway = entry.EmptyLayer};
    auto text = base::ToJson(fake);
    if (!text) {
      return base::Error::Format("Internal error: Error creating v1compatibility for {}",
                                 DebugForm(fake));
    }
    fs_layers[i] = fsLayersSchema1{.BlobSum = blob_digest};
    history[i] = historySchema1{.V1Compatibility = std::move(*text)};
  }

  // The newest record is redone with the whole configuration in it;
  // parent_v1_id is still the second newest entry's ID.
  const std::string newest_id = TRY(v1IDFromBlobDigestAndComponents(
      fs_layers[0].BlobSum, {parent_v1_id, config_bytes}));
  history[0].V1Compatibility = TRY(
      v1ConfigFromConfigJSON(config_bytes, newest_id, parent_v1_id, image_config.History.back().EmptyLayer));

  // An image without empty steps gets here without uploadEmptyLayer having looked at the
  // destination, and its reference is needed next.
  if (dest == nullptr) {
    return base::Error::New("Internal error: conversion to schema 1 without a destination");
  }
  return memoryImageFromManifest(manifestSchema1::FromComponents(
      dest->Reference().DockerReference(), std::move(fs_layers), std::move(history),
      image_config.Architecture));
}

}  // namespace image::image
