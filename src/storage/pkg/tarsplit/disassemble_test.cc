/*
 * Checks that splitting a tar stream into a record passes its bytes on unchanged, and that the
 * record together with the extracted files gives the same archive back. SplitAll reads the
 * splitting stream to its end and keeps both the bytes it yielded and the JSON lines it recorded;
 * Entries decodes those lines for a look at single parts. The round-trip tests have external
 * archivers pack a directory, then hand the record and a getter over that directory to
 * NewOutputTarStream and compare bytes. The remaining tests use small archives built in memory,
 * whose offsets are known, to pin down entry order and errors.
 */
#include "storage/pkg/tarsplit/disassemble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/tar/tar.h"
#include "storage/pkg/tarsplit/assemble.h"
#include "storage/pkg/tarsplit/crc64.h"
#include "testing/matchers.h"

namespace storage::pkg::tarsplit {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Opens members by name below a directory.
class DirGetter final : public FileGetter {
 public:
  explicit DirGetter(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    base::Fd fd = TRY(base::Open(dir_ + "/" + name, O_RDONLY | O_CLOEXEC));
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::FdReader>(fd.Release(), /*own=*/true));
  }

 private:
  std::string dir_;
};

// Reads a stream to its end in reads of changing sizes, so that reads
// straddle headers, content and padding.
base::Result<std::string> ReadVarying(base::io::Reader& r) {
  std::string out;
  std::vector<char> buf(70000);
  // The first two sizes together end at byte 512, the first block boundary, and the 513 puts later
  // reads off the block grid. None may be 0, since an empty read would look like the end of the
  // stream, and none may exceed the 70000 bytes of the buffer.
  static const size_t kSizes[] = {1, 511, 512, 513, 4096, 65536, 7};
  for (size_t i = 0;; ++i) {
    size_t n = TRY(r.Read(std::span(buf).first(kSizes[i % std::size(kSizes)])));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

struct Split {
  std::string passed;  // what the stream yielded
  std::string record;  // the JSON lines
};

base::Result<Split> SplitAll(std::string_view tar) {
  base::io::StringReader in(tar);
  base::io::StringWriter rec;
  JsonPacker packer(rec);
  // The stream keeps references to the reader and the packer, so it is declared after them and
  // destroyed first. The record is complete only once the stream has reported its end, hence Take
  // after ReadVarying.
  auto s = NewInputTarStream(in, packer);
  Split out;
  out.passed = TRY(ReadVarying(*s));
  out.record = rec.Take();
  return out;
}

std::vector<Entry> Entries(std::string_view record) {
  std::vector<Entry> out;
  JsonUnpacker u(record);
  for (;;) {
    auto e = u.Next();
    EXPECT_THAT(e, IsOk());
    if (!e || !e->has_value()) return out;
    out.push_back(**e);
  }
}

// ASSERT needs a function that returns void, and it leaves just this one: after a failed command
// the caller carries on, and a later check has to notice the missing output.
void RunShell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The archive is written to dir_, next to the packed tree and not inside it, so that an archiver
// does not find its own output among the files.
class TarSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "tarsplit");
    ASSERT_THAT(d, IsOk());
    dir_ = std::move(*d);
    tree_ = dir_.Join("tree");
    ASSERT_EQ(::mkdir(tree_.c_str(), 0755), 0);
  }
  void Write(const std::string& name, const std::string& content) {
    ASSERT_THAT(base::WriteFile(tree_ + "/" + name, content), IsOk());
  }
  // A tree with the cases that move header and padding bytes around.
  void MakeTree() {
    ASSERT_EQ(::mkdir((tree_ + "/d").c_str(), 0755), 0);
    Write("empty", "");
    Write("one", "1");
    // Sizes around one 512-byte block: 511 bytes need 1 byte of padding, 512 need none and 513
    // need 511.
    Write("b511", std::string(511, 'a'));
    Write("b512", std::string(512, 'b'));
    Write("b513", std::string(513, 'c'));
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7);
    Write("d/big", big);
    // A component of 150 characters does not fit the 100-byte name field of a tar header, so the
    // archiver has to spend extra header blocks on it.
    Write("d/" + std::string(150, 'n'), "long name");
    Write("d/caf\xc3\xa9", "utf-8 name");
    Write("d/raw\xff", "not utf-8");
    ASSERT_EQ(::symlink("one", (tree_ + "/link").c_str()), 0);
    ASSERT_EQ(::link((tree_ + "/one").c_str(), (tree_ + "/hard").c_str()), 0);
  }
  std::string Tar(const std::string& cmd) {
    // Removed first so that a failed command cannot leave the previous command's archive to be
    // read as its own.
    std::string out = dir_.Join("out.tar");
    ::unlink(out.c_str());
    RunShell("cd " + tree_ + " && " + cmd + " " + out + " .");
    auto bytes = base::ReadFile(out);
    EXPECT_THAT(bytes, IsOk());
    return bytes.value_or("");
  }

  base::TempDir dir_;
  std::string tree_;
};

TEST_F(TarSplitTest, RoundTripsTarsOfManyWriters) {
  MakeTree();
  // The single quotes keep the shell away from the script, which therefore uses double quotes. Its
  // argv[1] is the output path; the "." that Tar appends goes unused, as the script names it
  // itself.
  const std::string py =
      "python3 -c 'import sys,tarfile; t=tarfile.open(sys.argv[1],\"w\",format=tarfile.{}); "
      "t.add(\".\"); t.close()'";
  struct Case {
    const char* what;
    std::string cmd;  // gets the output path and "." appended
  } cases[] = {
      {"gnu tar, gnu format", "tar --format=gnu -cf"},
      {"gnu tar, posix format", "tar --format=posix -cf"},
      {"gnu tar, blocking factor 1", "tar --format=gnu -b1 -cf"},
      {"bsdtar", "bsdtar -cf"},
      {"python pax", fmt::format(fmt::runtime(py), "PAX_FORMAT")},
      {"python gnu", fmt::format(fmt::runtime(py), "GNU_FORMAT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tar = Tar(c.cmd);
    ASSERT_GT(tar.size(), 1024u);
    auto split = SplitAll(tar);
    ASSERT_THAT(split, IsOk());
    EXPECT_TRUE(split->passed == tar) << "passed-through bytes differ";

    std::vector<Entry> entries = Entries(split->record);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().type, EntryType::kSegment);
    // The name that is not UTF-8 went into "name_raw".
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
      return e.name.empty() && e.name_raw.ends_with("d/raw\xff");
    }));

    DirGetter getter(tree_);
    auto rebuilt = NewOutputTarStream(getter, std::make_unique<JsonUnpacker>(split->record));
    auto got = ReadVarying(*rebuilt);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(*got == tar) << "rebuilt " << got->size() << " bytes of " << tar.size();
    EXPECT_THAT(rebuilt->Close(), IsOk());
  }
}

// A stream without file positions over a file's content, as a getter
// other than the catalogue's may give.
class StreamGetter final : public FileGetter {
 public:
  explicit StreamGetter(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    std::string content = TRY(base::ReadFile(dir_ + "/" + name));
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::OwnedStringReader>(std::move(content)));
  }

 private:
  std::string dir_;
};

// Sparse members: the record names the real file and its regions, and the
// rebuild takes the stored data from the extracted file (holes and all),
// whether the getter gives a file or a plain stream.
TEST_F(TarSplitTest, RoundTripsSparseFilesFromTheExtractedTree) {
  // "f" is 3 MiB of hole but for three bytes at 70000 and three at 2000000; conv=notrunc keeps dd
  // from cutting the file at the place it writes. "g" is nothing but a hole, and "h" is an
  // ordinary member that follows.
  RunShell("cd " + tree_ + " && truncate -s 3M f && printf one | dd of=f bs=1 seek=70000"
           " conv=notrunc 2>/dev/null && printf two | dd of=f bs=1 seek=2000000 conv=notrunc"
           " 2>/dev/null && truncate -s 1M g && printf after > h");
  for (const char* cmd : {"bsdtar -cf", "tar --sparse --format=posix --sparse-version=0.0 -cf",
                          "tar --sparse --format=posix --sparse-version=0.1 -cf",
                          "tar --sparse --format=posix --sparse-version=1.0 -cf"}) {
    SCOPED_TRACE(cmd);
    std::string tar = Tar(cmd);
    auto split = SplitAll(tar);
    ASSERT_THAT(split, IsOk());
    EXPECT_TRUE(split->passed == tar) << "passed-through bytes differ";
    bool sparse_entry = false;
    for (const Entry& e : Entries(split->record)) {
      // The header block of a PAX sparse member may carry a made-up path that also ends in "f", so
      // the loose match finds the entry and the exact comparison proves that the real name was
      // recorded.
      if (e.GetName().ends_with("f")) {
        EXPECT_EQ(e.GetName(), "./f");
        EXPECT_FALSE(e.sparse.empty());
        // The size counts stored data, not the 3145728 bytes of the file: with 4096-byte file
        // system blocks, two blocks hold the writes, 8192 bytes in all.
        EXPECT_LT(e.size, 100000);
        sparse_entry = true;
      }
    }
    EXPECT_TRUE(sparse_entry);

    DirGetter files(tree_);
    StreamGetter streams(tree_);
    for (FileGetter* getter : {static_cast<FileGetter*>(&files), static_cast<FileGetter*>(&streams)}) {
      auto rebuilt = NewOutputTarStream(*getter, std::make_unique<JsonUnpacker>(split->record));
      auto got = ReadVarying(*rebuilt);
      ASSERT_THAT(got, IsOk());
      EXPECT_TRUE(*got == tar) << "rebuilt " << got->size() << " bytes of " << tar.size();
      EXPECT_THAT(rebuilt->Close(), IsOk());
    }
    // A change inside a region fails the rebuild.
    RunShell("cd " + tree_ + " && cp f f.bak && printf X | dd of=f bs=1 seek=70001"
             " conv=notrunc 2>/dev/null");
    // The dd above turned "one" into "oXe" without changing the file's size, so the length still
    // fits the record and the checksum has to catch the difference.
    auto rebuilt = NewOutputTarStream(files, std::make_unique<JsonUnpacker>(split->record));
    EXPECT_THAT(base::io::ReadAll(*rebuilt),
                testing_support::ErrorMessage(::testing::HasSubstr("file integrity checksum")));
    RunShell("cd " + tree_ + " && mv f.bak f");
  }
}

TEST_F(TarSplitTest, RoundTripsARealTree) {
  const char* root = "/usr/include";
  struct stat st;
  if (::stat((std::string(root) + "/linux").c_str(), &st) != 0) GTEST_SKIP() << "no " << root;
  std::string out = dir_.Join("real.tar");
  RunShell(std::string("tar -C ") + root + " -cf " + out + " linux");
  auto tar = base::ReadFile(out);
  ASSERT_THAT(tar, IsOk());
  auto split = SplitAll(*tar);
  ASSERT_THAT(split, IsOk());
  EXPECT_TRUE(split->passed == *tar);
  // Member names begin with "linux/", so the getter starts at the parent directory.
  DirGetter getter(root);
  auto rebuilt = NewOutputTarStream(getter, std::make_unique<JsonUnpacker>(split->record));
  auto got = base::io::ReadAll(*rebuilt);
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == *tar);
}

// A small tar whose every entry is known.
std::string SmallTar(const std::string& trailer) {
  // Without a trailer the archive is 2560 bytes: the header of "a" at 0, "abc" at 512, padding up
  // to 1024, the header of "d/" up to 1536, then 1024 zero bytes. The tests below count on these
  // offsets.
  base::io::StringWriter out;
  tar::Writer w(out);
  tar::Header h;
  h.name = "a";
  h.size = 3;
  h.mode = 0644;
  EXPECT_THAT(w.WriteHeader(h), IsOk());
  EXPECT_THAT(w.Write("abc"), IsOk());
  tar::Header d;
  d.name = "d/";
  d.typeflag = tar::kTypeDir;
  d.mode = 0755;
  EXPECT_THAT(w.WriteHeader(d), IsOk());
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take() + trailer;
}

TEST(TarSplitEntriesTest, RecordsEachPartInOrder) {
  for (std::string trailer : {std::string(), std::string(9216, '\0'), std::string("junk")}) {
    SCOPED_TRACE(trailer.size());
    std::string tar = SmallTar(trailer);
    auto split = SplitAll(tar);
    ASSERT_THAT(split, IsOk());
    EXPECT_TRUE(split->passed == tar);
    std::vector<Entry> e = Entries(split->record);
    ASSERT_EQ(e.size(), 6u);
    // Header of "a"; "a" with its checksum; padding of "a" and header of
    // "d/"; "d/" without content; end-of-archive blocks; trailer.
    EXPECT_EQ(e[0].type, EntryType::kSegment);
    EXPECT_EQ(e[0].payload->size(), 512u);
    EXPECT_EQ(e[1].type, EntryType::kFile);
    EXPECT_EQ(e[1].name, "a");
    EXPECT_EQ(e[1].size, 3);
    EXPECT_EQ(e[1].payload, Crc64Bytes(Crc64Iso("abc")));
    // Three content bytes leave 512 - 3 = 509 bytes of padding. They get no segment of their own
    // but share one with the header that follows.
    EXPECT_EQ(e[2].payload->size(), 509u + 512u);
    EXPECT_EQ(e[3].type, EntryType::kFile);
    EXPECT_EQ(e[3].name, "d/");
    EXPECT_EQ(e[3].size, 0);
    EXPECT_FALSE(e[3].payload.has_value());
    EXPECT_EQ(*e[4].payload, std::string(1024, '\0'));
    EXPECT_EQ(*e[5].payload, trailer);
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].position, static_cast<int64_t>(i));
  }
}

// With no bytes at all the end-of-archive segment is left out, while the final segment is still
// written. Its payload is an empty string, which differs from an entry without a payload.
TEST(TarSplitEntriesTest, EmptyStreamHasOnlyTheFinalSegment) {
  auto split = SplitAll("");
  ASSERT_THAT(split, IsOk());
  EXPECT_EQ(split->passed, "");
  std::vector<Entry> e = Entries(split->record);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, EntryType::kSegment);
  EXPECT_EQ(e[0].payload, std::string());
}

TEST(TarSplitEntriesTest, BadStreamsFailTheRead) {
  std::string tar = SmallTar("");
  std::string dup;
  {
    base::io::StringWriter out;
    tar::Writer w(out);
    tar::Header h;
    h.name = "x";
    h.mode = 0644;
    EXPECT_THAT(w.WriteHeader(h), IsOk());
    // The two names differ as text but lead to the same path, which is what counts as a repeat.
    h.name = "./x";
    EXPECT_THAT(w.WriteHeader(h), IsOk());
    EXPECT_THAT(w.Close(), IsOk());
    dup = out.Take();
  }
  std::string damaged = tar;
  damaged[100] ^= 0x55;  // inside the mode field: the checksum no longer fits
  // The cuts rest on SmallTar's layout: 514 bytes keep the first header and 2 of the 3 content
  // bytes, and 300 bytes end inside that header.
  struct Case {
    const char* what;
    std::string in;
    const base::Sentinel& want;
  } cases[] = {
      {"repeated name", dup, ErrDuplicatePath},
      {"damaged header", damaged, tar::ErrHeader},
      {"cut in content", tar.substr(0, 514), base::io::ErrUnexpectedEOF},
      {"cut in header", tar.substr(0, 300), base::io::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::io::StringReader in(c.in);
    base::io::StringWriter rec;
    JsonPacker packer(rec);
    auto s = NewInputTarStream(in, packer);
    EXPECT_THAT(base::io::ReadAll(*s), ErrorIs(c.want));
    char buf[16];
    EXPECT_THAT(s->Read(buf), ErrorIs(c.want));  // sticky
  }
}

}  // namespace
}  // namespace storage::pkg::tarsplit
