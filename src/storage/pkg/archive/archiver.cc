/*
 * Copies trees and single files by packing them into a tar stream and unpacking it at the
 * destination through the Archiver's Untar member. CopyWithTar accepts either kind: a directory
 * goes to TarUntar, anything else to CopyFileWithTar. Owners are translated through IDMappings
 * while unpacking for trees and archive files, but in the header for a single file, which is why
 * that path passes Untar no options.
 */
#include "storage/pkg/archive/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "storage/pkg/archive/internal/extract_entry.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive {

using internal::LexBase;
using internal::LexDir;
using internal::LexJoin;

base::Result<> Archiver::TarUntar(const std::string& src, const std::string& dst) const {
  base::log::Debugf("TarUntar({} {})", src, dst);
  auto stream = TRY(TarWithOptions(src, TarOptions{.Compression = Uncompressed}));
  TarOptions opts{.UIDMaps = IDMappings.UIDs(), .GIDMaps = IDMappings.GIDs()};
  // The result is held until the stream is closed, so a failed Untar closes it too.
  auto r = Untar(stream.get(), dst, &opts);
  (void)stream->Close();
  return r;
}

base::Result<> Archiver::UntarPath(const std::string& src, const std::string& dst) const {
  auto fd = TRY(base::Open(src, O_RDONLY));
  base::io::FdReader archive(fd.get());
  TarOptions opts{.UIDMaps = IDMappings.UIDs(), .GIDMaps = IDMappings.GIDs()};
  return Untar(&archive, dst, &opts);
}

base::Result<> Archiver::CopyWithTar(const std::string& src, const std::string& dst) const {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return base::Error::FromErrno("stat " + src);
  if (!S_ISDIR(st.st_mode)) return CopyFileWithTar(src, dst);
  idtools::IDPair root = IDMappings.RootPair();
  base::log::Debugf("Creating dest directory: {}", dst);
  TRY(idtools::MkdirAllAndChownNew(dst, 0755, root.UID, root.GID));
  base::log::Debugf("Calling TarUntar({}, {})", src, dst);
  return TarUntar(src, dst);
}

base::Result<> Archiver::CopyFileWithTar(const std::string& src, const std::string& dst) const {
  base::log::Debugf("CopyFileWithTar({}, {})", src, dst);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return base::Error::FromErrno("stat " + src);
  if (S_ISDIR(st.st_mode)) return base::Error::New("Can't copy a directory");
  std::string target = dst;
  // A trailing slash means "into this directory": copying "/x/f" to "into/" gives "into/f".
  if (!target.empty() && target.back() == '/') target = LexJoin(target, LexBase(src));
  std::string target_dir = LexDir(target);
  TRY(system::MkdirAll(target_dir, 0700));

  auto [reader, writer] = base::io::NewPipe();
  base::Result<> produced = base::Ok();
  // Writer and reader need to run at the same time, since nothing else drains the pipe. The thread
  // uses locals by reference, so it must be joined before they go away and before produced is
  // read.
  std::thread producer([&, w = writer.get()] {
    auto body = [&]() -> base::Result<> {
      auto fd = TRY(base::Open(src, O_RDONLY));
      struct stat fst;
      if (::fstat(fd.get(), &fst) != 0) return base::Error::FromErrno("stat " + src);
      tar::Header hdr = TRY(FileInfoHeader(LexBase(target), fst, ""));
      hdr.name = LexBase(target);
      hdr.mode &= 0xFFFFFFFF;
      TRY(internal::RemapIDs(IDMappings, hdr));
      tar::Writer tw(*w);
      TRY(tw.WriteHeader(hdr));
      base::io::FdReader file(fd.get());
      TRY(base::io::Copy(tw, file));
      return tw.Close();
    };
    produced = body();
    if (produced.ok()) {
      (void)w->Close();
    } else {
      // Passes the error through the pipe, so that Untar sees a failure and not a normal end of
      // input.
      w->CloseWithError(produced.error());
    }
  });
  auto untarred = Untar(reader.get(), target_dir, nullptr);
  // The producer may be blocked in a write that nobody will read; without this, the join could
  // wait forever.
  if (!untarred.ok()) reader->CloseWithError(untarred.error());
  producer.join();
  if (!untarred.ok()) return untarred;
  return produced;
}

base::Result<> UntarPath(const std::string& src, const std::string& dst) {
  Archiver a{.Untar = Untar, .IDMappings = {}};
  return a.UntarPath(src, dst);
}

}  // namespace storage::pkg::archive
