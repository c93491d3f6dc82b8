/*
 * Moves images through the destination and source interfaces and checks each blob on the way, so
 * that a transport's round trip can be compared byte for byte. MakeOCIImage builds the parts in
 * memory, WriteImage stores them blobs first, and ReadImage follows the stored manifest's
 * descriptors to fetch them again. Digests tie the parts together, so layers are built before the
 * configuration and the configuration before the manifest. The remaining helpers compress data,
 * resolve paths, run programs and turn a directory tree into a comparable map.
 */
#include "testing/image_copy.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/fd.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "storage/pkg/archive/compression.h"
#include "testing/hostile_tars.h"

namespace testing_support {
namespace {

using base::Error;
using base::Result;
using image::types::BlobInfo;

// Only the size is announced, so the destination has to work out the digest itself; its answer is
// compared with one computed here from the same bytes.
Result<> PutOne(image::types::ImageDestination& dest, const std::string& blob) {
  base::io::StringReader r(blob);
  BlobInfo got = TRY(dest.PutBlob(r, BlobInfo{.Size = static_cast<int64_t>(blob.size())}));
  base::digest::Digest want = base::digest::FromBytes(blob);
  if (got.Digest != want || got.Size != static_cast<int64_t>(blob.size())) {
    return Error::Format("PutBlob answered {} {} for a blob of {} {}", got.Digest.String(),
                         got.Size, want.String(), blob.size());
  }
  return base::Ok();
}

Result<std::string> GetOne(image::types::ImageSource& src, const base::Json& descriptor) {
  if (!descriptor.is_object() || !descriptor.contains("digest") ||
      !descriptor["digest"].is_string() || !descriptor.contains("size")) {
    return Error::New("descriptor without digest and size");
  }
  base::digest::Digest digest(descriptor["digest"].get<std::string>());
  int64_t size = descriptor["size"].get<int64_t>();
  auto blob = TRY(src.GetBlob(BlobInfo{.Digest = digest, .Size = size}));
  auto bytes = base::io::ReadAll(*blob.stream);
  // Closed before the read result is examined, so the stream is closed after a failed read too.
  // The read error is reported first, then a close error.
  auto closed = blob.stream->Close();
  if (!bytes) return bytes.error();
  TRY(std::move(closed));
  if (base::digest::FromBytes(*bytes) != digest) {
    return Error::Format("blob {} read back with other bytes", digest.String());
  }
  // Two sizes are checked: the number of bytes read and the size the source claimed. Either one
  // differing from the descriptor fails.
  if (static_cast<int64_t>(bytes->size()) != size || blob.size != size) {
    return Error::Format("blob {} of size {} read back as {} bytes, reported {}", digest.String(),
                         size, bytes->size(), blob.size);
  }
  return std::move(*bytes);
}

void WriteDescriptor(base::JsonWriter& w, std::string_view type, const std::string& blob) {
  w.BeginObject();
  w.Field("mediaType", type);
  w.Field("digest", base::digest::FromBytes(blob).String());
  w.Field("size", static_cast<int64_t>(blob.size()));
  w.EndObject();
}

}  // namespace

Result<> WriteImage(image::types::ImageDestination& dest, const ImageParts& parts) {
  // Blobs precede the manifest because it names them by digest. A layer listed twice is put twice.
  for (const std::string& layer : parts.layers) TRY(PutOne(dest, layer));
  if (!parts.config.empty()) TRY(PutOne(dest, parts.config));
  TRY(dest.PutManifest(parts.manifest));
  TRY(dest.PutSignatures(parts.signatures));
  return dest.Commit();
}

Result<ImageParts> ReadImage(image::types::ImageSource& src) {
  ImageParts parts;
  auto m = TRY(src.GetManifest());
  parts.manifest = std::move(m.bytes);
  parts.manifest_type = std::move(m.mime_type);
  base::Json manifest = TRY(base::ParseJson(parts.manifest));
  // A manifest without "config" or "layers" is no error: the matching part stays empty and no blob
  // is fetched for it.
  if (manifest.contains("config")) parts.config = TRY(GetOne(src, manifest["config"]));
  if (manifest.contains("layers")) {
    for (const base::Json& d : manifest["layers"]) parts.layers.push_back(TRY(GetOne(src, d)));
  }
  parts.signatures = TRY(src.GetSignatures(base::Context::Background()));
  return parts;
}

// The fixed dates make equal input give equal configuration bytes, and so the same digest.
// manifest_type stays empty here, yet operator== compares it, so comparing whole values with
// ReadImage's result needs it set alike on both sides.
ImageParts MakeOCIImage(const std::vector<std::string>& layer_tars, bool gzip) {
  ImageParts parts;
  for (const std::string& tar : layer_tars) parts.layers.push_back(gzip ? Gzip(tar) : tar);

  base::JsonWriter config;
  config.BeginObject();
  config.Field("created", "2020-01-01T00:00:00Z");
  config.Field("architecture", "amd64");
  config.Field("os", "linux");
  config.Key("config");
  config.BeginObject();
  config.Field("Env", std::vector<std::string>{"PATH=/bin"});
  config.EndObject();
  config.Key("rootfs");
  config.BeginObject();
  config.Field("type", "layers");
  config.Key("diff_ids");
  config.BeginArray();
  // These digests cover the uncompressed tars, while the manifest's layer descriptors cover the
  // stored bytes. The two agree only when `gzip` is false.
  for (const std::string& tar : layer_tars) config.String(base::digest::FromBytes(tar).String());
  config.EndArray();
  config.EndObject();
  config.Key("history");
  config.BeginArray();
  // One history entry per layer, numbered from the base: two tars give "layer 0" and "layer 1".
  for (size_t i = 0; i < layer_tars.size(); ++i) {
    config.BeginObject();
    config.Field("created", "2020-01-01T00:00:00Z");
    config.Field("created_by", "layer " + std::to_string(i));
    config.EndObject();
  }
  config.EndArray();
  config.EndObject();
  // The configuration has to be finished here, since the manifest carries the digest and size of
  // its final bytes.
  parts.config = config.Finish().value();

  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 2);
  w.Key("config");
  WriteDescriptor(w, "application/vnd.oci.image.config.v1+json", parts.config);
  w.Key("layers");
  w.BeginArray();
  for (const std::string& layer : parts.layers) {
    WriteDescriptor(w,
                    gzip ? "application/vnd.oci.image.layer.v1.tar+gzip"
                         : "application/vnd.oci.image.layer.v1.tar",
                    layer);
  }
  w.EndArray();
  w.EndObject();
  parts.manifest = w.Finish().value();
  return parts;
}

// The tar holds the file entry alone, with no entry for "etc" itself.
ImageParts SmallImage(std::string_view motd) {
  return MakeOCIImage({BuildTar({TarFile("etc/motd", std::string(motd))})});
}

std::string Gzip(std::string_view data) {
  base::io::StringWriter out;
  auto w = storage::pkg::archive::CompressStream(out, storage::pkg::archive::Gzip);
  // Close writes out the end of the stream, so it must succeed before the output is taken. A
  // failure gives an empty string, which is never a valid gzip stream.
  if (!w || !(*w)->Write(data) || !(*w)->Close()) return {};
  return out.Take();
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed below; freeing null after a
  // failure does nothing.
  char* p = ::realpath(path.c_str(), nullptr);
  std::string out = p ? p : "";
  ::free(p);
  return out;
}

base::Result<std::string> RunTool(std::vector<std::string> args) {
  // `args` must not be empty. Initializers run in the order written, so the path is copied from
  // the front before the vector is moved away.
  base::ProcessOptions opts{.path = args.front(), .args = std::move(args)};
  auto out = base::Run(opts);
  if (!out) {
    // The pointer is null when the failure was not a program's exit; the message then carries no
    // standard error text.
    const auto* exit = out.error().As<base::ExitError>();
    return out.error().Wrapf("{}: {}", opts.path, exit ? exit->stderr_text : "");
  }
  return std::move(out->out);
}

namespace {

void Describe(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>& out) {
  auto names = base::ReadDirNames(rel.empty() ? root : root + "/" + rel);
  if (!names) {
    // For a subdirectory this replaces the "dir" line its parent just stored; for the root it is
    // stored under the empty key.
    out[rel] = "unreadable: " + names.error().Message();
    return;
  }
  for (const std::string& name : *names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + child;
    struct stat st;
    // lstat describes a link itself, so a link to a directory is not entered and the walk can
    // neither leave the tree nor loop.
    if (::lstat(path.c_str(), &st) != 0) {
      out[child] = "lstat failed";
      continue;
    }
    // The mask keeps the set-ID and sticky bits along with the permissions. Modification times are
    // left out, so trees written at different moments can still match. A file may read "mode 644
    // owner 0:0 file hi".
    std::string d = fmt::format("mode {:o} owner {}:{} ", st.st_mode & 07777, st.st_uid, st.st_gid);
    if (S_ISDIR(st.st_mode)) {
      out[child] = d + "dir";
      Describe(root, child, out);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // readlink adds no terminator, so the buffer is cut to the returned length, or to nothing on
      // failure.
      target.resize(n < 0 ? 0 : static_cast<size_t>(n));
      out[child] = d + "symlink to " + target;
    } else if (S_ISREG(st.st_mode)) {
      out[child] = d + "file " + base::ReadFile(path).value_or("<unreadable>");
    } else {
      // Only the file type bits are shown, in octal: a FIFO gives "special 10000".
      out[child] = d + fmt::format("special {:o}", st.st_mode & S_IFMT);
    }
  }
}

}  // namespace

// The map sorts by path, so the order in which directories list their names has no effect on a
// comparison.
std::map<std::string, std::string> DescribeTree(const std::string& root) {
  std::map<std::string, std::string> out;
  Describe(root, "", out);
  return out;
}

}  // namespace testing_support
