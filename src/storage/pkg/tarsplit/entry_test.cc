/*
 * Pins the JSON form of header-record entries and the line writer and reader built on it. Two
 * small builders make entries that are encoded, compared with literal text and decoded back, while
 * damaged texts must fail. One shared check sends its inputs through both DecodeEntry and
 * DecodeEntryGeneral and compares the outcomes. The packer tests then write entries into a string
 * and read that text back, so numbering, the end of the stream and the refusal of repeated names
 * are checked on both sides.
 */
#include "storage/pkg/tarsplit/entry.h"

#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "storage/pkg/tarsplit/packer.h"
#include "testing/matchers.h"

namespace storage::pkg::tarsplit {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// The name goes through SetName, so bytes that are not valid UTF-8 land in name_raw and a test
// need not pick the field. The position stays 0, as the exact-byte cases expect.
Entry File(std::string name, int64_t size, std::optional<std::string> payload) {
  Entry e;
  e.type = EntryType::kFile;
  e.SetName(name);
  e.size = size;
  e.payload = std::move(payload);
  return e;
}

// The payload is set even for an empty string, so Segment("") is written as "" and not as null.
// Bytes that include a zero need a std::string built with an explicit length, since a plain
// literal would end there.
Entry Segment(std::string bytes) {
  Entry e;
  e.type = EntryType::kSegment;
  e.payload = std::move(bytes);
  return e;
}

// Whole texts are compared, which fixes key order, omitted keys and escaping together. In the
// first case the bytes 61 62 00 63 split into 61 62 00, giving YWIA, and a lone 63, giving Yw==.
TEST(EntryTest, EncodesExactBytes) {
  struct Case {
    const char* what;
    Entry e;
    std::string want;
  } cases[] = {
      {"segment", Segment(std::string("ab\0c", 4)),
       R"({"type":2,"payload":"YWIAYw==","position":0})"},
      {"empty segment", Segment(""), R"({"type":2,"payload":"","position":0})"},
      {"file", File("a/b<c>", 5, std::string("\0\1\2\3\4\5\6\7", 8)),
       R"({"type":1,"name":"a/b\u003cc\u003e","size":5,"payload":"AAECAwQFBgc=","position":0})"},
      {"directory", File("dir/", 0, std::nullopt),
       R"({"type":1,"name":"dir/","payload":null,"position":0})"},
      {"raw name", File("bad\xff", 0, std::nullopt),
       R"({"type":1,"name_raw":"YmFk/w==","payload":null,"position":0})"},
      {"sparse file", [] {
         Entry e = File("s", 10, std::string(8, 'c'));
         // The lengths 5 + 5 + 0 must equal the size of 10, which counts stored bytes and not the
         // extent of the file. The last region shows that an empty one is allowed and kept.
         e.sparse = {{10, 5}, {60, 5}, {100, 0}};
         return e;
       }(),
       R"({"type":1,"name":"s","size":10,"sparse":[[10,5],[60,5],[100,0]],)"
       R"("payload":"Y2NjY2NjY2M=","position":0})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    AppendEntryJson(out, c.e);
    EXPECT_EQ(out, c.want);
    auto back = DecodeEntry(out);
    ASSERT_THAT(back, IsOk());
    // The defaulted operator== compares all fields, so an absent payload that came back as an
    // empty one would fail here.
    EXPECT_EQ(*back, c.e);
  }
}

TEST(EntryTest, DecodesNullAndMissingFields) {
  // A null payload is accepted for a segment too, and comes back as an absent optional, distinct
  // from the empty string.
  auto e = DecodeEntry(R"({"type":2,"payload":null,"position":7})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->type, EntryType::kSegment);
  EXPECT_FALSE(e->payload.has_value());
  EXPECT_EQ(e->position, 7);
  // Unknown keys are ignored, keys may come in any order.
  e = DecodeEntry(R"({"position":1,"extra":true,"size":3,"name":"x","type":1})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->GetName(), "x");
  EXPECT_EQ(e->size, 3);
}

// The sparse cases mostly break one rule at a time: [9,2],[0,3] adds up to 5 but runs backwards,
// [9,2],[20,2] is in order but adds up to 4, and the offset 9223372036854775807 plus 5 does not
// fit in int64_t.
TEST(EntryTest, RejectsDamagedEntries) {
  for (const char* bad : {
           "", "[]", "{", R"({"type":3,"position":0})", R"({"position":0})",
           R"({"type":"1"})", R"({"type":2,"payload":"YW=a"})", R"({"type":2,"payload":"Y"})",
           R"({"type":2,"payload":"Y!=="})", R"({"type":1,"size":-1})", R"({"type":1,"size":1.5})",
           R"({"type":1,"name":7})",
           R"({"type":1,"size":5,"sparse":[[0,5,1]]})", R"({"type":1,"size":5,"sparse":[0,5]})",
           R"({"type":1,"size":5,"sparse":[[-1,5]]})", R"({"type":1,"size":5,"sparse":[[5,-5]]})",
           R"({"type":1,"size":5,"sparse":[[9,2],[0,3]]})", R"({"type":1,"size":5,"sparse":{}})",
           R"({"type":1,"size":5,"sparse":[[9223372036854775807,5]]})",
           R"({"type":1,"size":5,"sparse":[[9,2],[20,2]]})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeEntry(bad).ok());
  }
}

// Entries are decoded directly where they are in the written form, else by
// the general reader; both must agree on every input: the entry, or that
// it fails. Hand-made inputs at the edges of the direct form, then every
// entry shape the writer makes.
TEST(EntryTest, DirectDecoderAgreesWithTheGeneralReader) {
  // Success must match before either result is dereferenced. A failed ASSERT returns from this
  // lambda alone, so the loops below go on to their next input.
  auto agree = [](std::string_view json) {
    SCOPED_TRACE(std::string(json));
    auto direct = DecodeEntry(json);
    auto general = DecodeEntryGeneral(json);
    ASSERT_EQ(direct.ok(), general.ok());
    if (direct.ok()) {
      EXPECT_EQ(*direct, *general);
    }
  };
  for (const char* json : {
           R"({"type":1,"name":"a\"b\\c\/d\b\f\n\r\t","payload":null,"position":0})",
           R"({"type":1,"name":"\u00e9\u0041\u20ac\u0000","payload":null,"position":0})",
           R"({"type":1,"name":"\ud83d\ude00","payload":null,"position":0})",
           R"({"type":1,"name":"\ud83d","payload":null,"position":0})",
           R"({"type":1,"name":"\u12","payload":null,"position":0})",
           R"({"type":1,"name":"\x","payload":null,"position":0})",
           "{\"type\":1,\"name\":\"tab\there\",\"payload\":null,\"position\":0}",
           "{\"type\":1,\"name\":\"caf\xc3\xa9\",\"payload\":null,\"position\":0}",
           "{\"type\":1,\"name\":\"bad\xff\",\"payload\":null,\"position\":0}",
           R"({"type":1,"name_raw":"YmFk/w==","payload":null,"position":0})",
           R"({"type":1,"name_raw":"YmFk/w=","payload":null,"position":0})",
           R"({"type":2,"payload":"YW\u0042j","position":0})",
           R"({"type":2,"payload":"","position":0})",
           R"({"type":1,"size":012,"payload":null,"position":0})",
           R"({"type":1,"size":0,"payload":null,"position":0})",
           R"({"type":1,"size":9223372036854775807,"payload":null,"position":0})",
           R"({"type":1,"size":99999999999999999999,"payload":null,"position":0})",
           R"({"type":1,"size":1e3,"payload":null,"position":0})",
           R"({"type":1,"size":-0,"payload":null,"position":0})",
           R"({"type":2,"payload":null,"position":-3})",
           R"({"type":2,"payload":null,"position":1,"position":2})",
           R"({"type":2,"type":1,"payload":null})",
           R"({"type":2,"name":null,"payload":null})",
           R"({"type":0,"payload":null})",
           R"({"payload":null})",
           R"({"type":2,"payload":null} )",
           R"( {"type":2,"payload":null})",
           R"({"type":2, "payload":null})",
           R"({"type":2,"payload":null}x)",
           R"({"type":2,"payload":nul})",
           R"({"type":2,"Payload":"YQ=="})",
           R"({"type":2,"payload":"YQ==","extra":[1,{"a":null}]})",
           R"({"type":1,"size":5,"sparse":[[0,5]],"payload":null})",
           R"({})",
           R"({"type":2)",
       }) {
    agree(json);
  }
  // These shapes vary what the writer must escape or encode: control bytes, markup characters,
  // U+2028, multi-byte names and a raw name. Payloads of 3 and 1500 bytes need no base64 padding,
  // while those of 8 bytes end in one "=".
  std::vector<Entry> shapes = {Segment(""), Segment(std::string("\0\xff\x01", 3)),
                               Segment(std::string(1500, 'h')), File("a", 1, std::string(8, 'x')),
                               File("dir/", 0, std::nullopt), File("x<y>&z\u2028", 0, std::nullopt),
                               File("ctl\x01\x1f\x7f", 3, std::string(8, '\0')),
                               File("caf\xc3\xa9/\xe2\x82\xac", 2, std::string(8, 'c')),
                               File("raw\xfe", 9, std::string(8, 'r'))};
  for (size_t i = 0; i < shapes.size(); ++i) {
    Entry e = shapes[i];
    // Positions run from 0 to 8000024, so both one-digit and seven-digit numbers are read back.
    e.position = static_cast<int64_t>(i * 1000003);
    std::string json;
    AppendEntryJson(json, e);
    agree(json);
    // Agreement alone would let both readers be wrong in the same way, so the result is also held
    // against the entry it came from.
    auto back = DecodeEntry(json);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, e);
  }
}

// The refused strings each break a different rule: C0 AF and E0 80 AF are overlong forms of "/",
// ED A0 80 is the surrogate U+D800, F4 90 80 80 is U+110000 and so past the last code point, C3
// lacks its second byte, and 80 is a continuation byte with no lead.
TEST(EntryTest, Utf8Validity) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"plain", true},        {"\xc3\xa9", true},      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},  {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xc3", false},
      {"\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsValidUtf8(c.s), c.valid);
  }
}

TEST(PackerTest, NumbersEntriesAndRoundTrips) {
  base::io::StringWriter w;
  JsonPacker p(w);
  std::vector<Entry> in = {Segment("hdr"), File("a", 1, std::string(8, 'x')), Segment(""),
                           File("b/", 0, std::nullopt)};
  for (size_t i = 0; i < in.size(); ++i) {
    Entry e = in[i];
    // A stale position must be replaced by the packer's count. The packer works on its own copy,
    // so the expected position is set in the input list by hand.
    e.position = 99;
    EXPECT_THAT(p.AddEntry(e), testing_support::IsOkAndHolds(static_cast<int64_t>(i)));
    in[i].position = static_cast<int64_t>(i);
  }
  JsonUnpacker u(w.str());
  for (const auto& want : in) {
    auto got = u.Next();
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want);
  }
  // The end of the text is a success that holds nullopt, not an error.
  auto end = u.Next();
  ASSERT_THAT(end, IsOk());
  EXPECT_FALSE(end->has_value());
}

// Names collide by their cleaned form: "x/../a" becomes "a", and "a//b" and "a/b/." both become
// "a/b". A directory "d/" therefore also collides with a file "d".
TEST(PackerTest, RefusesRepeatedCleanedNames) {
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {{"a", "a"}, {"./a", "a"}, {"d/", "d"}, {"x/../a", "a"}, {"a//b", "a/b/."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    base::io::StringWriter w;
    JsonPacker p(w);
    ASSERT_THAT(p.AddEntry(File(c.first, 0, std::nullopt)), IsOk());
    ASSERT_THAT(p.AddEntry(Segment("a")), IsOk());  // segments never collide
    EXPECT_THAT(p.AddEntry(File(c.second, 0, std::nullopt)), ErrorIs(ErrDuplicatePath));

    // A record written by another program with the repeat is refused too.
    std::string text = w.str();
    // The refused add wrote nothing, so the text holds two lines. Appending the JSON directly goes
    // around the packer's check, and the missing line end is fine for the last line.
    AppendEntryJson(text, File(c.second, 0, std::nullopt));
    JsonUnpacker u(text);
    ASSERT_THAT(u.Next(), IsOk());
    ASSERT_THAT(u.Next(), IsOk());
    EXPECT_THAT(u.Next(), ErrorIs(ErrDuplicatePath));
  }
}

}  // namespace
}  // namespace storage::pkg::tarsplit
