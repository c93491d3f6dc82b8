#pragma once

#include <memory>
#include <string>

#include "storage/drivers/driver.h"

namespace storage::drivers {

// Gives a ProtoDriver the four diff operations by mounting a layer (and its
// parent) through the driver and comparing the trees. Every mount it makes
// uses an empty mount label.
class NaiveDiffDriver final : public Driver {
 public:
  NaiveDiffDriver(std::unique_ptr<ProtoDriver> driver, IDMapList uid_maps, IDMapList gid_maps);

  // The wrapped driver.
  ProtoDriver& Wrapped() { return *driver_; }

  std::string String() const override { return driver_->String(); }
  base::Result<> Create(const std::string& id, const std::string& parent,
                        const std::string& mount_label, const StorageOptions& opts) override {
    return driver_->Create(id, parent, mount_label, opts);
  }
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const StorageOptions& opts) override {
    return driver_->CreateReadWrite(id, parent, mount_label, opts);
  }
  base::Result<> Remove(const std::string& id) override { return driver_->Remove(id); }
  base::Result<std::string> Get(const std::string& id, const std::string& mount_label) override {
    return driver_->Get(id, mount_label);
  }
  base::Result<> Put(const std::string& id) override { return driver_->Put(id); }
  bool Exists(const std::string& id) override { return driver_->Exists(id); }
  StatusRows Status() override { return driver_->Status(); }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override {
    return driver_->Metadata(id);
  }
  base::Result<> Cleanup() override { return driver_->Cleanup(); }
  std::vector<std::string> AdditionalImageStores() override {
    return driver_->AdditionalImageStores();
  }

  // The tar of the whole layer (no parent) or of its changes against the
  // parent. The layer stays mounted until the stream is closed or dropped,
  // which must happen before this driver is destroyed.
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& id,
                                                           const std::string& parent) override;
  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string& id,
                                                          const std::string& parent) override;
  // Applies the layer tar through the layer-apply child; the parent is not
  // used.
  base::Result<int64_t> ApplyDiff(const std::string& id, const std::string& parent,
                                  base::io::Reader& diff) override;
  base::Result<int64_t> DiffSize(const std::string& id, const std::string& parent) override;

 private:
  std::unique_ptr<ProtoDriver> driver_;
  IDMapList uid_maps_;
  IDMapList gid_maps_;
};

}  // namespace storage::drivers
