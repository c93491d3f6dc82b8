#pragma once

// A graph driver for catalogue tests: every layer is a plain directory under
// the home, ApplyDiff unpacks regular files, directories, symbolic and hard
// links itself (no child process, no ownership), and every call is logged so
// that a test can see what the catalogue asked for. Failures can be injected
// per operation.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/drivers/driver.h"

namespace testing_support {

class FakeDriver final : public storage::drivers::Driver {
 public:
  explicit FakeDriver(std::string home) : home_(std::move(home)) {}

  // The layer's directory.
  std::string Dir(const std::string& id) const { return home_ + "/" + id; }

  // Calls, as "Create id parent", "Get id", "Put id", "Remove id",
  // "ApplyDiff id parent", "Diff id parent".
  std::vector<std::string> calls;
  // Outstanding Gets per layer.
  std::map<std::string, int> gets;
  // When set, consulted before the operation of that name runs; an error is
  // returned as the operation's.
  std::function<base::Result<>(const std::string& op, const std::string& id)> fail;
  // When set, ApplyDiff calls it after every read of the stream (a test
  // that kills the process half-way waits here).
  std::function<void()> on_apply_read;

  std::string String() const override { return "fake"; }
  base::Result<> Create(const std::string& id, const std::string& parent,
                        const std::string& mount_label,
                        const storage::drivers::StorageOptions& opts) override;
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& mount_label,
                                 const storage::drivers::StorageOptions& opts) override {
    return Create(id, parent, mount_label, opts);
  }
  base::Result<> Remove(const std::string& id) override;
  base::Result<std::string> Get(const std::string& id, const std::string& mount_label) override;
  base::Result<> Put(const std::string& id) override;
  bool Exists(const std::string& id) override;
  storage::drivers::StatusRows Status() override { return {{"Backing Filesystem", "fake"}}; }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {}; }

  // The text "driver diff ID PARENT", so that tests tell it from a rebuild.
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string& id,
                                                           const std::string& parent) override;
  // One addition, "/ID".
  base::Result<std::vector<storage::pkg::archive::Change>> Changes(
      const std::string& id, const std::string& parent) override;
  // 42.
  base::Result<int64_t> DiffSize(const std::string& id, const std::string& parent) override;
  // Unpacks the tar into the layer's directory and reads the stream to its
  // end; returns the content bytes written.
  base::Result<int64_t> ApplyDiff(const std::string& id, const std::string& parent,
                                  base::io::Reader& diff) override;

 private:
  base::Result<> Check(const std::string& op, const std::string& id);
  std::string home_;
};

}  // namespace testing_support
