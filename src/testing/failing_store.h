/*
 * Puts one gate, Check, in front of a real store: a fallible method first hands it a fixed
 * operation name and one string argument, which are logged in `calls` and then put to the `fail`
 * hook, and it goes on to the same method of `inner_` with its arguments unchanged if no error
 * comes back. Plain getters, Exists and Shutdown skip the gate. No state of the store is kept
 * here, so a test holding the same real store sees through it just what the forwarded calls did.
 * Calls that the real store makes on itself do not pass the gate, so they are neither logged nor
 * failed.
 */
#pragma once

// A Store that forwards every call to a real store, for tests that need one
// operation of it to fail: before a fallible operation runs, `fail` is asked
// with the operation's name ("PutLayer", "SetImageBigData", ...) and its
// first identifier argument (empty when it has none); an error it returns
// is the operation's result and the real store is not called.
//
//   auto store = std::make_shared<FailingStore>(real);
//   store->fail = [](std::string_view op, const std::string& id)
//       -> std::optional<base::Error> {
//     if (op == "SetNames") return base::Error::New("injected");
//     return std::nullopt;
//   };

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.h"

namespace testing_support {

// Each new fallible override must call Check before touching `inner_`, under its own method name,
// since tests match that string in the hook and in `calls`. An override that forgets it still
// forwards properly but cannot be failed or seen by a test.
class FailingStore final : public storage::Store {
 public:
  using Hook =
      std::function<std::optional<base::Error>(std::string_view op, const std::string& id)>;

  // `inner` must not be null: the methods dereference it without a test. Ownership is shared, so
  // the caller may keep its own pointer to set up or inspect the real store without adding to
  // `calls`.
  explicit FailingStore(std::shared_ptr<storage::Store> inner) : inner_(std::move(inner)) {}

  // Read afresh at each call, so a test can build its fixture with no hook, set one for the step
  // under test and clear it again for the cleanup. While it is empty, operations are logged and
  // forwarded.
  Hook fail;
  // Every fallible operation asked for, as "Op id", in order.
  std::vector<std::string> calls;

  std::string RunRoot() const override { return inner_->RunRoot(); }
  std::string GraphRoot() const override { return inner_->GraphRoot(); }
  std::string GraphDriverName() const override { return inner_->GraphDriverName(); }
  // The reference is the one the real store returns, not one to a copy held here.
  const std::vector<std::string>& GraphOptions() const override { return inner_->GraphOptions(); }
  base::Result<std::shared_ptr<storage::drivers::Driver>> GraphDriver() override {
    // Operations without an argument pass an empty string, which leaves the separating space at
    // the end of the log entry: "GraphDriver ", not "GraphDriver". A test comparing entries
    // exactly must include that space.
    if (auto e = Check("GraphDriver", "")) return *e;
    // The caller gets the real driver itself, so what it then does with that driver is outside the
    // hook and the log.
    return inner_->GraphDriver();
  }
  base::Result<storage::StatusPairs> Status() override {
    if (auto e = Check("Status", "")) return *e;
    return inner_->Status();
  }
  base::Result<storage::StatusPairs> Version() override {
    if (auto e = Check("Version", "")) return *e;
    return inner_->Version();
  }
  // Its result type is not a base::Result, so an error from the hook could not be returned as it
  // is; the call goes straight through and leaves no entry in `calls`.
  storage::ShutdownResult Shutdown(bool force) override { return inner_->Shutdown(force); }

  base::Result<storage::PutResult> PutLayer(const std::string& id, const std::string& parent,
                                            const std::vector<std::string>& names,
                                            const std::string& mount_label, bool writeable,
                                            base::io::Reader* diff) override {
    // An injected error returns before `diff` is handed on, so the stream is left unread and no
    // layer is made. The hook gets the ID just as the caller passed it: if that is an empty
    // string, the entry reads "PutLayer ", whatever ID the real store would go on to use.
    if (auto e = Check("PutLayer", id)) return *e;
    return inner_->PutLayer(id, parent, names, mount_label, writeable, diff);
  }
  base::Result<storage::Layer> CreateLayer(const std::string& id, const std::string& parent,
                                           const std::vector<std::string>& names,
                                           const std::string& mount_label,
                                           bool writeable) override {
    if (auto e = Check("CreateLayer", id)) return *e;
    return inner_->CreateLayer(id, parent, names, mount_label, writeable);
  }
  base::Result<storage::Image> CreateImage(const std::string& id,
                                           const std::vector<std::string>& names,
                                           const std::string& layer, const std::string& metadata,
                                           const storage::ImageOptions* options) override {
    if (auto e = Check("CreateImage", id)) return *e;
    return inner_->CreateImage(id, names, layer, metadata, options);
  }
  base::Result<storage::Container> CreateContainer(const std::string& id,
                                                   const std::vector<std::string>& names,
                                                   const std::string& image,
                                                   const std::string& layer_id,
                                                   const std::string& metadata,
                                                   const storage::ContainerOptions* o) override {
    if (auto e = Check("CreateContainer", id)) return *e;
    return inner_->CreateContainer(id, names, image, layer_id, metadata, o);
  }
  base::Result<std::string> Mount(const std::string& id, const std::string& label) override {
    // A failure injected here means that the real store has mounted nothing, so there is no mount
    // to undo.
    if (auto e = Check("Mount", id)) return *e;
    return inner_->Mount(id, label);
  }
  base::Result<> Unmount(const std::string& id) override {
    // A failure injected here leaves the mount in place in the real store. A test that needs it
    // gone must unmount again with the hook cleared, or through the real store.
    if (auto e = Check("Unmount", id)) return *e;
    return inner_->Unmount(id);
  }
  base::Result<> Wipe() override {
    if (auto e = Check("Wipe", "")) return *e;
    return inner_->Wipe();
  }
  base::Result<> DeleteLayer(const std::string& id) override {
    if (auto e = Check("DeleteLayer", id)) return *e;
    return inner_->DeleteLayer(id);
  }
  base::Result<std::vector<std::string>> DeleteImage(const std::string& id, bool commit) override {
    // `commit` is forwarded but not shown to the hook, so a hook cannot tell a trial deletion from
    // a real one.
    if (auto e = Check("DeleteImage", id)) return *e;
    return inner_->DeleteImage(id, commit);
  }
  base::Result<> DeleteContainer(const std::string& id) override {
    if (auto e = Check("DeleteContainer", id)) return *e;
    return inner_->DeleteContainer(id);
  }
  base::Result<> Delete(const std::string& id) override {
    // Logged as "Delete" alone: whatever the real store deletes to carry it out adds no
    // "DeleteLayer", "DeleteImage" or "DeleteContainer" entry, and a hook that fails those names
    // does not stop it.
    if (auto e = Check("Delete", id)) return *e;
    return inner_->Delete(id);
  }
  // Returns a bare bool with no room for an error, so it is neither logged nor open to failure; a
  // hook set to fail every operation still leaves this answer truthful.
  bool Exists(const std::string& id) override { return inner_->Exists(id); }
  base::Result<std::string> Lookup(const std::string& id) override {
    // Here, as in the other methods taking an ID, the hook sees the caller's string before it is
    // resolved. If code looks up "app:1", the entry is "Lookup app:1", and a hook comparing with
    // the full ID does not match.
    if (auto e = Check("Lookup", id)) return *e;
    return inner_->Lookup(id);
  }
  base::Result<std::vector<std::string>> Names(const std::string& id) override {
    if (auto e = Check("Names", id)) return *e;
    return inner_->Names(id);
  }
  base::Result<> SetNames(const std::string& id, const std::vector<std::string>& names) override {
    if (auto e = Check("SetNames", id)) return *e;
    return inner_->SetNames(id, names);
  }
  base::Result<std::string> Metadata(const std::string& id) override {
    if (auto e = Check("Metadata", id)) return *e;
    return inner_->Metadata(id);
  }
  base::Result<> SetMetadata(const std::string& id, const std::string& metadata) override {
    if (auto e = Check("SetMetadata", id)) return *e;
    return inner_->SetMetadata(id, metadata);
  }
  base::Result<storage::Layer> Layer(const std::string& id) override {
    if (auto e = Check("Layer", id)) return *e;
    return inner_->Layer(id);
  }
  base::Result<storage::Image> Image(const std::string& id) override {
    if (auto e = Check("Image", id)) return *e;
    return inner_->Image(id);
  }
  base::Result<storage::Container> Container(const std::string& id) override {
    if (auto e = Check("Container", id)) return *e;
    return inner_->Container(id);
  }
  base::Result<storage::Container> ContainerByLayer(const std::string& layer) override {
    // The argument is a layer's ID, so that is what the hook gets and the log shows, not the ID of
    // the container found.
    if (auto e = Check("ContainerByLayer", layer)) return *e;
    return inner_->ContainerByLayer(layer);
  }
  base::Result<std::vector<storage::Image>> ImagesByTopLayer(const std::string& layer) override {
    if (auto e = Check("ImagesByTopLayer", layer)) return *e;
    return inner_->ImagesByTopLayer(layer);
  }
  base::Result<std::vector<storage::Layer>> Layers() override {
    if (auto e = Check("Layers", "")) return *e;
    return inner_->Layers();
  }
  base::Result<std::vector<storage::Image>> Images() override {
    if (auto e = Check("Images", "")) return *e;
    return inner_->Images();
  }
  base::Result<std::vector<storage::Container>> Containers() override {
    if (auto e = Check("Containers", "")) return *e;
    return inner_->Containers();
  }

  base::Result<std::vector<std::string>> ListImageBigData(const std::string& id) override {
    if (auto e = Check("ListImageBigData", id)) return *e;
    return inner_->ListImageBigData(id);
  }
  base::Result<int64_t> ImageBigDataSize(const std::string& id, const std::string& key) override {
    if (auto e = Check("ImageBigDataSize", id)) return *e;
    return inner_->ImageBigDataSize(id, key);
  }
  base::Result<std::string> ImageBigData(const std::string& id, const std::string& key) override {
    if (auto e = Check("ImageBigData", id)) return *e;
    return inner_->ImageBigData(id, key);
  }
  base::Result<> SetImageBigData(const std::string& id, const std::string& key,
                                 std::string_view data) override {
    // The key tells the items apart: "SetImageBigData manifest".
    if (auto e = Check("SetImageBigData", key)) return *e;
    // The image's ID appears only in this forwarded call. A hook that must fail for one image
    // alone cannot tell it from another that is given the same key.
    return inner_->SetImageBigData(id, key, data);
  }
  base::Result<std::vector<std::string>> ListContainerBigData(const std::string& id) override {
    if (auto e = Check("ListContainerBigData", id)) return *e;
    return inner_->ListContainerBigData(id);
  }
  base::Result<int64_t> ContainerBigDataSize(const std::string& id,
                                             const std::string& key) override {
    if (auto e = Check("ContainerBigDataSize", id)) return *e;
    return inner_->ContainerBigDataSize(id, key);
  }
  base::Result<std::string> ContainerBigData(const std::string& id,
                                             const std::string& key) override {
    if (auto e = Check("ContainerBigData", id)) return *e;
    return inner_->ContainerBigData(id, key);
  }
  base::Result<> SetContainerBigData(const std::string& id, const std::string& key,
                                     std::string_view data) override {
    // Unlike SetImageBigData, this passes the container's ID and not the key, so two items stored
    // for container "c1" both log "SetContainerBigData c1".
    if (auto e = Check("SetContainerBigData", id)) return *e;
    return inner_->SetContainerBigData(id, key, data);
  }
  base::Result<std::string> ContainerDirectory(const std::string& id) override {
    if (auto e = Check("ContainerDirectory", id)) return *e;
    return inner_->ContainerDirectory(id);
  }
  base::Result<std::string> ContainerRunDirectory(const std::string& id) override {
    if (auto e = Check("ContainerRunDirectory", id)) return *e;
    return inner_->ContainerRunDirectory(id);
  }
  base::Result<> SetContainerDirectoryFile(const std::string& id, const std::string& name,
                                           std::string_view data) override {
    // The file's name is not passed on to the hook; writes of different files to one container's
    // directory look alike in the log.
    if (auto e = Check("SetContainerDirectoryFile", id)) return *e;
    return inner_->SetContainerDirectoryFile(id, name, data);
  }
  base::Result<std::string> FromContainerDirectory(const std::string& id,
                                                   const std::string& name) override {
    if (auto e = Check("FromContainerDirectory", id)) return *e;
    return inner_->FromContainerDirectory(id, name);
  }
  base::Result<> SetContainerRunDirectoryFile(const std::string& id, const std::string& name,
                                              std::string_view data) override {
    if (auto e = Check("SetContainerRunDirectoryFile", id)) return *e;
    return inner_->SetContainerRunDirectoryFile(id, name, data);
  }
  base::Result<std::string> FromContainerRunDirectory(const std::string& id,
                                                      const std::string& name) override {
    if (auto e = Check("FromContainerRunDirectory", id)) return *e;
    return inner_->FromContainerRunDirectory(id, name);
  }

  base::Result<std::vector<storage::pkg::archive::Change>> Changes(const std::string& from,
                                                                   const std::string& to) override {
    // Of the two layers the hook gets `to`, as it does in DiffSize and Diff: comparing from "a" to
    // "b" logs "Changes b", and `from` is left out.
    if (auto e = Check("Changes", to)) return *e;
    return inner_->Changes(from, to);
  }
  base::Result<int64_t> DiffSize(const std::string& from, const std::string& to) override {
    if (auto e = Check("DiffSize", to)) return *e;
    return inner_->DiffSize(from, to);
  }
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(
      const std::string& from, const std::string& to,
      const storage::DiffOptions* options) override {
    // This can fail only the opening of the diff. Once the real store's stream has been returned,
    // reads from it are not intercepted; a test of an error half-way needs a failing reader of its
    // own.
    if (auto e = Check("Diff", to)) return *e;
    return inner_->Diff(from, to, options);
  }
  base::Result<int64_t> ApplyDiff(const std::string& to, base::io::Reader& diff) override {
    // On an injected error `diff` has not been read, so the caller still holds the whole stream
    // and the layer is unchanged.
    if (auto e = Check("ApplyDiff", to)) return *e;
    return inner_->ApplyDiff(to, diff);
  }
  base::Result<std::vector<storage::Layer>> LayersByCompressedDigest(
      const std::string& digest) override {
    // The digest takes the place of an ID in the hook and in the log.
    if (auto e = Check("LayersByCompressedDigest", digest)) return *e;
    return inner_->LayersByCompressedDigest(digest);
  }
  base::Result<std::vector<storage::Layer>> LayersByUncompressedDigest(
      const std::string& digest) override {
    if (auto e = Check("LayersByUncompressedDigest", digest)) return *e;
    return inner_->LayersByUncompressedDigest(digest);
  }
  base::Result<int64_t> LayerSize(const std::string& id) override {
    if (auto e = Check("LayerSize", id)) return *e;
    return inner_->LayerSize(id);
  }

 private:
  // Logs before asking, so an operation that is made to fail is in `calls` too, and a hook can
  // count the attempts there, its own included: to fail the second PutLayer, return an error when
  // two entries start with "PutLayer ". The vector has no lock, so operations must not run on one
  // FailingStore from several threads at once.
  std::optional<base::Error> Check(std::string_view op, const std::string& id) {
    calls.push_back(std::string(op) + " " + id);
    if (!fail) return std::nullopt;
    return fail(op, id);
  }

  // Shared so that the real store lives at least as long as this wrapper.
  std::shared_ptr<storage::Store> inner_;
};

}  // namespace testing_support
