/*
 * Builds the four diff operations from Get and Put on the wrapped driver together with the archive
 * package. An operation mounts the layer, works on the returned directory and pairs each
 * successful Get with one Put through a scope guard, so early error returns release what was
 * mounted. Diff hands its last Put over to the stream it returns, since the tar may still read
 * layer files after the call.
 */
#include "storage/drivers/fsdiff.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/scope_guard.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"

namespace storage::drivers {

namespace {

// A tar stream whose close also releases the layer mounted for it.
class PutOnClose final : public base::io::ReadCloser {
 public:
  PutOnClose(std::unique_ptr<base::io::ReadCloser> tar, ProtoDriver& driver, std::string id)
      : tar_(std::move(tar)), driver_(driver), id_(std::move(id)) {}
  // The result is dropped because a destructor can't report it; a caller that needs the close
  // error must call Close itself first.
  ~PutOnClose() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override { return tar_->Read(buf); }

  base::Result<> Close() override {
    if (closed_) return base::Ok();
    // Set before the work, so that a repeated Close, or the destructor after an explicit Close,
    // returns Ok without a second Put.
    closed_ = true;
    // The tar is closed before the layer is released, and the Put runs even when this close fails;
    // only the close error reaches the caller.
    auto err = tar_->Close();
    (void)driver_.Put(id_);
    return err;
  }

 private:
  std::unique_ptr<base::io::ReadCloser> tar_;
  ProtoDriver& driver_;
  std::string id_;
  bool closed_ = false;
};

}  // namespace

NaiveDiffDriver::NaiveDiffDriver(std::unique_ptr<ProtoDriver> driver, IDMapList uid_maps,
                                 IDMapList gid_maps)
    : driver_(std::move(driver)), uid_maps_(std::move(uid_maps)), gid_maps_(std::move(gid_maps)) {}

base::Result<std::unique_ptr<base::io::ReadCloser>> NaiveDiffDriver::Diff(
    const std::string& id, const std::string& parent) {
  std::string layer_fs = TRY(driver_->Get(id, ""));
  // Armed only after Get succeeded, so a failed Get is never matched by a Put.
  base::ScopeGuard put_layer([&] { (void)driver_->Put(id); });

  std::unique_ptr<base::io::ReadCloser> tar;
  if (parent.empty()) {
    tar = TRY(pkg::archive::Tar(layer_fs, pkg::archive::Compression::Uncompressed));
  } else {
    std::string parent_fs = TRY(driver_->Get(parent, ""));
    // Lives in this block only, so the parent is released before Diff returns; the export is given
    // the layer's directory and the change list, not the parent's.
    base::ScopeGuard put_parent([&] { (void)driver_->Put(parent); });
    auto changes = TRY(pkg::archive::ChangesDirs(layer_fs, parent_fs));
    tar = TRY(pkg::archive::ExportChanges(layer_fs, std::move(changes), uid_maps_, gid_maps_));
  }
  // Until here a failing TRY still releases the layer through the guard; from here the Put belongs
  // to PutOnClose.
  put_layer.Dismiss();
  return std::unique_ptr<base::io::ReadCloser>(
      std::make_unique<PutOnClose>(std::move(tar), *driver_, id));
}

base::Result<std::vector<pkg::archive::Change>> NaiveDiffDriver::Changes(
    const std::string& id, const std::string& parent) {
  std::string layer_fs = TRY(driver_->Get(id, ""));
  base::ScopeGuard put_layer([&] { (void)driver_->Put(id); });
  std::string parent_fs;
  if (!parent.empty()) {
    parent_fs = TRY(driver_->Get(parent, ""));
  }
  // If the parent's Get fails, TRY has already returned and only the layer is released. Without a
  // parent, parent_fs stays empty and there is nothing to put.
  base::ScopeGuard put_parent([&] {
    if (!parent.empty()) (void)driver_->Put(parent);
  });
  return pkg::archive::ChangesDirs(layer_fs, parent_fs);
}

base::Result<int64_t> NaiveDiffDriver::ApplyDiff(const std::string& id, const std::string&,
                                                 base::io::Reader& diff) {
  std::string layer_fs = TRY(driver_->Get(id, ""));
  base::ScopeGuard put_layer([&] { (void)driver_->Put(id); });

  pkg::archive::TarOptions options;
  options.UIDMaps = uid_maps_;
  options.GIDMaps = gid_maps_;
  auto start = std::chrono::steady_clock::now();
  base::log::Debugf("Start untar layer");
  int64_t size = TRY(pkg::chrootarchive::ApplyUncompressedLayer(layer_fs, diff, &options));
  base::log::Debugf(
      "Untar time: {}s",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return size;
}

base::Result<int64_t> NaiveDiffDriver::DiffSize(const std::string& id, const std::string& parent) {
  // Changes has released its mounts by the time it returns, so the layer is mounted again to let
  // ChangesSize look at the files.
  auto changes = TRY(Changes(id, parent));
  std::string layer_fs = TRY(driver_->Get(id, ""));
  base::ScopeGuard put_layer([&] { (void)driver_->Put(id); });
  return pkg::archive::ChangesSize(layer_fs, changes);
}

}  // namespace storage::drivers
