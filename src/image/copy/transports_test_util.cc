/*
 * Runs copies between places below one root directory and checks what arrived. SeedImage makes a
 * two-layer image, CopyFromParts or CopyImage copies it and returns the progress report, and
 * ExpectCopied examines the destination in one of three ways, chosen by the kind, before it
 * compares the report. Place derives names and paths from the root alone, so the copy, the check
 * and ShutdownStores arrive at the same locations. Stores remain open between copies, so
 * ShutdownStores should run before the root directory is removed.
 */
#include "image/copy/transports_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "image/copy/copy.h"
#include "image/copy/test_util.h"
#include "image/manifest/manifest.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/tar/tar.h"
#include "storage/store.h"

namespace image::copy::e2e {
namespace {

using testing_support::ImageParts;

const std::string kSchema2(manifest::Schema2ManifestType);
const std::string kOCI(manifest::OCIManifestType);

// Gives the digest with its "sha256:" prefix, the form used in manifests, DiffIDs and report
// lines.
std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }

// The "config" digest and the layer digests of a schema-2 or OCI manifest.
struct Listed {
  std::string config;
  std::vector<std::string> layers;
};
// A manifest that does not parse marks the test as failed but still returns an empty result, so
// the caller carries on.
Listed ListedIn(const std::string& manifest) {
  Listed out;
  auto j = base::ParseJson(manifest);
  if (!j.ok()) {
    ADD_FAILURE() << "manifest is not JSON: " << manifest;
    return out;
  }
  if (const base::Json* c = base::FindMember(*j, "config")) {
    (void)base::ReadField(*c, "digest", &out.config);
  }
  if (const base::Json* ls = base::FindMember(*j, "layers"); ls != nullptr && ls->is_array()) {
    for (const base::Json& l : *ls) {
      std::string d;
      (void)base::ReadField(l, "digest", &d);
      // Pushed even if no digest was read, so positions keep matching those in the manifest.
      out.layers.push_back(d);
    }
  }
  return out;
}

// DiffIDs are digests of the unpacked tars, so a layer has the same one whether it is stored plain
// or gzipped. That makes them comparable across a copy that compresses.
std::vector<std::string> DiffIDsOf(const std::vector<std::string>& layers) {
  std::vector<std::string> out;
  for (const std::string& l : layers) out.push_back(Sha(Uncompressed(l)));
  return out;
}

// The "diff_ids" of an image configuration.
std::vector<std::string> ConfigDiffIDs(const std::string& config) {
  std::vector<std::string> out;
  auto j = base::ParseJson(config);
  // The marker cannot equal a digest, so the comparison with the wanted DiffIDs fails and names
  // the cause.
  if (!j.ok()) return {"<config not JSON>"};
  if (const base::Json* r = base::FindMember(*j, "rootfs")) {
    (void)base::ReadField(*r, "diff_ids", &out);
  }
  return out;
}

// Lists the complete report in order: an image with two layers gives six lines, of which two are
// "Copying blob". The layer digests are those of the source, while the configuration digest is the
// one that was written.
std::vector<std::string> WantedReport(const std::vector<std::string>& layer_digests,
                                      const std::string& config_digest) {
  std::vector<std::string> lines{"Getting image source signatures"};
  for (const std::string& d : layer_digests) lines.push_back("Copying blob " + d);
  lines.push_back("Copying config " + config_digest);
  lines.push_back("Writing manifest to image destination");
  lines.push_back("Storing signatures");
  return lines;
}

}  // namespace

void ShutdownStores(const Place& place) {
  for (const Kind& kind : LocalKinds()) {
    // Kinds without a driver have no store. A graph root that does not exist means no copy used
    // that store, and asking for it would only set up a new one.
    if (kind.driver.empty() || ::access(place.GraphRoot(kind).c_str(), F_OK) != 0) continue;
    // Opened stores are kept by their roots: this is the one the copies used.
    auto store = ::storage::GetStore({.RunRoot = place.RunRoot(kind),
                                      .GraphRoot = place.GraphRoot(kind),
                                      .GraphDriverName = kind.driver});
    if (store.ok()) {
      // The argument forces the shutdown, so layers that are still mounted do not prevent it.
      EXPECT_TRUE((*store)->Shutdown(true).result.ok());
    }
  }
}

base::Result<std::unique_ptr<types::ImageReference>> Parse(const std::string& name) {
  // As the program's main does, before any name is parsed.
  transports::alltransports::RegisterAllTransports();
  // Registration runs before each parse, so it has to tolerate being repeated.
  return transports::alltransports::ParseImageName(name);
}

const std::vector<Kind>& LocalKinds() {
  // An empty `accepts` means that manifests of any type are kept as they are; otherwise its first
  // entry is the type ExpectCopied wants after a conversion, so the order matters. The names
  // become parts of test names, where GoogleTest allows no hyphen, hence "oci_archive" for the
  // transport "oci-archive".
  static const auto* kinds = new std::vector<Kind>{
      {.name = "dir"},
      {.name = "oci", .accepts = {kOCI}, .compresses = true},
      {.name = "oci_archive", .accepts = {kOCI}, .compresses = true},
      {.name = "docker_archive", .accepts = {kSchema2}, .check = Kind::Check::kArchiveFile},
      {.name = "storage_vfs",
       .accepts = {kSchema2, std::string(manifest::Schema1SignedManifestType),
                   std::string(manifest::Schema1ManifestType)},
       .driver = "vfs"},
      {.name = "storage_overlay",
       .accepts = {kSchema2, std::string(manifest::Schema1SignedManifestType),
                   std::string(manifest::Schema1ManifestType)},
       .driver = "overlay"},
  };
  return *kinds;
}

// Kept out of LocalKinds, so tests that run over that list need no engine. ExpectCopied requires
// its `engine` argument for this kind.
const Kind& DaemonKind() {
  static const auto* k =
      new Kind{.name = "docker_daemon", .accepts = {kSchema2}, .check = Kind::Check::kEngine};
  return *k;
}

// Named after the driver, not the image: with root "/r" and driver "vfs" this is "/r/vfs-graph".
// Two images of the same kind therefore share one store, while vfs and overlay stay apart.
std::string Place::GraphRoot(const Kind& kind) const { return root_ + "/" + kind.driver + "-graph"; }
std::string Place::RunRoot(const Kind& kind) const { return root_ + "/" + kind.driver + "-run"; }
std::string Place::ArchivePath(const std::string& name) const {
  return root_ + "/" + name + ".docker.tar";
}

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// "dest" gives "e2e/dest:v1", without a registry; the archive check expects "docker.io/" in front
// of it.
std::string RepoTag(const std::string& name) { return "e2e/" + name + ":v1"; }

std::string Place::Name(const Kind& kind, const std::string& name, bool as_source) const {
  if (kind.name == "dir") {
    // The directory transport writes into a directory that exists.
    std::string dir = root_ + "/" + name + ".dir";
    // The result is ignored, so an existing directory is no problem. A source name creates
    // nothing, and a missing source directory thus stays missing.
    if (!as_source) ::mkdir(dir.c_str(), 0755);
    return "dir:" + dir;
  }
  if (kind.name == "oci") return "oci:" + root_ + "/" + name + ".oci:v1";
  if (kind.name == "oci_archive") return "oci-archive:" + root_ + "/" + name + ".oci.tar:v1";
  if (kind.name == "docker_archive") {
    // A destination needs the tag, which ends up in the archive's RepoTags; as a source, the file
    // alone is named.
    return "docker-archive:" + ArchivePath(name) + (as_source ? "" : ":" + RepoTag(name));
  }
  if (kind.name == "docker_daemon") return "docker-daemon:" + RepoTag(name);
  // What remains is treated as a store kind. With root "/r", "dest" on vfs becomes
  // "containers-storage:[vfs@/r/vfs-graph+/r/vfs-run]e2e/dest:v1".
  return "containers-storage:[" + kind.driver + "@" + GraphRoot(kind) + "+" + RunRoot(kind) +
         "]" + RepoTag(name);
}

ImageParts SeedImage() {
  ImageParts parts;
  const std::string plain1 = testing::Tar({{"etc/motd", "seeded\n"}, {"bin/tool", "#!/bin/sh\n"}});
  const std::string plain2 = testing::Tar({{"data/big", std::string(70000, 'b')}});
  // One layer is gzipped and one is plain, so a kind that compresses has one layer to leave alone
  // and one to change.
  parts.layers = {testing_support::Gzip(plain1), plain2};

  base::JsonWriter c;
  c.BeginObject();
  c.Field("architecture", "amd64");
  c.Field("os", "linux");
  c.Key("config");
  c.BeginObject();
  c.Field("Cmd", std::vector<std::string>{"/bin/tool"});
  c.EndObject();
  c.Key("rootfs");
  c.BeginObject();
  c.Field("type", "layers");
  // These are digests of the plain tars, whereas the manifest below lists digests of the stored
  // blobs. They differ for the first layer and are equal for the second.
  c.Field("diff_ids", std::vector<std::string>{Sha(plain1), Sha(plain2)});
  c.EndObject();
  c.EndObject();
  // Must be complete before the manifest is built, which records its size and digest.
  parts.config = c.Finish().value();

  base::JsonWriter m;
  m.BeginObject();
  m.Field("schemaVersion", 2);
  m.Field("mediaType", kSchema2);
  m.Key("config");
  m.BeginObject();
  m.Field("mediaType", manifest::Schema2ConfigType);
  m.Field("size", static_cast<int64_t>(parts.config.size()));
  m.Field("digest", Sha(parts.config));
  m.EndObject();
  m.Key("layers");
  m.BeginArray();
  for (const std::string& l : parts.layers) {
    m.BeginObject();
    m.Field("mediaType", manifest::Schema2LayerType);
    m.Field("size", static_cast<int64_t>(l.size()));
    m.Field("digest", Sha(l));
    m.EndObject();
  }
  m.EndArray();
  m.EndObject();
  parts.manifest = m.Finish().value();
  parts.manifest_type = kSchema2;
  return parts;
}

base::Result<std::string> CopyFromParts(const ImageParts& parts, const std::string& dest) {
  testing_support::FakeImageSource seed;
  seed.SetManifest(parts.manifest, parts.manifest_type);
  seed.AddBlob(parts.config);
  for (const std::string& l : parts.layers) seed.AddBlob(l);
  // The reference borrows `seed`, which is declared earlier and so outlives it and the copy.
  testing::HandingReference src_ref("seed", &seed, nullptr);
  std::unique_ptr<types::ImageReference> dest_ref =
      TRY(Parse(dest));
  base::io::StringWriter report;
  // The options hold a pointer to the writer, so the text is taken only after Image has returned.
  // If the copy fails, the error is returned and the report is lost.
  Options options{.ReportWriter = &report};
  TRY(Image(*testing::AcceptAnything(), *dest_ref, src_ref, &options));
  return report.Take();
}

// The destination comes first, as in Image. Both arguments are plain strings, so the compiler will
// not notice if they are swapped.
base::Result<std::string> CopyImage(const std::string& dest, const std::string& src) {
  std::unique_ptr<types::ImageReference> dest_ref =
      TRY(Parse(dest));
  std::unique_ptr<types::ImageReference> src_ref =
      TRY(Parse(src));
  base::io::StringWriter report;
  Options options{.ReportWriter = &report};
  TRY(Image(*testing::AcceptAnything(), *dest_ref, *src_ref, &options));
  return report.Take();
}

base::Result<ImageParts> ReadBack(const std::string& name) {
  std::unique_ptr<types::ImageReference> ref = TRY(Parse(name));
  std::unique_ptr<types::ImageSource> src = TRY(ref->NewImageSource(nullptr));
  // Kept without TRY so that the source is closed even after a failed read. If closing fails as
  // well, that error is the one returned.
  base::Result<ImageParts> parts = testing_support::ReadImage(*src);
  TRY(src->Close());
  return parts;
}

namespace {

// A progress bar on a writer that is no terminal: "12 kB" or "12 kB / 12 kB".
bool IsBarLine(std::string_view line) {
  // Consumes one quantity from the front of `line`, which it changes through the capture. For "1.5
  // MB / 3 MB" the first call leaves " / 3 MB", three characters are dropped, and the second call
  // leaves nothing, so the line counts as a bar.
  auto count = [&line]() {
    size_t digits = 0;
    while (digits < line.size() && (std::isdigit(static_cast<unsigned char>(line[digits])) ||
                                    line[digits] == '.')) {
      ++digits;
    }
    // At the end of the line substr gives an empty view and does not throw, so a bare "12" is
    // refused here.
    if (digits == 0 || line.substr(digits, 1) != " ") return false;
    line.remove_prefix(digits + 1);
    // The unit prefix is optional: "7 B" passes as well as "7 kB".
    if (!line.empty() && std::string_view("kMGT").find(line[0]) != std::string_view::npos) {
      line.remove_prefix(1);
    }
    if (!line.starts_with("B")) return false;
    line.remove_prefix(1);
    return true;
  };
  if (!count()) return false;
  if (line.empty()) return true;
  if (!line.starts_with(" / ")) return false;
  line.remove_prefix(3);
  return count() && line.empty();
}

}  // namespace

std::vector<std::string> ReportLines(const std::string& report) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    // A last line without a newline is still taken, while a final newline adds no empty line.
    // Progress bars are dropped because their presence and numbers would upset an exact
    // comparison.
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    if (!IsBarLine(line)) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool IsCompressed(const std::string& blob) {
  // Recognizes only gzip with the deflate method; other formats count as uncompressed. The size
  // test keeps short blobs from being read past their end, and comparing with char literals works
  // whether char is signed or not.
  return blob.size() >= 3 && blob[0] == '\x1f' && blob[1] == '\x8b' && blob[2] == '\x08';
}

std::string Uncompressed(const std::string& blob) {
  if (!IsCompressed(blob)) return blob;
  return testing::Gunzip(blob);
}

base::Result<Inspected> Inspect(const testing_support::DockerEngine& engine,
                                const std::string& name) {
  base::RunOutput out = TRY(engine.Docker({"image", "inspect", name}));
  base::Json j = TRY(base::ParseJson(out.out));
  // One name was asked for, so exactly one element is expected in the array.
  if (!j.is_array() || j.size() != 1) return base::Error::New("unexpected inspect output");
  Inspected in;
  TRY(base::ReadField(j[0], "Id", &in.id));
  TRY(base::ReadField(j[0], "RepoTags", &in.repo_tags));
  if (const base::Json* rootfs = base::FindMember(j[0], "RootFS")) {
    TRY(base::ReadField(*rootfs, "Layers", &in.layers));
  }
  return in;
}

base::Result<TarMembers> ReadTar(const std::string& path) {
  base::Fd fd = TRY(base::Open(path, O_RDONLY));
  // The reader uses the descriptor without owning it; `fd` is declared first, so it is closed
  // after the reader is gone, on error returns too.
  base::io::FdReader file(fd.get());
  storage::pkg::tar::Reader r(file);
  TarMembers out;
  for (;;) {
    std::optional<storage::pkg::tar::Header> h = TRY(r.Next());
    if (!h) break;
    std::string data = TRY(base::io::ReadAll(r));
    out.names.push_back(h->name);
    // If a name occurs twice, the first content is kept, whereas `names` records both occurrences
    // in archive order.
    out.data.try_emplace(h->name, std::move(data));
  }
  return out;
}

void ExpectCopied(const Kind& kind, const Place& place, const std::string& name,
                  const ImageParts& from, const std::string& report,
                  const testing_support::DockerEngine* engine) {
  // The seed's schema-2 manifest is not in the list of "oci", so it counts as converted and the
  // OCI type is wanted. For "dir" the list is empty and the type stays.
  const bool conversion = !kind.accepts.empty() &&
                          std::find(kind.accepts.begin(), kind.accepts.end(),
                                    from.manifest_type) == kind.accepts.end();
  const bool compressing =
      kind.compresses && std::any_of(from.layers.begin(), from.layers.end(),
                                     [](const std::string& l) { return !IsCompressed(l); });
  const std::string type = conversion ? kind.accepts.front() : from.manifest_type;
  const Listed listed = ListedIn(from.manifest);
  const std::vector<std::string> diff_ids = DiffIDsOf(from.layers);
  // Each branch fills this in for the report check at the end. A failed ASSERT leaves the
  // function, so that check is then skipped.
  std::string written_config;  // digest of the configuration written

  switch (kind.check) {
    case Kind::Check::kReadBack: {
      auto got = ReadBack(place.Name(kind, name, true));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->manifest_type, type);
      // Byte equality holds only for an untouched image: a conversion rewrites the manifest, and
      // compressing a layer changes the digest and size it lists.
      if (!conversion && !compressing) {
        EXPECT_EQ(got->manifest, from.manifest);
        EXPECT_EQ(got->config, from.config);
      }
      // Has to be an ASSERT, because the loop indexes the layers read back by the source's count.
      ASSERT_EQ(got->layers.size(), from.layers.size());
      for (size_t i = 0; i < from.layers.size(); ++i) {
        SCOPED_TRACE(i);
        if (kind.compresses && !IsCompressed(from.layers[i])) {
          EXPECT_TRUE(IsCompressed(got->layers[i]));
          // The gzip bytes depend on the compressor, so the unpacked content is compared. The
          // source layer is known to be plain in this branch.
          EXPECT_EQ(Uncompressed(got->layers[i]), from.layers[i]);
        } else {
          // EXPECT_EQ would print both layers on failure, tens of thousands of bytes for the
          // seed's second one.
          EXPECT_TRUE(got->layers[i] == from.layers[i]);
        }
      }
      // Holds after conversion and compression too, because neither changes the unpacked tars.
      EXPECT_EQ(ConfigDiffIDs(got->config), diff_ids);
      written_config = ListedIn(got->manifest).config;
      break;
    }
    case Kind::Check::kArchiveFile: {
      // A docker-archive source would give a manifest of its own making;
      // the file itself shows what was written.
      auto tar = ReadTar(place.ArchivePath(name));
      ASSERT_TRUE(tar.ok()) << tar.error().Message();
      ASSERT_TRUE(tar->data.contains("manifest.json"));
      auto items = base::ParseJson(tar->data["manifest.json"]);
      ASSERT_TRUE(items.ok());
      ASSERT_TRUE(items->is_array() && items->size() == 1) << tar->data["manifest.json"];
      std::string config;
      std::vector<std::string> repo_tags, layers;
      ASSERT_TRUE(base::ReadField((*items)[0], "Config", &config).ok());
      ASSERT_TRUE(base::ReadField((*items)[0], "RepoTags", &repo_tags).ok());
      ASSERT_TRUE(base::ReadField((*items)[0], "Layers", &layers).ok());
      EXPECT_THAT(repo_tags, ::testing::ElementsAre("docker.io/" + RepoTag(name)));
      // Layers are never compressed or converted on the way in.
      EXPECT_EQ(layers, listed.layers);
      // The EXPECT_EQ above does not stop the test, so both lengths bound the loop. A layer absent
      // from the tar reads as an empty string here and fails the comparison.
      for (size_t i = 0; i < layers.size() && i < from.layers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(tar->data[layers[i]] == from.layers[i]);
      }
      if (!conversion) {
        EXPECT_EQ(config, listed.config);
        EXPECT_EQ(tar->data[config], from.config);
      }
      // The configuration's member name must be its own digest, which can be checked even when a
      // conversion made a new configuration.
      EXPECT_EQ(Sha(tar->data[config]), config);
      EXPECT_EQ(ConfigDiffIDs(tar->data[config]), diff_ids);
      written_config = config;
      break;
    }
    case Kind::Check::kEngine: {
      ASSERT_NE(engine, nullptr);
      auto in = Inspect(*engine, RepoTag(name));
      ASSERT_TRUE(in.ok()) << in.error().Message();
      // The engine may hold further tags for the same image, so this one needs only to be among
      // them.
      EXPECT_THAT(in->repo_tags, ::testing::Contains(RepoTag(name)));
      EXPECT_EQ(in->layers, diff_ids);
      if (!conversion) {
        // The image ID is compared with the configuration digest, which stays the same only
        // without a conversion.
        EXPECT_EQ(in->id, listed.config);
      }
      written_config = in->id;
      break;
    }
  }
  // Blob lines carry the source's digests even where the destination stored a compressed layer
  // under another one; only the configuration line follows what was written.
  EXPECT_EQ(ReportLines(report), WantedReport(listed.layers, written_config)) << report;
}

}  // namespace image::copy::e2e
