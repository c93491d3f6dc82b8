/*
 * Gives the store's tests a vfs-based driver that can also find layers in additional stores, the
 * body of the helper processes, and the fixture that opens one store per test. A helper process
 * takes its mode, root and driver from the re-exec arguments, works on a store under that root and
 * reports through its output and exit status. Both registrations have to run before the re-exec
 * check in main, because a helper process needs the entry point and may open a store on the test
 * driver. Helper and the fixture open stores through the same function, so a test and its helpers
 * meet on the same directories when given the same root and driver.
 */
#include "storage/store_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/fsdiff.h"
#include "storage/drivers/vfs/vfs.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/fake_driver.h"

namespace storage::storetest {

using drivers::drivertest::MakeTar;

namespace {

// Layers of the home come from one vfs driver, those of each additional
// image store from a vfs driver of its own over that store's directory.
class VfsRO final : public drivers::ProtoDriver {
 public:
  VfsRO(std::unique_ptr<drivers::Driver> home, std::vector<std::unique_ptr<drivers::Driver>> ro,
        std::vector<std::string> stores)
      : home_(std::move(home)), ro_(std::move(ro)), stores_(std::move(stores)) {}

  std::string String() const override { return kVfsRO; }
  base::Result<> Create(const std::string& id, const std::string& parent, const std::string& label,
                        const drivers::StorageOptions& opts) override {
    return home_->Create(id, parent, label, opts);
  }
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& label,
                                 const drivers::StorageOptions& opts) override {
    return home_->CreateReadWrite(id, parent, label, opts);
  }
  // Goes to the home without a search, so a layer that only an additional store holds is never
  // removed from there.
  base::Result<> Remove(const std::string& id) override { return home_->Remove(id); }
  base::Result<std::string> Get(const std::string& id, const std::string& label) override {
    // Get and Put choose the driver by the same search, so a Put reaches the driver that served
    // the Get as long as no layer of that ID appeared or vanished in between.
    return Owner(id).Get(id, label);
  }
  base::Result<> Put(const std::string& id) override { return Owner(id).Put(id); }
  bool Exists(const std::string& id) override { return Owner(id).Exists(id); }
  drivers::StatusRows Status() override { return {{"Backing Filesystem", "vfsro"}}; }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override {
    return home_->Metadata(id);
  }
  base::Result<> Cleanup() override { return home_->Cleanup(); }
  std::vector<std::string> AdditionalImageStores() override { return stores_; }

 private:
  // Searches the home first and then the additional stores in option order, so an ID present in
  // several places resolves to the home's layer. An ID found nowhere falls back to the home, which
  // then supplies the error of Get or the false of Exists.
  drivers::Driver& Owner(const std::string& id) {
    if (home_->Exists(id)) return *home_;
    for (auto& d : ro_) {
      if (d->Exists(id)) return *d;
    }
    return *home_;
  }

  std::unique_ptr<drivers::Driver> home_;
  std::vector<std::unique_ptr<drivers::Driver>> ro_;
  // Parallel to ro_: entry i is the path from which ro_[i] was opened, without the driver's own
  // subdirectory.
  std::vector<std::string> stores_;
};

// Splits the options into store paths and opens one vfs driver per path. For example,
// "vfsro.imagestore=/a" records "/a" and opens vfs on "/a/vfsro". An option without the prefix
// fails the whole call before the home is opened. The inner drivers get empty option lists because
// the options are used up here.
base::Result<std::unique_ptr<drivers::Driver>> InitVfsRO(const std::string& home,
                                                         const std::vector<std::string>& options,
                                                         const drivers::IDMapList& uid_maps,
                                                         const drivers::IDMapList& gid_maps) {
  constexpr std::string_view kKey = "vfsro.imagestore=";
  std::vector<std::string> stores;
  std::vector<std::unique_ptr<drivers::Driver>> ro;
  for (const std::string& o : options) {
    if (!o.starts_with(kKey)) return base::Error::Format("unknown option {}", o);
    stores.push_back(o.substr(kKey.size()));
    ro.push_back(TRY(drivers::vfs::Init(stores.back() + "/" + kVfsRO, {}, uid_maps, gid_maps)));
  }
  auto home_driver = TRY(drivers::vfs::Init(home, {}, uid_maps, gid_maps));
  auto proto = std::make_unique<VfsRO>(std::move(home_driver), std::move(ro), std::move(stores));
  // VfsRO is only a ProtoDriver; the wrapper makes a full Driver of it and needs the ID maps as
  // well.
  return std::unique_ptr<drivers::Driver>(
      std::make_unique<drivers::NaiveDiffDriver>(std::move(proto), uid_maps, gid_maps));
}

// Leaves with status 1 through _Exit, so no destructor runs and no store is shut down on the way
// out. Bad arguments end with status 2 instead.
[[noreturn]] void Fail(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s", what.c_str(), e.Message().c_str());
  std::_Exit(1);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r.ok()) Fail(what, r.error());
  return std::move(*r);
}

// A Result<> has no value to move out, hence an overload of its own.
void Must(base::Result<> r, const std::string& what) {
  if (!r.ok()) Fail(what, r.error());
}

// Helper modes, each "MODE ROOT DRIVER ARGS...":
//   create ROOT DRIVER COUNT TAG  makes COUNT layer/image/container triples
//   read ROOT DRIVER STOPFILE     parses the catalogue files until STOPFILE
//                                 exists; prints the number of parses
//   shutdown ROOT DRIVER          shuts the store down
//   put ROOT DRIVER               PutLayer from standard input
//   fill-ro ROOT DRIVER           the contents of an additional image store
//   churn ROOT DRIVER COUNT       creates layers and images, deletes every
//                                 second image record
//   fake-layer DIR - ID NAME      makes one layer in the bare layer catalogue
//                                 of DIR/run and DIR/layers on a fake driver
//                                 in DIR/driver
//   create-layer ROOT DRIVER ID   creates one layer without content; prints
//                                 "+layer ID" once it is created
//   crash-ops ROOT DRIVER         the create and delete paths with the IDs of
//                                 store_test_util.h, printing one line per
//                                 acknowledged step ("+KIND ID" created,
//                                 "?KIND ID" deletion begun, "-KIND ID"
//                                 deleted)
void Helper() {
  std::vector<std::string> args = pkg::reexec::Args();
  if (args.size() < 4) std::_Exit(2);
  const std::string& mode = args[1];
  const std::string& root = args[2];
  const std::string& driver = args[3];

  if (mode == "read") {
    const std::string stop = args.at(4);
    const std::string graph = root + "/graph/" + driver;
    const std::vector<std::string> files = {graph + "-layers/layers.json",
                                            graph + "-images/images.json",
                                            graph + "-containers/containers.json"};
    long parses = 0;
    for (;;) {
      // Looked up before the files are read, so one whole pass still follows the appearance of the
      // stop file, and even a stop file that exists from the start allows one pass.
      bool last = ::access(stop.c_str(), F_OK) == 0;
      for (const std::string& f : files) {
        auto text = base::ReadFile(f);
        // A missing or empty catalogue counts neither as a parse nor as a failure, so the reader
        // may start before the store has written anything.
        if (!text.ok() || text->empty()) continue;
        auto v = base::ParseJson(*text);
        // The files are read here without taking a lock, so this check passes only if writers
        // never expose a half-written file.
        if (!v.ok() || !v->is_array()) {
          std::fprintf(stderr, "torn %s: %zu bytes", f.c_str(), text->size());
          std::_Exit(1);
        }
        ++parses;
      }
      if (last) break;
    }
    std::printf("%ld", parses);
    // _Exit does not flush stdio buffers, so without this the count could be lost when stdout is a
    // pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }

  if (mode == "fake-layer") {
    testing_support::FakeDriver fake(root + "/driver");
    auto s = NewLayerStore(root + "/run", root + "/layers", fake);
    if (!s) Fail("open", s.error());
    (*s)->Lock();
    // The result is examined only after Unlock, since Fail would end the process with the lock
    // still held.
    auto r = (*s)->Create(args.at(4), "", {args.at(5)}, "", {}, false);
    (*s)->Unlock();
    if (!r) Fail("layer", r.error());
    std::_Exit(0);
  }

  // From here on the modes share one open store, and even an unknown mode opens it before it is
  // refused.
  auto store = Must(OpenStore(root, driver), "open");
  if (mode == "create") {
    const int count = std::atoi(args.at(4).c_str());
    const std::string& tag = args.at(5);
    for (int i = 0; i < count; ++i) {
      // With TAG "a" and COUNT 2 the layers are l-a-0 and l-a-1, and images and containers follow
      // the same pattern, so different tags keep the names of parallel helpers apart.
      std::string n = fmt::format("{}-{}", tag, i);
      auto layer = Must(store->CreateLayer("", "", {"l-" + n}, "", false), "layer " + n);
      auto image = Must(store->CreateImage("", {"i-" + n}, layer.ID, "", nullptr), "image " + n);
      Must(store->CreateContainer("", {"c-" + n}, image.ID, "", "", nullptr), "container " + n);
    }
  } else if (mode == "fill-ro") {
    // What the read-only store tests expect to find in an additional store.
    base::io::OwnedStringReader tar(
        drivers::drivertest::MakeTar({drivers::drivertest::File("ro-file", "ro")}));
    // Fixed IDs let a test in another process name these records without being told them.
    auto layer =
        Must(store->PutLayer(std::string(64, '5'), "", {"ro-layer"}, "", false, &tar), "put");
    Must(store->CreateLayer(std::string(64, '7'), "", {"ro-empty"}, "", false), "empty");
    auto image = Must(
        store->CreateImage(std::string(64, '6'), {"ro-image"}, layer.layer.ID, "ro-meta", nullptr),
        "image");
    Must(store->SetImageBigData(image.ID, "only-ro", "from-ro"), "data");
    Must(store->SetImageBigData(image.ID, "both", "ro-both"), "data");
  } else if (mode == "shutdown") {
    ShutdownResult r = store->Shutdown(false);
    if (!r.result.ok()) Fail("shutdown", r.result.error());
  } else if (mode == "put") {
    // The reader does not own descriptor 0. Whoever started the process decides how fast the layer
    // arrives and when it ends.
    base::io::FdReader in(0, /*own=*/false);
    Must(store->PutLayer("", "", {"partial"}, "", false, &in), "put");
  } else if (mode == "churn") {
    const int count = std::atoi(args.at(4).c_str());
    for (int i = 0; i < count; ++i) {
      auto layer =
          Must(store->CreateLayer("", "", {fmt::format("churn-{}", i)}, "", false), "layer");
      auto image = Must(store->CreateImage("", {}, layer.ID, "", nullptr), "image");
      // With COUNT 4, rounds 1 and 3 delete their image again, and those of rounds 0 and 2 stay.
      if (i % 2 == 1) {
        Must(store->Delete(image.ID), "delete image");
      }
    }
  } else if (mode == "create-layer") {
    Must(store->CreateLayer(args.at(4), "", {}, "", false), "layer");
    std::printf("+layer %s\n", args.at(4).c_str());
    std::fflush(stdout);
  } else if (mode == "crash-ops") {
    // Flushes each line so that steps already acknowledged are visible even if the process is
    // killed right afterwards.
    auto ack = [](char sign, const char* kind, const std::string& id) {
      std::printf("%c%s %s\n", sign, kind, id.c_str());
      std::fflush(stdout);
    };
    base::io::OwnedStringReader tar(MakeTar({drivers::drivertest::File("f", "base")}));
    Must(store->PutLayer(CrashID(kCrashBase), "", {"base"}, "", false, &tar), "base");
    ack('+', "layer", CrashID(kCrashBase));
    Must(store->CreateLayer(CrashID(kCrashSpare), "", {"spare"}, "", false), "spare");
    ack('+', "layer", CrashID(kCrashSpare));
    base::io::OwnedStringReader tar2(MakeTar({drivers::drivertest::File("g", "top")}));
    Must(store->PutLayer(CrashID(kCrashTop), CrashID(kCrashBase), {"top"}, "", false, &tar2),
         "top");
    ack('+', "layer", CrashID(kCrashTop));
    Must(store->CreateImage(CrashID(kCrashImage), {"img"}, CrashID(kCrashTop), "", nullptr),
         "image");
    ack('+', "image", CrashID(kCrashImage));
    for (const auto& [c, l] : kCrashContainers) {
      // Only the third container, 'f', gets an empty image ID. Each call creates the container and
      // its layer together, so both are acknowledged after it; a kill in between can leave records
      // that no line mentions.
      const std::string image = c == kCrashContainers[2].first ? "" : CrashID(kCrashImage);
      Must(store->CreateContainer(CrashID(c), {}, image, CrashID(l), "", nullptr), "container");
      ack('+', "container", CrashID(c));
      ack('+', "layer", CrashID(l));
    }
    // Before each delete, what it may take; after it, what it took.
    auto deleting = [&](std::vector<std::pair<const char*, std::string>> records,
                        const std::function<base::Result<>()>& op, const std::string& what) {
      // A record with a '?' line but no '-' line may be present or gone after a kill, so a checker
      // must accept both.
      for (const auto& [kind, id] : records) ack('?', kind, id);
      Must(op(), what);
      for (const auto& [kind, id] : records) ack('-', kind, id);
    };
    const auto [c0, l0] = kCrashContainers[0];
    const auto [c1, l1] = kCrashContainers[1];
    deleting({{"container", CrashID(c0)}, {"layer", CrashID(l0)}},
             [&] { return store->DeleteContainer(CrashID(c0)); }, "delete container");
    deleting({{"container", CrashID(c1)}, {"layer", CrashID(l1)}},
             [&] { return store->Delete(CrashID(c1)); }, "delete");
    deleting({{"layer", CrashID(kCrashSpare)}},
             [&] { return store->DeleteLayer(CrashID(kCrashSpare)); }, "delete layer");
    // Both containers on the image are deleted by now, and the third does not use it. The image
    // can therefore go together with the top layer and then its parent, leaving container 'f' and
    // layer 'c'.
    deleting({{"image", CrashID(kCrashImage)},
              {"layer", CrashID(kCrashTop)},
              {"layer", CrashID(kCrashBase)}},
             [&]() -> base::Result<> {
               // The deletion yields a value that the operation's type cannot carry, so TRY passes
               // on an error and the value is dropped.
               TRY(store->DeleteImage(CrashID(kCrashImage), true));
               return base::Ok();
             },
             "delete image");
  } else {
    std::_Exit(2);
  }
  // The outcome is ignored, so the exit status speaks only for the steps of the mode.
  ShutdownResult r = store->Shutdown(false);
  (void)r;
  std::_Exit(0);
}

}  // namespace

void RegisterTestDrivers() { (void)drivers::Register(kVfsRO, InitVfsRO); }

// Helper leaves through _Exit, so a helper process never goes on to run the tests.
void RegisterHelperEntryPoint() { pkg::reexec::Register(kHelperEntryPoint, Helper); }

// The "read" mode builds the catalogue paths under ROOT/graph by itself, so a change of this
// layout must be made there too.
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& root, const std::string& driver,
                                               std::vector<std::string> options) {
  return GetStore(StoreOptions{.RunRoot = root + "/run",
                               .GraphRoot = root + "/graph",
                               .GraphDriverName = driver,
                               .GraphDriverOptions = std::move(options),
                               .UIDMap = {},
                               .GIDMap = {}});
}

void DriverStoreTest::SetUp() {
  if (GetParam() == "overlay" && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto d = base::TempDir::Make({}, "store");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  dir_ = std::move(*d);
  auto s = OpenStore(dir_.path(), GetParam());
  // Must come before the assertion below, which would turn an unsupported driver into a failure.
  if (!s.ok() && drivers::IsDriverNotSupported(s.error())) {
    GTEST_SKIP() << GetParam() << " not supported here: " << s.error().Message();
  }
  ASSERT_TRUE(s.ok()) << s.error().Message();
  store_ = *s;
}

// Also runs after a skip or failure in SetUp, when store_ may be null and the directory path
// empty. The shutdown comes first, and leftover mounts are removed before dir_ is destroyed with
// the fixture.
void DriverStoreTest::TearDown() {
  if (store_) (void)store_->Shutdown(true);
  if (!dir_.path().empty()) drivers::drivertest::UnmountUnder(dir_.path());
}

}  // namespace storage::storetest
