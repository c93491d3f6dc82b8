/*
 * Keeps each layer as a directory at HOME/dir/ID and fills a child by copying its parent's tree
 * when it is created. Init makes the home and returns the driver wrapped in NaiveDiffDriver, so
 * callers never hold the bare one. Create finds the parent through Get, which is where a missing
 * parent fails. Nothing about a layer is kept in memory: each question is answered by looking at
 * the directory, so Put and Cleanup have nothing to undo.
 */
#include "storage/drivers/vfs/vfs.h"

#include <sys/stat.h>

#include "base/temp.h"
#include "storage/drivers/fsdiff.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage::drivers::vfs {

namespace {

class VfsDriver final : public ProtoDriver {
 public:
  VfsDriver(std::string home, IDMapList uid_maps, IDMapList gid_maps)
      : home_(std::move(home)), uid_maps_(std::move(uid_maps)), gid_maps_(std::move(gid_maps)) {}

  std::string String() const override { return "vfs"; }

  base::Result<> Create(const std::string& id, const std::string& parent, const std::string&,
                        const StorageOptions& opts) override {
    if (!opts.empty()) return base::Error::New("--storage-opt is not supported for vfs");
    // The ID becomes a path component in Dir, so it is checked before any path is built from it;
    // the parent's ID gets the same check.
    TRY(CheckLayerID(id));
    if (!parent.empty()) TRY(CheckLayerID(parent));
    std::string dir = Dir(id);
    auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps_, gid_maps_));
    // The shared directory is 0700, so an unrelated user cannot reach a layer through it even
    // though each layer's root is 0755.
    TRY(pkg::idtools::MkdirAllAs(home_ + "/dir", 0700, uid, gid));
    TRY(pkg::idtools::MkdirAs(dir, 0755, uid, gid));
    if (parent.empty()) return base::Ok();
    // Get both proves that the parent is a directory and supplies its path; the parent's ID is put
    // in front of any error.
    std::string parent_dir = TRY_WRAP(Get(parent, ""), "{}", parent);
    // The copy keeps the owners the parent's files have: no ID mapping.
    auto archiver = pkg::chrootarchive::NewArchiver(pkg::idtools::IDMappings{});
    return archiver.CopyWithTar(parent_dir, dir);
  }

  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }

  base::Result<> Remove(const std::string& id) override {
    TRY(CheckLayerID(id));
    // Removing a layer that was never created succeeds.
    return base::RemoveAll(Dir(id));
  }

  base::Result<std::string> Get(const std::string& id, const std::string&) override {
    TRY(CheckLayerID(id));
    std::string dir = Dir(id);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno("stat " + dir);
    if (!S_ISDIR(st.st_mode)) return base::Error::Format("{}: not a directory", dir);
    return dir;
  }

  base::Result<> Put(const std::string&) override { return base::Ok(); }

  bool Exists(const std::string& id) override {
    if (!CheckLayerID(id).ok()) return false;
    struct stat st;
    // An entry of any type counts here; Get is the one that insists on a directory.
    return ::stat(Dir(id).c_str(), &st) == 0;
  }

  StatusRows Status() override { return {}; }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {}; }

 private:
  std::string Dir(const std::string& id) const { return home_ + "/dir/" + id; }

  std::string home_;
  IDMapList uid_maps_;
  IDMapList gid_maps_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> Init(const std::string& home, const std::vector<std::string>&,
                                           const IDMapList& uid_maps, const IDMapList& gid_maps) {
  auto [uid, gid] = TRY(pkg::idtools::GetRootUIDGID(uid_maps, gid_maps));
  TRY(pkg::idtools::MkdirAllAs(home, 0700, uid, gid));
  return std::unique_ptr<Driver>(std::make_unique<NaiveDiffDriver>(
      std::make_unique<VfsDriver>(home, uid_maps, gid_maps), uid_maps, gid_maps));
}

void RegisterDriver() { (void)Register("vfs", Init); }

}  // namespace storage::drivers::vfs
