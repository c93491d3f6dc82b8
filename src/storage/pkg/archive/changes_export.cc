// The export of a change list as a layer tar.

#include <time.h>

#include <thread>

#include "base/log.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/archive/internal/changes_fs.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive {
namespace {

// The read end of a pipe whose writer is a task owned by this stream.
// Closing the read end first makes the task's writes fail, so the join that
// follows cannot wait on a reader that is gone.
class ProducerStream final : public base::io::ReadCloser {
 public:
  ProducerStream(std::unique_ptr<base::io::PipeReader> reader, std::thread producer)
      : reader_(std::move(reader)), producer_(std::move(producer)) {}
  // A stream dropped without Close still joins here; destroying a joinable std::thread would
  // terminate the process.
  ~ProducerStream() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override { return reader_->Read(buf); }

  base::Result<> Close() override {
    auto closed = reader_->Close();
    // False once joined, so a repeated Close, such as the destructor's after an explicit one,
    // skips the join.
    if (producer_.joinable()) producer_.join();
    return closed;
  }

 private:
  std::unique_ptr<base::io::PipeReader> reader_;
  std::thread producer_;
};

tar::Time Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {.sec = ts.tv_sec, .nsec = ts.tv_nsec};
}

// "/a/b" gives "a/.wh.b".
std::string WhiteoutName(const std::string& path) {
  std::string dir = internal::PathDir(path);
  // For "/gone" the directory is "/", so the joined text "//.wh.gone" is cleaned to "/.wh.gone"
  // and then loses its leading slash.
  std::string name = internal::CleanPath(dir + "/.wh." + internal::PathBase(path));
  return name.starts_with("/") ? name.substr(1) : name;
}

// Runs on the producer thread. A failed entry is logged and the loop goes on with the next one, so
// the caller gets no error from here.
void WriteChanges(const std::string& dir, std::vector<Change> changes,
                  const idtools::IDMappings& mappings, base::io::PipeWriter& out) {
  TarAppender appender(mappings, out, std::nullopt);
  // A directory's path is a prefix of its contents' paths, so sorting puts it ahead of them. The
  // sort sees the change paths, not the whiteout names.
  SortChangesByPath(changes);
  for (const auto& change : changes) {
    if (change.Kind == ChangeDelete) {
      tar::Time now = Now();
      tar::Header h;
      // Fields not set here keep their defaults, which leaves the whiteout with size, mode and
      // owner 0.
      h.typeflag = tar::kTypeRegA;
      h.name = WhiteoutName(change.Path);
      h.mod_time = now;
      h.access_time = now;
      h.change_time = now;
      if (auto written = appender.WriteHeader(h); !written.ok()) {
        base::log::Debugf("Can't write whiteout header: {}", written.error().Message());
      }
      continue;
    }
    std::string path = internal::JoinUnder(dir, change.Path);
    // Archive names are relative: "/d/f" on the change list becomes "d/f".
    std::string name = change.Path.starts_with("/") ? change.Path.substr(1) : change.Path;
    if (auto added = appender.AddTarFile(path, name); !added.ok()) {
      base::log::Debugf("Can't add file {} to tar: {}", path, added.error().Message());
    }
  }
  if (auto closed = appender.Close(); !closed.ok()) {
    base::log::Debugf("Can't close layer: {}", closed.error().Message());
  }
}

}  // namespace

base::Result<std::unique_ptr<base::io::ReadCloser>> ExportChanges(const std::string& dir,
                                                                  std::vector<Change> changes,
                                                                  idtools::IDMapList uid_maps,
                                                                  idtools::IDMapList gid_maps) {
  auto [reader, writer] = base::io::NewPipe();
  // The task may outlive this call, so it holds its own copy of dir and takes over the list, the
  // mappings and the writer. It is mutable because the list is moved out again.
  std::thread producer([dir, changes = std::move(changes),
                        mappings = idtools::IDMappings(std::move(uid_maps), std::move(gid_maps)),
                        writer = std::move(writer)]() mutable {
    WriteChanges(dir, std::move(changes), mappings, *writer);
    // Follows the appender's Close inside WriteChanges, so the end of the archive is in the pipe
    // before the reader meets the end of the stream.
    if (auto closed = writer->Close(); !closed.ok()) {
      base::log::Debugf("failed close Changes writer: {}", closed.error().Message());
    }
  });
  return std::unique_ptr<base::io::ReadCloser>(
      std::make_unique<ProducerStream>(std::move(reader), std::move(producer)));
}

}  // namespace storage::pkg::archive
