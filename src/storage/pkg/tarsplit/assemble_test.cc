#include "storage/pkg/tarsplit/assemble.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "storage/pkg/tarsplit/crc64.h"
#include "testing/matchers.h"

namespace storage::pkg::tarsplit {
namespace {

using ::testing::UnorderedElementsAre;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// The rebuild opens files from several tasks at once.
class MapGetter final : public FileGetter {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    std::lock_guard lock(mu_);
    asked.push_back(name);
    auto it = files.find(name);
    if (it == files.end()) return base::Error::Errno(ENOENT, "open " + name);
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::OwnedStringReader>(it->second));
  }

 private:
  std::mutex mu_;
};

// Builds a record from (kind, name-or-bytes, content) triples: a segment
// when name is empty, else a file entry checksummed over `content`.
struct Item {
  std::string name;     // empty for a segment
  std::string content;  // segment bytes, or the file content at record time
};

std::string Record(const std::vector<Item>& items) {
  base::io::StringWriter w;
  JsonPacker p(w);
  for (const auto& it : items) {
    Entry e;
    if (it.name.empty()) {
      e.type = EntryType::kSegment;
      e.payload = it.content;
    } else {
      e.type = EntryType::kFile;
      e.SetName(it.name);
      e.size = static_cast<int64_t>(it.content.size());
      if (!it.content.empty()) e.payload = Crc64Bytes(Crc64Iso(it.content));
    }
    EXPECT_THAT(p.AddEntry(e), IsOk());
  }
  return w.Take();
}

// Reads the whole stream in small reads, so that reads straddle entries.
base::Result<std::string> ReadInPieces(base::io::Reader& r) {
  std::string out;
  char buf[7];
  for (;;) {
    size_t n = TRY(r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(AssembleTest, RebuildsSegmentsAndFiles) {
  std::string big(100000, 'z');
  std::string record = Record({{"", "H1"}, {"a", "alpha"}, {"", "pad"}, {"d/", ""},
                               {"", "H2"}, {"big", big}, {"", ""}, {"empty", ""}, {"", "END"}});
  MapGetter g;
  g.files = {{"a", "alpha"}, {"big", big}};
  auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
  EXPECT_THAT(ReadInPieces(*s), IsOkAndHolds("H1alphapadH2" + big + "END"));
  // Entries without content never reach the getter.
  EXPECT_THAT(g.asked, UnorderedElementsAre("a", "big"));
  EXPECT_THAT(s->Close(), IsOk());
}

TEST(AssembleTest, ReadsNullAndEmptyFinalSegments) {
  for (const char* last : {R"({"type":2,"payload":null,"position":1})",
                           R"({"type":2,"payload":"","position":1})"}) {
    SCOPED_TRACE(last);
    std::string record = R"({"type":2,"payload":"aGk=","position":0})" "\n" + std::string(last) + "\n";
    MapGetter g;
    auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
    EXPECT_THAT(base::io::ReadAll(*s), IsOkAndHolds("hi"));
  }
}

TEST(AssembleTest, FailuresEndTheStreamWithAnError) {
  struct Case {
    const char* what;
    std::string on_disk;  // content of "f" at rebuild time; "-" for missing
    std::function<bool(const base::Result<std::string>&)> check;
  };
  std::vector<Case> cases = {
      {"changed content", "fxxx",
       [](const auto& r) {
         return !r && r.error().Message() == "file integrity checksum failed for \"f\"";
       }},
      {"shorter file", "fo",
       [](const auto& r) { return !r && r.error().Is(base::io::ErrUnexpectedEOF); }},
      {"missing file", "-", [](const auto& r) { return !r && r.error().Errno() == ENOENT; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string record = Record({{"", "H"}, {"f", "food"}, {"", "T"}});
    MapGetter g;
    if (c.on_disk != "-") g.files["f"] = c.on_disk;
    auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
    auto got = ReadInPieces(*s);
    EXPECT_TRUE(c.check(got)) << (got ? "clean end" : got.error().Message());
    // The failure is sticky.
    char buf[8];
    EXPECT_FALSE(s->Read(buf).ok());
  }
}

TEST(AssembleTest, LongerFileIsCutToTheRecordedSize) {
  std::string record = Record({{"f", "food"}, {"", "T"}});
  MapGetter g;
  g.files["f"] = "food and more";
  auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
  EXPECT_THAT(base::io::ReadAll(*s), IsOkAndHolds("foodT"));
}

TEST(AssembleTest, RepeatedNameFails) {
  std::string record = Record({{"f", "a"}});
  Entry again;
  again.type = EntryType::kFile;
  again.SetName("./f");
  AppendEntryJson(record, again);
  MapGetter g;
  g.files["f"] = "a";
  auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
  EXPECT_THAT(base::io::ReadAll(*s), ErrorIs(ErrDuplicatePath));
}

TEST(AssembleTest, RawNamesReachTheGetterAsBytes) {
  std::string name = "caf\xe9";
  std::string record = Record({{name, "x"}});
  EXPECT_NE(record.find("\"name_raw\""), std::string::npos);
  MapGetter g;
  g.files[name] = "x";
  auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
  EXPECT_THAT(base::io::ReadAll(*s), IsOkAndHolds("x"));
}

// A getter whose files fail the way files do: a member that cannot be
// opened, one whose read fails after some bytes, one whose close fails.
// It counts what it opened and what was closed, from several tasks.
class FaultyGetter final : public FileGetter {
 public:
  std::map<std::string, std::string> files;
  std::string missing, bad_read, bad_close;
  std::atomic<int> opened{0}, closed{0};

  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    if (name == missing) return base::Error::Errno(ENOENT, "open " + name);
    ++opened;
    return std::unique_ptr<base::io::ReadCloser>(std::make_unique<File>(
        *this, files.at(name), name == bad_read, name == bad_close));
  }

 private:
  class File final : public base::io::ReadCloser {
   public:
    File(FaultyGetter& g, const std::string& data, bool bad_read, bool bad_close)
        : g_(g), data_(data), bad_read_(bad_read), bad_close_(bad_close) {}
    ~File() override {
      if (!closed_) ++g_.closed;
    }
    base::Result<size_t> Read(std::span<char> buf) override {
      // A failing file fails half-way, in small reads.
      if (bad_read_ && off_ >= data_.size() / 2) return base::Error::Errno(EIO, "read");
      const size_t most = bad_read_ ? 16 : 4096;
      size_t n = std::min({buf.size(), data_.size() - off_, most});
      std::memcpy(buf.data(), data_.data() + off_, n);
      off_ += n;
      return n;
    }
    base::Result<> Close() override {
      if (!closed_) ++g_.closed;
      closed_ = true;
      if (bad_close_) return base::Error::Errno(EBADF, "close");
      return base::Ok();
    }

   private:
    FaultyGetter& g_;
    const std::string& data_;
    size_t off_ = 0;
    bool bad_read_, bad_close_, closed_ = false;
  };
};

// Files are opened and read ahead of the rebuild, by several tasks, in
// batches and up to a memory budget; a fault must still end the stream at
// its own member, after exactly the bytes before it, with its own error,
// and every file opened ahead must be closed, also when the stream is
// closed half-way. Thousands of members of mixed sizes (some above what is
// read ahead whole) go past every batch and budget.
TEST(AssembleTest, FilesReadAheadFailAtTheirOwnMember) {
  std::vector<Item> items;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 5000; ++i) {
    std::string name = fmt::format("f{}", i);
    size_t size = i % 997 == 0    ? (3 << 20) + 5
                  : i % 1999 == 0 ? (6 << 20) + 3
                  : i % 7 == 0    ? 40000 + i
                                  : 1 + i % 300;
    std::string content(size, static_cast<char>('a' + i % 26));
    content[size / 2] = static_cast<char>(i);
    items.push_back({"", fmt::format("hdr{}", i)});
    items.push_back({name, content});
    files[name] = content;
  }
  items.push_back({"", "END"});
  const std::string record = Record(items);
  // The stream's bytes up to member `i` (its header segment included).
  auto before = [&](int i) {
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
      out += items[k].content;
      if (items[k].name == fmt::format("f{}", i)) break;
    }
    out.resize(out.size() - items[2 * i + 1].content.size());
    return out;
  };
  auto read_until_error = [](base::io::Reader& r, std::string* got) -> base::Result<> {
    std::vector<char> buf(100000);
    for (;;) {
      size_t n = TRY(r.Read(buf));
      if (n == 0) return base::Ok();
      got->append(buf.data(), n);
    }
  };

  {
    FaultyGetter g;
    g.files = files;
    auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
    std::string got;
    ASSERT_THAT(read_until_error(*s, &got), IsOk());
    std::string want;
    for (const auto& it : items) want += it.content;
    EXPECT_EQ(got, want);
    EXPECT_THAT(s->Close(), IsOk());
    EXPECT_EQ(g.opened.load(), 5000);
    EXPECT_EQ(g.closed.load(), 5000);
  }

  struct Case {
    const char* what;
    int member;
    std::function<void(FaultyGetter&, const std::string&)> arrange;
    std::function<bool(const base::Error&)> check;
    bool partial;  // the member's first bytes come before the error
  };
  std::vector<Case> cases = {
      {"cannot open", 3001, [](FaultyGetter& g, const std::string& n) { g.missing = n; },
       [](const base::Error& e) { return e.Errno() == ENOENT; }, false},
      {"read fails", 2999, [](FaultyGetter& g, const std::string& n) { g.bad_read = n; },
       [](const base::Error& e) { return e.Errno() == EIO; }, true},
      {"close fails", 4001, [](FaultyGetter& g, const std::string& n) { g.bad_close = n; },
       [](const base::Error& e) { return e.Errno() == EBADF; }, true},
      {"changed", 1500,
       [](FaultyGetter& g, const std::string& n) { g.files[n][0] ^= 1; },
       [](const base::Error& e) {
         return e.Message() == "file integrity checksum failed for \"f1500\"";
       },
       true},
      {"large file changed", 1994,
       [](FaultyGetter& g, const std::string& n) { g.files[n][5] ^= 1; },
       [](const base::Error& e) {
         return e.Message() == "file integrity checksum failed for \"f1994\"";
       },
       true},
      {"largest file changed", 3998,
       [](FaultyGetter& g, const std::string& n) { g.files[n][(5 << 20) + 1] ^= 1; },
       [](const base::Error& e) {
         return e.Message() == "file integrity checksum failed for \"f3998\"";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyGetter g;
    g.files = files;
    const std::string name = fmt::format("f{}", c.member);
    c.arrange(g, name);
    auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
    std::string got;
    auto r = read_until_error(*s, &got);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(c.check(r.error())) << r.error().Message();
    const std::string head = before(c.member);
    ASSERT_GE(got.size(), head.size());
    EXPECT_TRUE(got.substr(0, head.size()) == head);
    // What the member's file holds now, as far as the stream got.
    const std::string& content = g.files.at(name);
    if (c.partial) {
      ASSERT_LE(got.size(), head.size() + content.size());
      EXPECT_TRUE(got.substr(head.size()) == content.substr(0, got.size() - head.size()));
    } else {
      EXPECT_EQ(got.size(), head.size());
    }
    (void)s->Close();
    s.reset();
    EXPECT_EQ(g.opened.load(), g.closed.load());
  }

  // Closed half-way, with files open and read ahead: all are closed.
  FaultyGetter g;
  g.files = files;
  auto s = NewOutputTarStream(g, std::make_unique<JsonUnpacker>(record));
  std::vector<char> buf(1 << 20);
  // A read may end at any member's boundary; read on until files are open.
  while (g.opened.load() == 0) {
    auto n = s->Read(buf);
    ASSERT_THAT(n, IsOk());
    ASSERT_GT(*n, 0u);
  }
  EXPECT_THAT(s->Close(), IsOk());
  s.reset();
  EXPECT_EQ(g.opened.load(), g.closed.load());
}

}  // namespace
}  // namespace storage::pkg::tarsplit
