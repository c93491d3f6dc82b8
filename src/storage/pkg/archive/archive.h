#pragma once

// Layer tar creation: the options record shared by tar creation and
// extraction, whiteout conventions and their converter, the tar appender
// that writes one file as tar entries, and the producers that write a tree
// as a tar stream.
//
//   auto tar = TRY(archive::TarWithOptions(dir, {.Compression = archive::Gzip}));
//   TRY(base::io::Copy(out, *tar));
//   TRY(tar->Close());

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive {

// Whiteouts in a layer tar stream: ".wh." + NAME deletes NAME; names that
// begin ".wh..wh." are metadata, among them the opaque-directory marker and
// the directory that holds hard-link targets.
inline constexpr std::string_view WhiteoutPrefix = ".wh.";
inline constexpr std::string_view WhiteoutMetaPrefix = ".wh..wh.";
inline constexpr std::string_view WhiteoutLinkDir = ".wh..wh.plnk";
inline constexpr std::string_view WhiteoutOpaqueDir = ".wh..wh..opq";

// How whiteouts look in the tree on disk. In a tar stream they are always
// in the aufs form.
enum WhiteoutFormat : int {
  // Deletions and opaque directories are already ".wh." files.
  AUFSWhiteoutFormat = 0,
  // A deletion is a character device 0/0; an opaque directory carries
  // "trusted.overlay.opaque" = "y".
  OverlayWhiteoutFormat = 1,
};

// Options of tar creation and extraction. It crosses into the extraction
// children as JSON with the field names as keys.
struct TarOptions {
  // Creation: paths below the source to archive; empty means ".".
  std::vector<std::string> IncludeFiles;
  // Creation: exclusion patterns. Extraction: plain name prefixes.
  std::vector<std::string> ExcludePatterns;
  // Creation: compression of the produced stream.
  ::storage::pkg::archive::Compression Compression = Uncompressed;
  // Extraction: entries keep the extracting process as owner.
  bool NoLchown = false;
  idtools::IDMapList UIDMaps;
  idtools::IDMapList GIDMaps;
  // When present, every entry gets exactly this owner.
  std::optional<idtools::IDPair> ChownOpts;
  // Creation, for the include ".": archive the source itself as "./" and
  // put "./" in front of every other name.
  bool IncludeSourceDir = false;
  ::storage::pkg::archive::WhiteoutFormat WhiteoutFormat = AUFSWhiteoutFormat;
  // Extraction: refuse to replace a directory by a non-directory and the
  // reverse.
  bool NoOverwriteDirNonDir = false;
  // Creation: per include path, the text that replaces it in entry names.
  std::optional<std::map<std::string, std::string>> RebaseNames;
  // Extraction: running in a user namespace, so devices are skipped.
  bool InUserNS = false;

  bool operator==(const TarOptions&) const = default;
};

// The JSON form: an object with the twelve field names as keys; absent
// lists and maps as null, except ExcludePatterns, always a list ([] when
// empty); ChownOpts as null or {"UID","GID"}; ID maps as
// {"container_id","host_id","size"}.
base::Result<std::string> EncodeTarOptions(const TarOptions& opts);
// Reads the JSON form leniently (case-insensitive keys, unknown keys
// ignored, null keeps the default).
base::Result<TarOptions> DecodeTarOptions(std::string_view json);

// Translates between the overlay and aufs whiteout forms.
class TarWhiteoutConverter {
 public:
  virtual ~TarWhiteoutConverter() = default;
  // Extraction: given a header and its target path on disk, whether the
  // entry is to be written as a file. A false answer means the converter
  // made what the entry stands for.
  virtual base::Result<bool> ConvertRead(const tar::Header& h, const std::string& path) = 0;
  // Creation: may change the header and may return one extra header to
  // write after it.
  virtual base::Result<std::optional<tar::Header>> ConvertWrite(tar::Header& h,
                                                                const std::string& path,
                                                                const struct stat& st) = 0;
};

// The converter for WhiteoutFormat, or null when none is needed.
std::unique_ptr<TarWhiteoutConverter> GetWhiteoutConverter(WhiteoutFormat format);

// Builds a header from a file's status: the name (with "/" added for a
// directory), permission and set-ID bits plus the file-type bits, owner
// IDs, times, the size of a regular file, `link` for a symbolic link and
// device numbers for devices. A socket has the zero type flag.
base::Result<tar::Header> FileInfoHeader(const std::string& name, const struct stat& st,
                                         const std::string& link);

// Copies the "security.capability" attribute of `path` (not following a
// link) into the header's extended attributes, replacing them; read errors
// are ignored.
void ReadSecurityXattrToTarHeader(const std::string& path, tar::Header& h);

// Writes files as tar entries through one tar writer. Hard links are found
// by inode number, so the files are expected to lie on one file system.
class TarAppender {
 public:
  // `out` must outlive the appender.
  TarAppender(idtools::IDMappings mappings, base::io::Writer& out,
              std::optional<idtools::IDPair> chown_opts);
  TarAppender(const TarAppender&) = delete;
  TarAppender& operator=(const TarAppender&) = delete;

  // Writes the entries of the file at `path` under the archive name `name`.
  // A file that cannot be examined, mapped or opened is not written at all.
  base::Result<> AddTarFile(const std::string& path, const std::string& name);
  // As AddTarFile for a file already examined (`st` from lstat): `dirfd` and
  // `base` locate it for the *at calls (AT_FDCWD and `path` will do), and
  // `path` names it in errors and attribute reads.
  base::Result<> AddTarFileAt(int dirfd, const std::string& base, const std::string& path,
                              const std::string& name, const struct stat& st);
  // Writes a header as it is (for whiteout entries of change lists).
  base::Result<> WriteHeader(const tar::Header& h) { return tar_writer_.WriteHeader(h); }
  // Writes the end of the archive; the output stays open.
  base::Result<> Close() { return tar_writer_.Close(); }

  void SetWhiteoutConverter(std::unique_ptr<TarWhiteoutConverter> c) {
    whiteout_converter_ = std::move(c);
  }

 private:
  tar::Writer tar_writer_;
  std::vector<char> buffer_;  // file contents are copied through it
  std::unordered_map<uint64_t, std::string> seen_files_;
  idtools::IDMappings id_mappings_;
  std::optional<idtools::IDPair> chown_opts_;
  std::unique_ptr<TarWhiteoutConverter> whiteout_converter_;
};

// A tar stream of `path` with only `compression` set.
base::Result<std::unique_ptr<base::io::ReadCloser>> Tar(const std::string& path,
                                                        Compression compression);

// A tar stream of `src` as the options say, written by a task owned by the
// returned stream; closing the stream early stops the task and waits for
// it. Bad exclusion patterns and unsupported compression fail here;
// anything that goes wrong while the tree is written is logged and the file
// left out, and the stream ends normally.
base::Result<std::unique_ptr<base::io::ReadCloser>> TarWithOptions(const std::string& src,
                                                                   TarOptions options);

// The directory part and last element of a cleaned path; a path whose last
// element is "." keeps it: "/a/b/c" gives "/a/b" and "c"; "/a/." gives "/a"
// and ".".
std::pair<std::string, std::string> SplitPathDirEntry(const std::string& path);

}  // namespace storage::pkg::archive
