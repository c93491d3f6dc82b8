#include "storage/pkg/tarsplit/assemble.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "storage/pkg/tarsplit/crc64.h"
#include "testing/matchers.h"

namespace storage::pkg::tarsplit {
namespace {

using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

class MapGetter final : public FileGetter {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    asked.push_back(name);
    auto it = files.find(name);
    if (it == files.end()) return base::Error::Errno(ENOENT, "open " + name);
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::OwnedStringReader>(it->second));
  }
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
  EXPECT_EQ(g.asked, (std::vector<std::string>{"a", "big"}));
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

}  // namespace
}  // namespace storage::pkg::tarsplit
