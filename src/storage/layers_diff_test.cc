#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/drivers/vfs/vfs.h"
#include "storage/errors.h"
#include "storage/layers.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/tar/tar.h"
#include "storage/pkg/tarsplit/packer.h"
#include "storage/store_test_util.h"
#include "testing/fake_driver.h"
#include "testing/fork_child.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::FakeDriver;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

std::string Sha256(std::string_view data) { return base::digest::FromBytes(data).String(); }

std::string Gzip(std::string_view data) {
  base::io::StringWriter out;
  auto w = pkg::archive::CompressStream(out, pkg::archive::Gzip);
  EXPECT_THAT(w, IsOk());
  EXPECT_THAT((*w)->Write(data), IsOk());
  EXPECT_THAT((*w)->Close(), IsOk());
  return out.Take();
}

base::Result<std::string> Gunzip(const std::string& data) {
  base::io::StringReader in(data);
  auto r = TRY(pkg::archive::DecompressStream(in));
  std::string out = TRY(base::io::ReadAll(*r));
  TRY(r->Close());
  return out;
}

// Hands out its bytes `step` at a time, as a pipe or socket may.
class TrickleReader final : public base::io::Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

void RunShell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

class LayerDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "layerdiff");
    ASSERT_THAT(d, IsOk());
    dir_ = std::move(*d);
    driver_ = std::make_unique<FakeDriver>(dir_.Join("driver"));
    auto s = NewLayerStore(dir_.Join("run"), dir_.Join("layers"), *driver_);
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
    tree_ = dir_.Join("tree");
    ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
  }
  void Write(const std::string& name, const std::string& content) {
    ASSERT_THAT(base::WriteFile(tree_ + "/" + name, content), IsOk());
  }
  void MakeTree() {
    ASSERT_EQ(::mkdir((tree_ + "/d").c_str(), 0755), 0);
    Write("empty", "");
    Write("small", "hello");
    Write("b512", std::string(512, 'b'));
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 13);
    Write("d/big", big);
    Write("d/" + std::string(120, 'n'), "long name");
    ASSERT_EQ(::symlink("small", (tree_ + "/link").c_str()), 0);
    ASSERT_EQ(::link((tree_ + "/small").c_str(), (tree_ + "/hard").c_str()), 0);
  }
  std::string Tar(const std::string& cmd) {
    std::string out = dir_.Join("out.tar");
    ::unlink(out.c_str());
    RunShell("cd " + tree_ + " && " + cmd + " " + out + " .");
    return base::ReadFile(out).value_or("");
  }
  // A layer applied from `stream`.
  Layer Apply(const std::string& id, base::io::Reader& stream, const std::string& parent = "") {
    auto r = store_->Put(id, parent, {}, "", {}, false, {}, &stream);
    EXPECT_THAT(r, IsOk());
    return r ? r->layer : Layer{};
  }
  base::Result<std::string> DiffBytes(const std::string& from, const std::string& to,
                                      std::optional<pkg::archive::Compression> c) {
    DiffOptions opts{.Compression = c};
    auto s = TRY(store_->Diff(from, to, &opts));
    auto bytes = base::io::ReadAll(*s);
    auto closed = s->Close();
    if (!bytes) return bytes.error();
    TRY(std::move(closed));
    return bytes;
  }

  base::TempDir dir_;
  std::string tree_;
  std::unique_ptr<FakeDriver> driver_;
  std::unique_ptr<LayerStore> store_;
};

TEST_F(LayerDiffTest, DiffGivesBackTheAppliedTarByteForByte) {
  MakeTree();
  const std::string py =
      "python3 -c 'import sys,tarfile; t=tarfile.open(sys.argv[1],\"w\",format=tarfile.{}); "
      "t.add(\".\"); t.close()'";
  struct Case {
    const char* what;
    std::string cmd;
    bool blocked;  // padded to the default 20 blocks
  } cases[] = {
      {"gnu tar, gnu format", "tar --format=gnu -cf", true},
      {"gnu tar, posix format", "tar --format=posix -cf", true},
      {"bsdtar", "bsdtar -cf", false},
      {"python pax", fmt::format(fmt::runtime(py), "PAX_FORMAT"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tar = Tar(c.cmd);
    if (c.blocked) {
      ASSERT_EQ(tar.size() % 10240, 0u) << "expected the default blocking padding";
    }
    base::io::StringReader in(tar);
    std::string id = std::string(63, 'a') + static_cast<char>('0' + n++);
    Layer l = Apply(id, in);
    EXPECT_EQ(l.CompressionType, pkg::archive::Uncompressed);
    EXPECT_EQ(l.CompressedDigest, Sha256(tar));
    EXPECT_EQ(l.UncompressedDigest, Sha256(tar));
    EXPECT_EQ(l.CompressedSize, static_cast<int64_t>(tar.size()));
    EXPECT_EQ(l.UncompressedSize, static_cast<int64_t>(tar.size()));
    EXPECT_TRUE(l.Flags.empty()) << "the incomplete flag must be gone";
    EXPECT_THAT(store_->Size(id), IsOkAndHolds(static_cast<int64_t>(tar.size())));

    auto out = DiffBytes("", id, pkg::archive::Uncompressed);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(out->size(), tar.size());
    EXPECT_TRUE(*out == tar) << "rebuilt bytes differ";
    // Without options, an uncompressed layer comes back uncompressed too.
    EXPECT_THAT(DiffBytes("", id, std::nullopt), IsOkAndHolds(tar));
  }
  // The rebuild mounted each layer and let it go again.
  for (const auto& [id, count] : driver_->gets) EXPECT_EQ(count, 0) << id;
  EXPECT_EQ(base::ReadFile(dir_.Join("run/mountpoints.json")).value_or(""), "[]");
}

TEST_F(LayerDiffTest, GzipLayerRecordsBothDigestsAndComesBackGzipped) {
  MakeTree();
  std::string tar = Tar("tar -cf");
  std::string gz = Gzip(tar);
  // One byte per read: detection must not judge by a short first read.
  TrickleReader in(gz, 1);
  Layer l = Apply(std::string(64, 'a'), in);
  EXPECT_EQ(l.CompressionType, pkg::archive::Gzip);
  EXPECT_EQ(l.CompressedDigest, Sha256(gz));
  EXPECT_EQ(l.CompressedSize, static_cast<int64_t>(gz.size()));
  EXPECT_EQ(l.UncompressedDigest, Sha256(tar));
  EXPECT_EQ(l.UncompressedSize, static_cast<int64_t>(tar.size()));
  auto by_c = store_->LayersByCompressedDigest(Sha256(gz));
  ASSERT_THAT(by_c, IsOk());
  ASSERT_EQ(by_c->size(), 1u);
  EXPECT_EQ(by_c->front().ID, l.ID);

  auto out = DiffBytes("", l.ID, std::nullopt);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(pkg::archive::DetectCompression(*out), pkg::archive::Gzip);
  auto plain = Gunzip(*out);
  ASSERT_THAT(plain, IsOk());
  EXPECT_TRUE(*plain == tar);
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed), IsOkAndHolds(tar));
}

TEST_F(LayerDiffTest, ChangedFileFailsTheRebuild) {
  Write("f", "original");
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'a'), in);
  ASSERT_THAT(base::WriteFile(driver_->Dir(l.ID) + "/f", "changed!"), IsOk());
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed),
              ErrorMessage("file integrity checksum failed for \"./f\""));
  // The compressed form reports it too, instead of a clean end.
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Gzip),
              ErrorMessage("file integrity checksum failed for \"./f\""));
}

TEST_F(LayerDiffTest, RebuildDoesNotFollowLinksOutOfTheLayer) {
  Write("f", "secret");
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'a'), in);
  // Outside the layer lies a file with the recorded content; a link to it
  // replaces the layer's own file.
  ASSERT_THAT(base::WriteFile(dir_.Join("outside"), "secret"), IsOk());
  const std::string f = driver_->Dir(l.ID) + "/f";
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), f.c_str()), 0);
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed), testing_support::ErrnoIs(ENOENT));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", f.c_str()), 0);
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed), testing_support::ErrnoIs(ENOENT));
}

TEST_F(LayerDiffTest, RepeatedPathCannotBeAppliedAndTheLayerIsGone) {
  Write("x", "1");
  std::string tar = Tar("tar -cf");
  // Append the same member again.
  RunShell("cd " + tree_ + " && tar -rf " + dir_.Join("out.tar") + " ./x");
  tar = base::ReadFile(dir_.Join("out.tar")).value_or("");
  base::io::StringReader in(tar);
  auto r = store_->Put(std::string(64, 'a'), "", {"dup"}, "", {}, false, {}, &in);
  EXPECT_THAT(r, ErrorIs(pkg::tarsplit::ErrDuplicatePath));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("duplicates of file paths not supported")));
  EXPECT_FALSE(store_->Exists("dup"));
  EXPECT_FALSE(driver_->Exists(std::string(64, 'a')));
}

// Hands out its bytes `step` at a time and fails once it has given `fail_at`.
class FailingReader final : public base::io::Reader {
 public:
  FailingReader(std::string data, size_t step, size_t fail_at)
      : data_(std::move(data)), step_(step), fail_at_(fail_at) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ >= fail_at_) return base::Error::Errno(EIO, "the source broke");
    size_t n = std::min({buf.size(), step_, fail_at_ - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_, fail_at_, off_ = 0;
};

// Applying runs as a pipeline: the source is read and digested ahead, the
// layer inflated and split in tasks of their own, and handed on in large
// blocks. A layer of many blocks, read in odd pieces, must arrive whole,
// with the right digests and sizes, and come back byte for byte; a source
// that breaks half-way must fail the apply with its own error, after the
// driver got every byte before the break and nothing after it.
TEST_F(LayerDiffTest, PipelinedApplyCarriesLargeLayersAndSourceFaultsInOrder) {
  std::string base(700 * 1024, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 31 + i / 4093);
  for (int i = 0; i < 30; ++i) {
    std::string content = base;
    content[static_cast<size_t>(i)] = 'x';
    Write(fmt::format("big{:02}", i), content);
  }
  for (int i = 0; i < 300; ++i) Write(fmt::format("s{}", i), std::string(i, 's'));
  const std::string tar = Tar("tar --sort=name -cf");
  ASSERT_GT(tar.size(), 20u << 20);
  const std::string gz = Gzip(tar);
  int n = 0;
  for (const std::string* stream : {&tar, &gz}) {
    SCOPED_TRACE(stream == &tar ? "plain" : "gzip");
    TrickleReader in(*stream, 100003);
    std::string id = std::string(63, 'b') + static_cast<char>('0' + n++);
    Layer l = Apply(id, in);
    EXPECT_EQ(l.CompressedDigest, Sha256(*stream));
    EXPECT_EQ(l.CompressedSize, static_cast<int64_t>(stream->size()));
    EXPECT_EQ(l.UncompressedDigest, Sha256(tar));
    EXPECT_EQ(l.UncompressedSize, static_cast<int64_t>(tar.size()));
    auto out = DiffBytes("", id, pkg::archive::Uncompressed);
    ASSERT_THAT(out, IsOk());
    EXPECT_TRUE(*out == tar) << "rebuilt bytes differ";
  }

  // A break inside big15: the members before it are whole, it is cut
  // where the source broke, and nothing after it was extracted.
  const size_t big15 = tar.find(std::string("./big15") + std::string(93, '\0'));
  ASSERT_NE(big15, std::string::npos);
  const size_t cut = big15 + 512 + 300000;
  FailingReader broken(tar, 65536 + 7, cut);
  auto layer = store_->Create(std::string(64, 'c'), "", {}, "", {}, false);
  ASSERT_THAT(layer, IsOk());
  EXPECT_THAT(store_->ApplyDiff(layer->ID, broken), ErrorMessage(HasSubstr("the source broke")));
  const std::string dir = driver_->Dir(layer->ID);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/big14").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(base.size()));
  ASSERT_EQ(::stat((dir + "/big15").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_NE(::stat((dir + "/big16").c_str(), &st), 0);
  // A failed apply leaves the record as it was: no digests, no header record.
  auto now = store_->Get(layer->ID);
  ASSERT_THAT(now, IsOk());
  EXPECT_EQ(now->UncompressedDigest, "");

  const std::string gz_id(64, 'd');
  FailingReader broken_gz(gz, 4097, gz.size() / 2);
  EXPECT_THAT(store_->Put(gz_id, "", {}, "", {}, false, {}, &broken_gz),
              ErrorMessage(HasSubstr("the source broke")));
  EXPECT_FALSE(store_->Exists(gz_id));
}

// A gzip layer that breaks fails the apply with the fault of inflating it,
// after the driver got every byte inflated before the fault and nothing
// else: the stream cut inside a block of the read-ahead ring, exactly where
// one ends, just before its trailer, or with a wrong checksum. The
// reference is the same broken stream inflated on its own.
TEST_F(LayerDiffTest, GzipFaultsComeAfterEveryByteInflatedBeforeThem) {
  uint64_t x = 88172645463325252u;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::string content(256 * 1024, '\0');
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(' ' + x % 64);  // compresses to about 3/4
    }
    names.push_back(fmt::format("f{:02}", i));
    Write(names.back(), content);
  }
  const std::string tar = Tar("tar --sort=name -cf");
  const std::string gz = Gzip(tar);
  ASSERT_GT(gz.size(), 2u << 20);
  std::string bad_crc = gz;
  bad_crc[gz.size() - 8] ^= 1;
  // The ring's first block holds what compression detection read, the
  // others 1 MiB each.
  const size_t block_end = 10240 + (1 << 20);
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"cut inside a block", gz.substr(0, gz.size() / 2 + 777)},
      {"cut where a block ends", gz.substr(0, block_end)},
      {"cut before the trailer", gz.substr(0, gz.size() - 8)},
      {"wrong checksum", bad_crc},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before;
    std::optional<base::Error> fault;
    {
      base::io::StringReader in(c.stream);
      auto r = pkg::archive::DecompressStream(in);
      ASSERT_THAT(r, IsOk());
      std::array<char, 4096> buf;
      while (!fault) {
        auto got = (*r)->Read(buf);
        if (!got) {
          fault = got.error();
        } else {
          ASSERT_NE(*got, 0u) << "the stream must fail";
          before.append(buf.data(), *got);
        }
      }
    }

    auto layer = store_->Create(std::string(63, 'f') + static_cast<char>('0' + n++), "", {}, "",
                                {}, false);
    ASSERT_THAT(layer, IsOk());
    base::io::StringReader in(c.stream);
    EXPECT_THAT(store_->ApplyDiff(layer->ID, in), ErrorMessage(fault->Message()));
    const std::string dir = driver_->Dir(layer->ID);
    for (const std::string& name : names) {
      const size_t header = tar.find("./" + name + std::string(98 - name.size(), '\0'));
      ASSERT_NE(header, std::string::npos) << name;
      const size_t start = header + 512;
      const std::string path = dir + "/" + name;
      if (before.size() >= start) {
        const size_t want = std::min<size_t>(256 * 1024, before.size() - start);
        EXPECT_TRUE(base::ReadFile(path).value_or("?") == tar.substr(start, want)) << name;
      } else if (before.size() < header) {
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << name << " came after the fault";
      }
    }
  }
}

// The record inflates while the layer is mounted for the rebuild: a record
// that does not inflate is still the error, and the layer is left unmounted,
// with every mount given back.
TEST_F(LayerDiffTest, ARecordThatDoesNotInflateFailsTheDiffAndUnmounts) {
  Write("x", std::string(5000, 'x'));
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'c'), in);
  const std::string record = dir_.Join("layers/" + l.ID + ".tar-split.gz");
  auto good = base::ReadFile(record);
  ASSERT_THAT(good, IsOk());
  std::string flipped = *good;
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string bytes;
    const base::Sentinel& want;
  };
  const Case cases[] = {
      {"not gzip", "stale", pkg::archive::ErrGzipData},
      {"truncated", good->substr(0, good->size() / 2), base::io::ErrUnexpectedEOF},
      {"damaged", flipped, pkg::archive::ErrGzipData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(base::WriteFile(record, c.bytes), IsOk());
    driver_->calls.clear();
    EXPECT_THAT(store_->Diff("", l.ID, nullptr), ErrorIs(c.want));
    const auto gets = std::count(driver_->calls.begin(), driver_->calls.end(), "Get " + l.ID);
    const auto puts = std::count(driver_->calls.begin(), driver_->calls.end(), "Put " + l.ID);
    EXPECT_EQ(gets, puts);
    auto after = store_->Get(l.ID);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->MountCount, 0);
    EXPECT_TRUE(after->MountPoint.empty());
  }
  // A good record again: the same layer rebuilds; also from a record in
  // two gzip members, whose last length field tells only of the second.
  ASSERT_THAT(base::WriteFile(record, *good), IsOk());
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed), IsOkAndHolds(tar));
  RunShell("gzip -dc " + record + " > " + dir_.Join("record.txt"));
  auto text = base::ReadFile(dir_.Join("record.txt"));
  ASSERT_THAT(text, IsOk());
  ASSERT_GT(text->size(), 2u);
  const size_t last_line = text->rfind('\n', text->size() - 2) + 1;
  ASSERT_THAT(base::WriteFile(record, Gzip(text->substr(0, last_line)) +
                                          Gzip(text->substr(last_line))),
              IsOk());
  EXPECT_THAT(DiffBytes("", l.ID, pkg::archive::Uncompressed), IsOkAndHolds(tar));
}

TEST_F(LayerDiffTest, FailedApplyLeavesAnEarlierRecordAlone) {
  Write("x", "1");
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'a'), in);
  const std::string record = dir_.Join("layers/" + l.ID + ".tar-split.gz");
  auto before = base::ReadFile(record);
  ASSERT_THAT(before, IsOk());

  driver_->fail = [](const std::string& op, const std::string&) -> base::Result<> {
    if (op == "ApplyDiff") return base::Error::New("disk full");
    return base::Ok();
  };
  const std::string gz = Gzip(tar);
  base::io::StringReader again(gz);
  EXPECT_THAT(store_->ApplyDiff(l.ID, again), ErrorMessage("disk full"));
  auto now = store_->Get(l.ID);
  ASSERT_THAT(now, IsOk());
  EXPECT_EQ(*now, l);
  EXPECT_THAT(base::ReadFile(record), IsOkAndHolds(*before));
  EXPECT_THAT(store_->ApplyDiff("unknown", again), ErrorIs(ErrLayerNotKnown));
}

TEST_F(LayerDiffTest, DriverDiffsWhenThereIsNoRecordOrAnotherBase) {
  Write("x", "1");
  std::string tar = Tar("tar -cf");
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_THAT(store_->Create(a, "", {"base"}, "", {}, false), IsOk());
  base::io::StringReader in(tar);
  Apply(b, in, a);
  ASSERT_THAT(store_->Create(c, b, {}, "", {}, false), IsOk());

  struct Case {
    std::string from, to, want;
  } cases[] = {
      {"", b, tar},                                   // against its parent: rebuilt
      {"base", b, tar},                               // the parent by name
      {"nothing", b, tar},                            // unknown "from" means the parent
      {c, b, "driver diff " + b + " " + c},           // another base: the driver's
      {"", c, "driver diff " + c + " " + b},          // no record: the driver's
      {"", a, "driver diff " + a + " "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.from + " -> " + cs.to);
    EXPECT_THAT(DiffBytes(cs.from, cs.to, pkg::archive::Uncompressed), IsOkAndHolds(cs.want));
  }
  EXPECT_THAT(DiffBytes("", "unknown", std::nullopt), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->DiffSize("", "unknown"), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->DiffSize("", b), IsOkAndHolds(42));
  driver_->calls.clear();
  auto changes = store_->Changes("", c);
  ASSERT_THAT(changes, IsOk());
  EXPECT_THAT(driver_->calls, ::testing::ElementsAre("Changes " + c + " " + b));
}

TEST_F(LayerDiffTest, ClosingARebuildKeepsWhatAnotherProcessSavedMeanwhile) {
  Write("x", "1");
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'a'), in);
  DiffOptions none{.Compression = pkg::archive::Uncompressed};
  auto stream = store_->Diff("", l.ID, &none);  // mounts the layer for the rebuild
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(store_->Get(l.ID)->MountCount, 1);

  // While the stream is open, another process adds a layer. It is started
  // afresh rather than forked: the rebuild's tasks may hold the allocator's
  // locks at any moment, and a forked copy would wait on them for ever.
  base::ChildProcess other = ASSERT_OK_AND_GET(base::ChildProcess::Start(pkg::reexec::Command(
      {storetest::kHelperEntryPoint, "fake-layer", dir_.path(), "-", std::string(64, 'b'),
       "theirs"})));
  ASSERT_THAT(other.Wait(), IsOk());

  EXPECT_THAT(base::io::ReadAll(**stream), IsOkAndHolds(tar));
  ASSERT_THAT((*stream)->Close(), IsOk());
  // The unmount's save came after a reload, so their layer is still there.
  const std::string saved = base::ReadFile(dir_.Join("layers/layers.json")).value_or("");
  EXPECT_THAT(saved, HasSubstr("theirs"));
  EXPECT_EQ(store_->Get(l.ID)->MountCount, 0);
  EXPECT_TRUE(store_->Exists("theirs"));
}

TEST_F(LayerDiffTest, ClosingACompressedDiffEarlyEndsItsTask) {
  MakeTree();
  std::string tar = Tar("tar -cf");
  base::io::StringReader in(tar);
  Layer l = Apply(std::string(64, 'a'), in);
  DiffOptions opts{.Compression = pkg::archive::Gzip};
  auto s = store_->Diff("", l.ID, &opts);
  ASSERT_THAT(s, IsOk());
  char buf[100];
  ASSERT_THAT((*s)->Read(buf), IsOk());
  (void)(*s)->Close();  // must not hang
  EXPECT_EQ(driver_->gets[l.ID], 0);
}

// The child applies a layer from a stream that stalls half-way and is
// killed there; the next load removes what it left.
TEST(LayerCrashTest, InterruptedApplyIsGoneAtTheNextLoad) {
  auto d = base::TempDir::Make({}, "layercrash");
  ASSERT_THAT(d, IsOk());
  const std::string run = d->Join("run"), layers = d->Join("layers");
  const std::string id(64, 'e');
  FakeDriver driver(d->Join("driver"));
  ASSERT_EQ(::mkdir(d->Join("tree").c_str(), 0755), 0);
  ASSERT_THAT(base::WriteFile(d->Join("tree/big"), std::string(1 << 20, 'z')), IsOk());
  RunShell("tar -C " + d->Join("tree") + " -cf " + d->Join("t.tar") + " .");
  const std::string ready = d->Join("ready");

  pid_t pid = testing_support::ForkChild([&] {
    FakeDriver child_driver(d->Join("driver"));
    auto s = NewLayerStore(run, layers, child_driver);
    if (!s) return 1;
    size_t reads = 0;
    child_driver.on_apply_read = [&] {
      if (++reads == 8) {
        (void)base::WriteFile(ready, "");
        for (;;) ::pause();  // half-way through; wait to be killed
      }
    };
    auto tar = base::ReadFile(d->Join("t.tar"));
    if (!tar) return 1;
    base::io::StringReader in(*tar);
    (void)(*s)->Put(id, "", {"crashed"}, "", {}, false, {}, &in);
    return 2;  // should never get here
  });
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 5000 && ::access(ready.c_str(), F_OK) != 0; ++i) ::usleep(1000);
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0) << "the child never reached the middle";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(testing_support::WaitChild(pid), 128 + SIGKILL);

  // The layer was recorded as incomplete, and its directory exists.
  EXPECT_THAT(base::ReadFile(layers + "/layers.json").value_or(""),
              HasSubstr(R"("flags":{"incomplete":true})"));
  ASSERT_TRUE(driver.Exists(id));
  ASSERT_THAT(base::WriteFile(layers + "/" + id + ".tar-split.gz", "stale"), IsOk());

  auto s = NewLayerStore(run, layers, driver);
  ASSERT_THAT(s, IsOk());
  EXPECT_FALSE((*s)->Exists(id));
  EXPECT_FALSE((*s)->Exists("crashed"));
  EXPECT_FALSE(driver.Exists(id));
  EXPECT_NE(::access((layers + "/" + id + ".tar-split.gz").c_str(), F_OK), 0);
  EXPECT_EQ(base::ReadFile(layers + "/layers.json").value_or(""), "[]");
}

TEST(LayerReadOnlyTest, RebuildNeedsAMountThatAReadOnlyCatalogueRefuses) {
  auto d = base::TempDir::Make({}, "layerro");
  ASSERT_THAT(d, IsOk());
  const std::string run = d->Join("run"), layers = d->Join("layers");
  const std::string id(64, 'f');
  ASSERT_EQ(::mkdir(d->Join("tree").c_str(), 0755), 0);
  ASSERT_THAT(base::WriteFile(d->Join("tree/x"), "x"), IsOk());
  RunShell("tar -C " + d->Join("tree") + " -cf " + d->Join("t.tar") + " .");
  // Another process fills the catalogue; this one opens it read-only.
  pid_t pid = testing_support::ForkChild([&] {
    FakeDriver driver(d->Join("driver"));
    auto s = NewLayerStore(run, layers, driver);
    auto tar = base::ReadFile(d->Join("t.tar"));
    if (!s || !tar) return 1;
    base::io::StringReader in(*tar);
    return (*s)->Put(id, "", {}, "", {}, false, {}, &in).ok() ? 0 : 1;
  });
  ASSERT_EQ(testing_support::WaitChild(pid), 0);
  FakeDriver driver(d->Join("driver"));
  auto ro = NewROLayerStore(run, layers, driver);
  ASSERT_THAT(ro, IsOk());
  EXPECT_THAT((*ro)->Diff("", id), ErrorIs(ErrReadOnlyStore));
  EXPECT_THAT((*ro)->Size(id), IsOkAndHolds(::testing::Gt(0)));
}

// The same round trip through a real driver, whose extraction runs in a
// confined child that reads the stream itself.
TEST(LayerVfsTest, RoundTripThroughTheVfsDriver) {
  SKIP_UNLESS_ROOT();
  auto d = base::TempDir::Make({}, "layervfs");
  ASSERT_THAT(d, IsOk());
  auto driver = drivers::vfs::Init(d->Join("vfs"), {}, std::nullopt, std::nullopt);
  ASSERT_THAT(driver, IsOk());
  auto s = NewLayerStore(d->Join("run"), d->Join("layers"), **driver);
  ASSERT_THAT(s, IsOk());
  const std::string tree = d->Join("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/dir").c_str(), 0755), 0);
  ASSERT_THAT(base::WriteFile(tree + "/dir/file", std::string(70000, 'v')), IsOk());
  ASSERT_THAT(base::WriteFile(tree + "/small", "s"), IsOk());
  ASSERT_EQ(::symlink("small", (tree + "/link").c_str()), 0);
  ASSERT_EQ(::link((tree + "/small").c_str(), (tree + "/hard").c_str()), 0);
  RunShell("tar -C " + tree + " --format=posix -cf " + d->Join("t.tar") + " .");
  auto tar = base::ReadFile(d->Join("t.tar"));
  ASSERT_THAT(tar, IsOk());
  const std::string gz = Gzip(*tar);

  base::io::StringReader in(gz);
  auto put = (*s)->Put("", "", {"vfs-layer"}, "", {}, false, {}, &in);
  ASSERT_THAT(put, IsOk());
  EXPECT_EQ(put->layer.CompressionType, pkg::archive::Gzip);
  EXPECT_EQ(put->layer.UncompressedDigest, Sha256(*tar));

  DiffOptions none{.Compression = pkg::archive::Uncompressed};
  auto diff = (*s)->Diff("", "vfs-layer", &none);
  ASSERT_THAT(diff, IsOk());
  auto bytes = base::io::ReadAll(**diff);
  ASSERT_THAT((*diff)->Close(), IsOk());
  ASSERT_THAT(bytes, IsOk());
  EXPECT_TRUE(*bytes == *tar) << "rebuilt " << bytes->size() << " bytes of " << tar->size();
  EXPECT_EQ((*s)->Get("vfs-layer")->MountCount, 0);

  // A file changed in the layer's tree is caught when the rebuild reaches it.
  auto mounted = (*s)->Mount("vfs-layer", "");
  ASSERT_THAT(mounted, IsOk());
  ASSERT_THAT(base::WriteFile(*mounted + "/dir/file", std::string(70000, 'w')), IsOk());
  ASSERT_THAT((*s)->Unmount("vfs-layer"), IsOk());
  diff = (*s)->Diff("", "vfs-layer", &none);
  ASSERT_THAT(diff, IsOk());
  EXPECT_THAT(base::io::ReadAll(**diff),
              ErrorMessage("file integrity checksum failed for \"./dir/file\""));
  (void)(*diff)->Close();
  ASSERT_THAT((*s)->Delete("vfs-layer"), IsOk());
}

}  // namespace
}  // namespace storage
