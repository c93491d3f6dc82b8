// The device set's options, files, transactions and base device.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/drivers/devmapper/devmapper_test_util.h"
#include "storage/pkg/devicemapper/devmapper.h"
#include "storage/pkg/loopback/loopback.h"
#include "testing/log_capture.h"

namespace storage::drivers::devmapper {
namespace {

namespace dm = pkg::devicemapper;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;
using ::testing_support::LogCapture;

// --- options (no pool needed) ---

struct Parsed {
  std::unique_ptr<DeviceSet> set;
  std::map<std::string, std::string> settings;
  base::Result<> result;
};

// Hands the result back beside the set instead of asserting it, so that failing and passing cases
// share this helper. The set comes from NewForTesting, which brings nothing up, so no pool is
// needed for these tests.
Parsed Parse(const std::vector<std::string>& saved, const std::vector<std::string>& given) {
  Parsed p{DeviceSet::NewForTesting("/nonexistent"), {}, base::Ok()};
  p.result = p.set->parseOptions(saved, given, &p.settings);
  return p;
}

// Each row isolates one bad option. Keys are folded to lower case before they are looked up, so
// "DM.Foo" is reported as "dm.foo", but values are not: "XFS" is refused where "xfs" would pass.
// The last row puts the bad line among the saved options. An unknown saved key is tolerated, as
// the next test shows, but a saved line without "=" is an error.
TEST(DeviceSetOptionsTest, BadOptionsFail) {
  const struct {
    std::vector<std::string> saved, given;
    std::string want;
  } cases[] = {
      {{}, {"dm.fs=XFS"}, "devmapper: Unsupported filesystem XFS"},
      {{}, {"dm.min_free_space=10"}, "devmapper: Option dm.min_free_space requires % suffix"},
      {{}, {"dm.min_free_space=100%"}, "devmapper: Invalid value 100% for option dm.min_free_space"},
      {{}, {"dm.min_free_space=x%"}, "invalid unsigned 32-bit number \"x\""},
      {{}, {"dm.foo=1"}, "devmapper: Unknown option dm.foo"},
      {{}, {"DM.Foo=1"}, "devmapper: Unknown option dm.foo"},
      {{}, {"dm.basesize=ten"}, "invalid size: 'ten'"},
      {{}, {"dm.blkdiscard=maybe"}, "invalid boolean value \"maybe\""},
      {{}, {"dm.use_deferred_removal=yes"}, "invalid boolean value \"yes\""},
      {{}, {"nokey"}, "Unable to parse key/value option: nokey"},
      {{"broken", ""}, {}, "Unable to parse key/value option: broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(Parse(c.saved, c.given).result, ErrorMessage(c.want));
  }
}

TEST(DeviceSetOptionsTest, SavedThenGivenAndWhatIsSaved) {
  LogCapture log;
  // The saved list carries an unknown key and an empty string. Neither may fail the parse: an
  // empty options file is a lone newline, and a key that this code does not know must not stop a
  // start.
  Parsed p = Parse({"dm.basesize=20G", "dm.mkfsarg=-K", "dm.foo=1", ""},
                   {"dm.basesize=30G", "dm.mkfsarg=-q", "", "DM.FS=xfs", "dm.mountopt=nodev",
                    "dm.mountopt=", "dm.mountopt=discard", "dm.min_free_space=0%",
                    "dm.blocksize=512K", "dm.thinpooldev=/dev/mapper/mypool"});
  ASSERT_OK(p.result);
  // 30G is given after the saved 20G, so the later value wins.
  EXPECT_EQ(p.set->baseFsSize(), 30 * kGiB);
  // Unlike the size, this option accumulates: the saved argument comes first and the given one
  // after it.
  EXPECT_THAT(p.set->mkfsArgs(), ElementsAre("-K", "-q"));
  EXPECT_EQ(p.set->filesystem(), "xfs");
  // Mount options are joined with commas. The empty "dm.mountopt=" between the two adds nothing,
  // not even a second comma.
  EXPECT_EQ(p.set->mountOptions(), "nodev,discard");
  EXPECT_EQ(p.set->minFreeSpacePercent(), 0u);
  // The block size is kept in 512-byte sectors: 512K is 524288 bytes, and 524288 / 512 = 1024.
  EXPECT_EQ(p.set->thinpBlockSize(), 1024u);
  // The directory part is cut off for the name that the set uses, while the settings to save below
  // keep the full path as it was given.
  EXPECT_EQ(p.set->thinPoolDevice(), "mypool");
  EXPECT_EQ(p.set->getPoolName(), "mypool");
  EXPECT_FALSE(p.set->doBlkDiscard()) << "a given pool switches discards off by default";
  // One line per key, the last value, keys in lower case; the unknown saved
  // key is kept.
  EXPECT_THAT(p.settings, UnorderedElementsAre(
                              std::pair<const std::string, std::string>("dm.basesize", "30G"),
                              std::pair<const std::string, std::string>("dm.mkfsarg", "-q"),
                              std::pair<const std::string, std::string>("dm.foo", "1"),
                              std::pair<const std::string, std::string>("dm.fs", "xfs"),
                              std::pair<const std::string, std::string>("dm.mountopt", "discard"),
                              std::pair<const std::string, std::string>("dm.min_free_space", "0%"),
                              std::pair<const std::string, std::string>("dm.blocksize", "512K"),
                              std::pair<const std::string, std::string>("dm.thinpooldev",
                                                                        "/dev/mapper/mypool")));
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Unknown option dm.foo, ignoring"));
}

// The default depends on the data device: on for loop files, off once a block device is named. An
// explicit dm.blkdiscard overrides either default, as the third and fourth cases show.
TEST(DeviceSetOptionsTest, DiscardsFollowTheDevices) {
  EXPECT_TRUE(Parse({}, {}).set->doBlkDiscard());
  EXPECT_FALSE(Parse({}, {"dm.datadev=/dev/sdb"}).set->doBlkDiscard());
  EXPECT_TRUE(Parse({}, {"dm.datadev=/dev/sdb", "dm.blkdiscard=true"}).set->doBlkDiscard());
  EXPECT_FALSE(Parse({}, {"dm.blkdiscard=false"}).set->doBlkDiscard());
}

// Deferred removal starts at version 4.27, with the major number compared first: 3.99 lacks it
// despite the larger minor number, and 5.0 has it despite the smaller one. The minor number
// matters for major 4, so "4" alone is an error, while "10" is already decided by its major
// number.
TEST(DeviceSetOptionsTest, DriverVersions) {
  const struct {
    std::string version;
    bool ok, deferred;
  } cases[] = {
      {"4.26.0", true, false}, {"4.27.0", true, true}, {"5.0.0", true, true},
      {"3.99.0", true, false}, {"4", false, false},    {"x.1", false, false},
      {"4.y.0", false, false}, {"", false, false},     {"10", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto set = DeviceSet::NewForTesting("/nonexistent");
    auto r = set->determineDriverCapabilities(c.version);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrDriverNotSupported));
    }
    // Checked for the failing versions too: a version that cannot be read leaves the capability
    // off.
    EXPECT_EQ(set->kernelDeferredRemoval(), c.deferred);
  }
}

TEST(DeviceSetPureTest, StorageOptionsAndProbing) {
  // The option's key is matched without regard to case. With no option at all the size is 0, which
  // tells the caller that none was asked for.
  EXPECT_THAT(parseStorageOpt({{"Size", "20G"}}), IsOkAndHolds(20 * kGiB));
  EXPECT_THAT(parseStorageOpt({{"size", "1G"}, {"foo", "x"}}), ErrorMessage("Unknown option foo"));
  EXPECT_THAT(parseStorageOpt({}), IsOkAndHolds(0u));

  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "probe"));
  // Writes a zero-filled file of `size` bytes with `magic` laid over it at `offset`. The
  // replacement is as long as what it replaces, so the file keeps its exact size, which the
  // short-read case below depends on.
  auto image = [&](const std::string& name, size_t size, size_t offset, std::string magic) {
    std::string data(size, '\0');
    data.replace(offset, magic.size(), magic);
    EXPECT_OK(base::WriteFile(dir.Join(name), data));
    return dir.Join(name);
  };
  // The ext4 magic is the 16-bit number 0xEF53, stored low byte first, at byte 56 of the
  // superblock that starts at 1024: 1024 + 56 = 1080.
  EXPECT_THAT(ProbeFsType(image("ext4", 65608, 1080, "\x53\xEF")), IsOkAndHolds(std::string("ext4")));
  EXPECT_THAT(ProbeFsType(image("xfs", 70000, 0, "XFSB")), IsOkAndHolds(std::string("xfs")));
  // The btrfs magic is the furthest of the three: its 8 bytes start at 65600 and end at 65608, so
  // an image of 65608 bytes is just long enough to be probed.
  EXPECT_THAT(ProbeFsType(image("btrfs", 65608, 65600, "_BHRfS_M")),
              IsOkAndHolds(std::string("btrfs")));
  std::string none = image("none", 65608, 0, "");
  EXPECT_THAT(ProbeFsType(none), ErrorMessage("devmapper: Unknown filesystem type on " + none));
  // One byte short of 65608. The ext4 magic is in place and readable, yet the probe fails, because
  // the whole range is required before any type is compared.
  std::string small = image("small", 65607, 1080, "\x53\xEF");
  EXPECT_THAT(ProbeFsType(small),
              ErrorMessage("devmapper: unable to detect filesystem type of " + small +
                           ", short read"));
}

// A device's hash becomes a file name in the metadata directory, so a bad one could overwrite the
// set's own files, be skipped by the loader or leave the directory. "base" is refused as a whole
// name and not as a prefix, hence "base2" is fine. The empty string is good because it stands for
// the base device.
TEST(DeviceSetPureTest, HashesThatCannotNameADeviceFile) {
  for (const std::string bad : {"base", "deviceset-metadata", "transaction-metadata", ".tmp1", "..",
                                "a/b", "x.migrated", "."}) {
    EXPECT_FALSE(ValidHash(bad)) << bad;
  }
  for (const std::string good : {"", "0123abcd", "base2", "my-layer"}) {
    EXPECT_TRUE(ValidHash(good)) << good;
  }
}

// --- start-up, files and transactions, on the stand-in ---

using DeviceSetOnStandInTest = OnStandInTest;

TEST_F(DeviceSetOnStandInTest, FirstStartMakesTheFilesThePoolAndTheBaseDevice) {
  ASSERT_OK(Start({"dm.fs=ext4"}));
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/devicemapper/data").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 100 * kGiB);
  // st_blocks counts units of 512 bytes, so a file with an apparent size of 100 GiB must occupy
  // less than 8 KiB here.
  EXPECT_LT(st.st_blocks, 16) << "sparse";
  ASSERT_EQ(::stat((home_ + "/devicemapper/metadata").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * kGiB);
  EXPECT_THAT(base::ReadFile(home_ + "/defaults"), IsOkAndHolds(std::string("dm.fs=ext4\n")));

  // A first start on new loop files skips the records' start-up: no worker,
  // and the transaction IDs begin at the new pool's 0.
  EXPECT_FALSE(set_->WorkerRunning());
  EXPECT_EQ(set_->TransactionID(), 1u) << "the base device's transaction";
  // Compared as text, which pins the order of the keys as well as the values. The size is the
  // default of 10 GiB: 10 * 1073741824 = 10737418240. "initialized" must be true on disk, since a
  // start that reads false makes the base device again.
  EXPECT_THAT(base::ReadFile(Meta("base")),
              IsOkAndHolds(std::string("{\"device_id\":1,\"size\":10737418240,"
                                       "\"transaction_id\":1,\"initialized\":true,"
                                       "\"deleted\":false}")));
  // The record stays after its transaction has closed. Its ID equals the pool's, 1 and 1, and that
  // equality is how the next start knows that there is nothing to roll back.
  EXPECT_THAT(base::ReadFile(Meta("transaction-metadata")),
              IsOkAndHolds(std::string(
                  "{\"open_transaction_id\":1,\"device_hash\":\"\",\"device_id\":1}")));
  // "next_device_id" holds the last ID handed out, not the one to come: the base device took 1 and
  // the file says 1. The search for a free ID begins one above it.
  base::Json set_file = ReadJson(Meta("deviceset-metadata"));
  EXPECT_EQ(set_file.dump(),
            fmt::format("{{\"next_device_id\":1,\"BaseDeviceUUID\":\"{}\","
                        "\"BaseDeviceFilesystem\":\"ext4\"}}",
                        set_->BaseDeviceUUID()));
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(set_->BaseDeviceUUID().size(), 36u);

  auto base = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock(""));
  EXPECT_EQ(base->Name(), set_->devicePrefix() + "-base");
  EXPECT_THAT(set_->devicePrefix(), testing::MatchesRegex("container-[0-9]+:[0-9]+-[0-9]+"));
  EXPECT_EQ(base->DevName(), dm::DmDir() + "/" + base->Name());
  // The base device is left inactive; only the pool remains.
  EXPECT_THAT(Kernel().DeviceNames(), ElementsAre(set_->getPoolName()));

  // A restart over the same files makes the pool again and loads the
  // records.
  ASSERT_OK(Restart({}));
  // Still 1, so the base device was loaded from its file. Making it again would have taken another
  // transaction.
  EXPECT_EQ(set_->TransactionID(), 1u);
  EXPECT_TRUE(set_->HasDevice(""));
  // The restart was given no options, so the type comes from the saved "dm.fs=ext4" line.
  EXPECT_EQ(set_->filesystem(), "ext4");
  EXPECT_THAT(base::ReadFile(home_ + "/defaults"), IsOkAndHolds(std::string("dm.fs=ext4\n")));
}

TEST_F(DeviceSetOnStandInTest, NoOptionsSaveASingleNewline) {
  ASSERT_OK(Start({}));
  // The file is written even when there is nothing to save. The next start reads this newline back
  // as an empty option, which the parser skips.
  EXPECT_THAT(base::ReadFile(home_ + "/defaults"), IsOkAndHolds(std::string("\n")));
  // This host has mkfs.xfs and xfs in the kernel's list.
  EXPECT_EQ(set_->BaseDeviceFilesystem(), "xfs");
}

TEST_F(DeviceSetOnStandInTest, DeviceFilesLoadedAtStart) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("layer1", "", {}));
  // Left by failed writes and by older versions: never device files.
  ASSERT_OK(base::WriteFile(Meta(".tmp12345"), "{garbage"));
  ASSERT_OK(base::WriteFile(home_ + "/metadata/json.migrated", "{}"));
  ASSERT_OK(Restart(Opts()));
  EXPECT_TRUE(set_->HasDevice("layer1"));
  // The base device is in the list under its empty hash.
  EXPECT_THAT(set_->List(), UnorderedElementsAre("", "layer1"));

  // A device file with an ID outside 24 bits gives no record, and the start
  // fails on it.
  ASSERT_OK(base::WriteFile(Meta("bad"), "{\"device_id\":16777216,\"size\":1}"));
  // 16777216 is 0xFFFFFF + 1, the first value that does not fit in 24 bits. The lookup reports it
  // as an unknown device and not as a bad file, and the start passes that message on with its own
  // prefixes.
  EXPECT_THAT(set_->lookupDeviceWithLock("bad"), ErrorMessage("devmapper: Unknown device bad"));
  EXPECT_THAT(Restart(Opts()),
              ErrorMessage("devmapper: Failed to load device files:devmapper: Error looking up "
                           "device bad:devmapper: Unknown device bad"));
  // Text that is not JSON ends in the same error as an ID out of range. Compare the ".tmp12345"
  // file above, whose garbage is skipped because of its name.
  ASSERT_OK(base::WriteFile(Meta("bad"), "not json"));
  EXPECT_THAT(Restart(Opts()), ErrorMessage(HasSubstr("Unknown device bad")));
  ASSERT_EQ(::unlink(Meta("bad").c_str()), 0);
  ASSERT_OK(Restart(Opts()));
}

TEST_F(DeviceSetOnStandInTest, DeviceIDsWrapAt24Bits) {
  ASSERT_OK(Start(Opts()));
  // The ID functions expect the caller to hold the set lock. While it is held here, nothing that
  // takes the lock itself, such as lookupDeviceWithLock, may be called, since the mutex is not
  // recursive.
  std::lock_guard lock(set_->SetLock());
  // 16777214 is 0xFFFFFE. The first search steps to 0xFFFFFF, the second wraps to 0, and the third
  // passes over 1 and stops at 2.
  ASSERT_OK(base::WriteFile(Meta("deviceset-metadata"), "{\"next_device_id\":16777214}"));
  ASSERT_OK(set_->loadDeviceSetMetaData());
  EXPECT_THAT(set_->getNextFreeDeviceID(), IsOkAndHolds(0xFFFFFF));
  EXPECT_THAT(set_->getNextFreeDeviceID(), IsOkAndHolds(0));
  EXPECT_THAT(set_->getNextFreeDeviceID(), IsOkAndHolds(2)) << "1 is the base device's";

  // With every ID taken, the search must go round once and give up with an error instead of
  // looping for ever.
  for (int id = 0; id <= kMaxDeviceID; ++id) set_->markDeviceIDUsed(id);
  EXPECT_THAT(set_->getNextFreeDeviceID(), ErrorMessage("devmapper: Unable to find a free device ID"));
  set_->markDeviceIDFree(7);
  // The search finds 7 wherever it starts, because it wraps round the whole range.
  EXPECT_THAT(set_->getNextFreeDeviceID(), IsOkAndHolds(7));
}

TEST_F(DeviceSetOnStandInTest, AnInterruptedTransactionIsRolledBackAtStart) {
  ASSERT_OK(Start(Opts()));
  // Declared outside the block so that the ID outlives the lock, which has to be released before
  // the restart.
  int id;
  {
    // What a crash leaves between the pool's change and the transaction's
    // close: the thin device, its record and the open transaction.
    std::lock_guard lock(set_->SetLock());
    id = ASSERT_OK_AND_GET(set_->getNextFreeDeviceID());
    // The transaction is recorded before the pool is touched, the order that real changes follow.
    // Without this record the restart could not tell that the thin device and its file belong to
    // an unfinished change.
    ASSERT_OK(set_->openTransaction("ghost", id));
    ASSERT_OK(dm::CreateDevice(set_->getPoolDevName(), id));
    // The record carries the ID that the pool would have reached on closing. closeTransaction is
    // not called, so the pool stays one behind, and that gap marks the transaction as interrupted.
    ASSERT_OK(set_->registerDevice(id, "ghost", kGiB, set_->TransactionID() + 1));
  }
  uint64_t tid = set_->TransactionID();
  ASSERT_OK(Restart(Opts()));
  // Rolling back undoes the change without using up a transaction ID.
  EXPECT_EQ(set_->TransactionID(), tid);
  EXPECT_FALSE(set_->HasDevice("ghost"));
  EXPECT_NE(::access(Meta("ghost").c_str(), F_OK), 0);
  // A rolled-back transaction loses its file, unlike a closed one, whose file stays. Otherwise the
  // next start would roll it back again.
  EXPECT_NE(::access(Meta("transaction-metadata").c_str(), F_OK), 0);
  // The pool's device was deleted.
  EXPECT_OK(dm::CreateDevice(set_->getPoolDevName(), id));
  {
    std::lock_guard lock(set_->SetLock());
    EXPECT_TRUE(set_->isDeviceIDFree(id)) << "and its ID is free";
    // The device made just above as a probe must go: the set counts this ID as free and could hand
    // it out while the pool still has it.
    ASSERT_OK(dm::DeleteDevice(set_->getPoolDevName(), id));
  }

  // A transaction equal to the pool's is left alone; one below is logged.
  ASSERT_OK(set_->AddDevice("real", "", {}));
  ASSERT_OK(Restart(Opts()));
  EXPECT_TRUE(set_->HasDevice("real"));
  // The record now names a live device with an ID below the pool's. Such a transaction finished
  // long ago, so the start may log it but must not roll it back, which would delete "real".
  ASSERT_OK(base::WriteFile(Meta("transaction-metadata"),
                            "{\"open_transaction_id\":1,\"device_hash\":\"real\",\"device_id\":3}"));
  LogCapture log;
  ASSERT_OK(Restart(Opts()));
  EXPECT_TRUE(set_->HasDevice("real"));
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format(
                              "devmapper: Open Transaction id 1 is less than pool transaction id {}",
                              set_->TransactionID())));
}

TEST_F(DeviceSetOnStandInTest, ARolledBackTransactionNeverReachesOutsideTheMetadata) {
  ASSERT_OK(Start(Opts()));
  std::string victim = root_.Join("victim");
  ASSERT_OK(base::WriteFile(victim, "keep me"));
  // An ID of 99 is far above the pool's, so the start takes the transaction as unfinished and
  // rolls it back. Joined to the metadata directory, the hash would climb two levels and name the
  // victim file outside the home.
  ASSERT_OK(base::WriteFile(
      Meta("transaction-metadata"),
      fmt::format("{{\"open_transaction_id\":99,\"device_hash\":\"../../victim\",\"device_id\":5}}")));
  LogCapture log;
  ASSERT_OK(Restart(Opts()));
  EXPECT_THAT(base::ReadFile(victim), IsOkAndHolds(std::string("keep me")));
  // The refused removal is logged and the start goes on, so a damaged record does not keep the set
  // from coming up.
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Unable to remove metadata: "));
  // As hashes, these names would put a device record over the set's own file or the base device's.
  EXPECT_THAT(set_->AddDevice("deviceset-metadata", "", {}), ErrorIs(ErrInvalidLayerID));
  EXPECT_THAT(set_->AddDevice("base", "", {}), ErrorIs(ErrInvalidLayerID));
}

TEST_F(DeviceSetOnStandInTest, TheOldSingleFileIsMigratedOnce) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(Restart(Opts()));  // the next start runs the records' start-up
  ASSERT_OK(set_->Shutdown(home_));
  set_.reset();
  // "b" has no "initialized" key and neither entry has "deleted". Missing flags are read as false,
  // and the file written for "a" spells "deleted" out.
  ASSERT_OK(base::WriteFile(
      home_ + "/devicemapper/json",
      "{\"Devices\":{\"a\":{\"device_id\":100,\"size\":5,\"transaction_id\":2,"
      "\"initialized\":true},\"b\":{\"device_id\":101,\"size\":6,\"transaction_id\":3}}}"));
  ASSERT_OK(Start(Opts()));
  EXPECT_THAT(base::ReadFile(Meta("a")),
              IsOkAndHolds(std::string("{\"device_id\":100,\"size\":5,\"transaction_id\":2,"
                                       "\"initialized\":true,\"deleted\":false}")));
  EXPECT_TRUE(set_->HasDevice("b"));
  EXPECT_EQ(::access((home_ + "/devicemapper/json").c_str(), F_OK), -1);
  EXPECT_EQ(::access((home_ + "/devicemapper/json.migrated").c_str(), F_OK), 0);
  {
    std::lock_guard lock(set_->SetLock());
    // Migrated IDs must be marked as used, or a new layer could be given the ID of a thin device
    // that already exists.
    EXPECT_FALSE(set_->isDeviceIDFree(100));
    EXPECT_FALSE(set_->isDeviceIDFree(101));
  }
  // The old file is gone under its first name, so this start finds the devices through their own
  // files alone.
  ASSERT_OK(Restart(Opts()));
  EXPECT_TRUE(set_->HasDevice("a"));
}

TEST_F(DeviceSetOnStandInTest, StartFailuresOfOptionsAndKernels) {
  EXPECT_THAT(Start(Opts({"dm.use_deferred_deletion=true"})),
              ErrorMessage(HasSubstr("devmapper: Deferred deletion can not be enabled as deferred "
                                     "removal is not enabled.")));
  EXPECT_THAT(Start(Opts({"dm.foo=1"})), ErrorMessage("devmapper: Unknown option dm.foo"));
  EXPECT_NE(::access((home_ + "/defaults").c_str(), F_OK), 0) << "a failed start saves nothing";

  // A damaged saved line fails every start until the file is mended.
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->Shutdown(home_));
  set_.reset();
  ASSERT_OK(base::WriteFile(home_ + "/defaults", "dm.fs=ext4\nbroken\n"));
  // No options are given here, so the error can come from the saved file alone.
  EXPECT_THAT(Start({}), ErrorMessage("Unable to parse key/value option: broken"));
  ASSERT_OK(base::WriteFile(home_ + "/defaults", "dm.fs=ext4\ndm.foo=1\n"));
  LogCapture log;
  ASSERT_OK(Start({}));
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Unknown option dm.foo, ignoring"));
  // The unknown key is skipped with a warning but written back, so a start does not drop it. The
  // lines come out in key order, "dm.foo" before "dm.fs", whatever their order was before.
  EXPECT_THAT(base::ReadFile(home_ + "/defaults"), IsOkAndHolds(std::string("dm.foo=1\ndm.fs=ext4\n")));
}

class OldKernelTest : public OnStandInTest {
  // 4.26.0 is the last minor version below the 4.27 that deferred removal needs.
  pkg::devicemapper::standin::Options StandInOptions() override {
    return {.driver_version = "4.26.0"};
  }
};

TEST_F(OldKernelTest, DeferredRemovalNeedsAKernelThatHasIt) {
  EXPECT_THAT(Start(Opts({"dm.use_deferred_removal=true"})),
              ErrorMessage("devmapper: Deferred removal can not be enabled as kernel does not "
                           "support it"));
  // The same kernel is good enough once the option is left out: lacking the feature is an error
  // just when it is asked for.
  ASSERT_OK(Start(Opts()));
  EXPECT_FALSE(set_->deferredRemove());
}

class BadVersionTest : public OnStandInTest {
  // A major number of 4 with no minor number, which cannot be judged.
  pkg::devicemapper::standin::Options StandInOptions() override { return {.driver_version = "4"}; }
};

TEST_F(BadVersionTest, AnUnreadableDriverVersionIsNotSupported) {
  auto r = Start(Opts());
  // The start puts its own text before the message but keeps the error's identity, so callers can
  // still test for an unsupported driver.
  EXPECT_THAT(r, ErrorIs(ErrDriverNotSupported));
  EXPECT_THAT(r, ErrorMessage("unable to determine device mapper driver capabilities: driver not "
                              "supported"));
}

TEST_F(DeviceSetOnStandInTest, LoopFilesAreGrownButNeverShrunk) {
  set_ = DeviceSet::NewForTesting(home_);
  // The home alone is made here; ensureImage creates the "devicemapper" directory below it.
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  LogCapture log;
  std::string path = ASSERT_OK_AND_GET(set_->ensureImage("data", 1 << 20));
  EXPECT_EQ(path, home_ + "/devicemapper/data");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  ASSERT_OK(set_->ensureImage("data", 4 << 20));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  // A smaller size is not an error: the call succeeds, the file keeps its 4 MiB and a warning is
  // logged. Cutting the file would destroy pool data past the new end.
  ASSERT_OK(set_->ensureImage("data", 2 << 20));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Can't shrink loopback file " + path));
  set_.reset();
}

// --- given pools ---

TEST_F(DeviceSetOnStandInTest, AGivenPoolMustBeAThinPoolThatNobodyUsed) {
  // A pool made by hand over loop devices, and a device that is no pool.
  std::string other = root_.Join("other");
  // Makes a file of the given size without writing to it and attaches it to a loop device. The
  // local descriptor closes on return, which does no harm because the attached loop device holds
  // the file open.
  auto loops = [&](const std::string& name, uint64_t size) {
    std::string path = other + "-" + name;
    base::Fd f = *base::Open(path, O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(::ftruncate(f.get(), static_cast<off_t>(size)), 0);
    return *pkg::loopback::AttachLoopDevice(path);
  };
  auto data = loops("data", 256 << 20);
  auto meta = loops("meta", 16 << 20);
  // The last argument is the data block size in sectors: 128 * 512 = 65536 bytes, the SectorSize
  // that the status must show below.
  ASSERT_OK(dm::CreatePool("mypool", {data.path, data.file.get()}, {meta.path, meta.file.get()}, 128));

  std::string home2 = root_.Join("home2");
  auto start2 = [&](std::vector<std::string> o) {
    return DeviceSet::NewDeviceSet(home2, true, Opts(o), std::nullopt, std::nullopt);
  };
  EXPECT_THAT(start2({"dm.thinpooldev=/dev/mapper/nothing"}),
              ErrorMessage("devicemapper: Non existing device nothing"));
  ASSERT_OK(dm::CreateDevice(dm::DmDir() + "/mypool", 9));
  // An active thin device of 1 MiB. It exists, so it passes the check that "nothing" failed, and
  // is refused for not being a pool.
  ASSERT_OK(dm::ActivateDevice(dm::DmDir() + "/mypool", "notapool", 9, 1 << 20));
  EXPECT_THAT(start2({"dm.thinpooldev=notapool"}),
              ErrorMessage("devmapper: Device notapool is not a thin pool"));
  // The device is deactivated before its ID is deleted, as the kernel does not delete a thin
  // device that is in use.
  ASSERT_OK(dm::RemoveDevice("notapool"));
  ASSERT_OK(dm::DeleteDevice(dm::DmDir() + "/mypool", 9));

  // The call takes the expected current ID and the new one, here from 0 to 4. No block is used
  // yet, so the transaction ID is the sole reason for the refusal. It is set back to 0 afterwards.
  ASSERT_OK(dm::SetTransactionID(dm::DmDir() + "/mypool", 0, 4));
  EXPECT_THAT(start2({"dm.thinpooldev=mypool"}),
              ErrorMessage("devmapper: Unable to take ownership of thin-pool (mypool) with non-zero "
                           "transaction ID"));
  ASSERT_OK(dm::SetTransactionID(dm::DmDir() + "/mypool", 4, 0));
  // Clears what the refused starts may have left, so that the next one is a first start in an
  // empty home.
  ASSERT_OK(base::RemoveAll(home2));

  auto given = ASSERT_OK_AND_GET(start2({"dm.thinpooldev=/dev/mapper/mypool"}));
  EXPECT_THAT(base::ReadFile(home2 + "/defaults"),
              IsOkAndHolds(HasSubstr("dm.thinpooldev=/dev/mapper/mypool\n")));
  EXPECT_FALSE(given->doBlkDiscard());
  devmapper::Status status = given->Status();
  EXPECT_EQ(status.PoolName, "mypool");
  EXPECT_EQ(status.DataLoopback, "") << "no loop rows for a pool on devices of its own";
  EXPECT_EQ(status.MetadataLoopback, "");
  EXPECT_EQ(status.SectorSize, 65536u);
  ASSERT_OK(given->AddDevice("layer", "", {}));
  ASSERT_OK(given->Shutdown(home2));
  EXPECT_THAT(Kernel().DeviceNames(), ElementsAre("mypool")) << "a given pool stays";

  // Now it has used blocks: another set cannot take it over.
  ASSERT_OK(base::RemoveAll(home2));
  EXPECT_THAT(start2({"dm.thinpooldev=mypool"}),
              ErrorMessage("devmapper: Unable to take ownership of thin-pool (mypool) that already "
                           "has used data blocks"));
  given.reset();
  // Shutdown leaves a given pool active and the destructor deactivates nothing, so the test has to
  // remove the pool that it made.
  ASSERT_OK(dm::RemoveDevice("mypool"));
}

// --- the base device ---

TEST_F(DeviceSetOnStandInTest, WithoutXfsToolsTheBaseDeviceGetsExt4) {
  // A search path with every tool but mkfs.xfs.
  std::string bin = root_.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The links keep the tools' own names, because the set looks them up by name in its search
  // directories.
  for (const char* tool : {"mkfs.ext4", "tune2fs", "blkid", "resize2fs", "modprobe"}) {
    ASSERT_EQ(::symlink((std::string("/usr/sbin/") + tool).c_str(), (bin + "/" + tool).c_str()), 0);
  }
  Tuning t = CurrentTuning();
  t.tool_path = {bin};
  // A set takes the tuning when it is built, so this has to come before the start.
  SetTuning(t);
  LogCapture log;
  // No dm.fs is given, which leaves the choice to the set. Naming a type would bypass the fallback
  // that is tested here.
  ASSERT_OK(Start({"dm.basesize=512M"}));
  EXPECT_EQ(set_->BaseDeviceFilesystem(), "ext4");
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: XFS is not supported in your system."));
}

TEST_F(DeviceSetOnStandInTest, Ext4FallsBackToTheOlderOptionsAndSwitchesChecksOff) {
  // mkfs.ext4 that refuses lazy_journal_init, as older ones do, and a
  // tune2fs that says what it was asked.
  std::string bin = root_.Join("bin");
  std::string calls = root_.Join("calls");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The script logs its arguments, fails if they mention lazy_journal_init and otherwise runs the
  // real tool. The log line comes first so that the refused attempt is recorded too.
  ASSERT_OK(base::WriteFile(
      bin + "/mkfs.ext4",
      fmt::format("#!/bin/sh\necho \"mkfs $*\" >> {}\ncase \"$*\" in *lazy_journal_init*) exit 1;; "
                  "esac\nexec /usr/sbin/mkfs.ext4 -q \"$@\"\n",
                  calls),
      0755));
  ASSERT_OK(base::WriteFile(
      bin + "/tune2fs",
      fmt::format("#!/bin/sh\necho \"tune2fs $*\" >> {}\nexec /usr/sbin/tune2fs \"$@\"\n", calls),
      0755));
  ASSERT_EQ(::symlink("/usr/sbin/blkid", (bin + "/blkid").c_str()), 0);
  Tuning t = CurrentTuning();
  t.tool_path = {bin};
  SetTuning(t);
  ASSERT_OK(Start(Opts({"dm.mkfsarg=-m0"})));
  auto base = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock(""));
  std::string dev = base->DevName();
  // The second mkfs call differs from the first by the refused option alone. The user's -m0 stands
  // after the set's own options and before the device in both. The tune2fs call then turns off
  // checks by mount count (-1) and by elapsed time (0).
  EXPECT_THAT(base::ReadFile(calls),
              IsOkAndHolds(fmt::format(
                  "mkfs -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 -m0 {0}\n"
                  "mkfs -E nodiscard,lazy_itable_init=0 -m0 {0}\ntune2fs -c -1 -i 0 {0}\n",
                  dev)));
}

TEST_F(DeviceSetOnStandInTest, LaterStartsVerifyTheBaseDevice) {
  ASSERT_OK(Start({"dm.fs=xfs", "dm.basesize=512M"}));
  std::string uuid = set_->BaseDeviceUUID();

  // A configured file system other than the base device's is ignored.
  LogCapture log;
  ASSERT_OK(Restart({"dm.fs=ext4"}));
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Base device already exists and has filesystem xfs "
                                    "on it. User specified filesystem ext4 will be ignored."));
  // The set takes over the type found on the device, because the mounts and the growth that follow
  // must fit what is really there.
  EXPECT_EQ(set_->filesystem(), "xfs");
  // The restart above saved "dm.fs=ext4", which would bring the warning back at each start.
  // Without that line, no type is configured and the mismatch is gone.
  ASSERT_OK(base::WriteFile(home_ + "/defaults", "dm.basesize=512M\n"));
  LogCapture quiet;
  ASSERT_OK(Restart({}));
  EXPECT_THAT(quiet.Text(), Not(HasSubstr("will be ignored")));

  // Another pool's base device: the UUIDs differ and the start fails.
  ASSERT_OK(set_->Shutdown(home_));
  set_.reset();
  // Only the UUID is false; the type is still right, so the failure below comes from the UUID
  // comparison.
  ASSERT_OK(base::WriteFile(Meta("deviceset-metadata"),
                            "{\"next_device_id\":1,\"BaseDeviceUUID\":\"other\","
                            "\"BaseDeviceFilesystem\":\"xfs\"}"));
  EXPECT_THAT(Start({}),
              ErrorMessage(fmt::format(
                  "devmapper: Base Device UUID and Filesystem verification failed: devmapper: "
                  "Current Base Device UUID:{} does not match with stored UUID:other. Possibly "
                  "using a different thin pool than last invocation",
                  uuid)));

  // A set that never recorded the UUID records it; a missing type is probed.
  ASSERT_OK(base::WriteFile(Meta("deviceset-metadata"), "{\"next_device_id\":1}"));
  ASSERT_OK(Start({}));
  // The recorded UUID is read from the device, so it equals the one from the first start.
  EXPECT_EQ(set_->BaseDeviceUUID(), uuid);
  ASSERT_OK(Restart({}));
  EXPECT_EQ(set_->BaseDeviceFilesystem(), "xfs");
}

TEST_F(DeviceSetOnStandInTest, AnUninitializedBaseDeviceIsMadeAgain) {
  ASSERT_OK(Start(Opts()));
  // Imitates a start that was cut off after the base device was registered but before its file
  // system was complete.
  ASSERT_OK(base::WriteFile(Meta("base"),
                            "{\"device_id\":1,\"size\":536870912,\"transaction_id\":1,"
                            "\"initialized\":false,\"deleted\":false}"));
  ASSERT_OK(Restart(Opts()));
  auto base = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock(""));
  EXPECT_TRUE(base->Initialized);
  EXPECT_NE(base->DeviceID, 1) << "a new thin device";
  // The new file system has a new UUID, while the set's file still held the old one. The start can
  // succeed only if the stored UUID is replaced along with the device.
  EXPECT_FALSE(set_->BaseDeviceUUID().empty());
}

TEST_F(DeviceSetOnStandInTest, ALargerBaseSizeGrowsTheBaseDevice) {
  ASSERT_OK(Start({"dm.fs=xfs"}));
  // A base device can grow but not shrink. The message gives the present size in decimal units:
  // 10737418240 bytes are 10.74 GB, though the option was the binary 10G.
  EXPECT_THAT(Restart({"dm.basesize=5G"}),
              ErrorMessage("devmapper: Base device size cannot be smaller than 10.74 GB"));
  ASSERT_OK(Restart({"dm.basesize=20G"}));
  auto base = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock(""));
  // 20 * 1073741824 = 21474836480. The next check reads the size from the device file as well,
  // since a later start relies on what was saved there.
  EXPECT_EQ(base->Size, uint64_t{21474836480});
  EXPECT_THAT(ReadJson(Meta("base"))["size"].get<uint64_t>(), uint64_t{21474836480});
  EXPECT_NE(::access(root_.Join("grow-mnt").c_str(), F_OK), 0) << "made for the growth, removed";

  // A layer made now has the grown file system.
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  // The limit lies below 20 GiB because the file system keeps some space for itself. A base device
  // that had grown without its file system would still show about 10 GiB.
  EXPECT_GT(FsBytes(mp), 19 * kGiB);
  ASSERT_OK(set_->UnmountDevice("layer", mp));
}

}  // namespace
}  // namespace storage::drivers::devmapper
