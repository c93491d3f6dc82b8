/*
 * Reads one JSON object strictly, token by token: each key is checked for repetition, passed to a
 * resolver, and its value handed as raw text to the reader the resolver returns. The exact-fields
 * form builds its resolver from a map and afterwards looks for keys that never came. The reader
 * factories at the end return closures that parse the raw text and store into the caller's
 * variable, which must therefore outlive them.
 */
#include "image/signature/json.h"

#include <fmt/format.h>

#include <set>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_tokenizer.h"
#include "image/signature/errors.h"

namespace image::signature {
namespace {

base::Error FormatError(std::string msg) {
  return base::Error::WithDetail(jsonFormatError{msg}, msg);
}

}  // namespace

base::Result<> paranoidUnmarshalJSONObject(std::string_view data, const JsonKeyResolver& resolver) {
  base::JsonTokenizer t(data);
  // Gives tokenizer errors the jsonFormatError kind while keeping their message, so callers can
  // recognise them like the faults found here.
  auto next = [&]() -> base::Result<base::JsonToken> {
    base::Result<base::JsonToken> tok = t.Next();
    if (!tok.ok()) return MarkAs<jsonFormatError>(tok.error());
    return tok;
  };
  base::JsonToken open = TRY(next());
  if (open.kind != base::JsonTokenKind::kObjectStart) {
    return FormatError(fmt::format("JSON object expected, got \"{}\"", open.text));
  }
  std::set<std::string, std::less<>> seen;
  for (;;) {
    base::JsonToken tok = TRY(next());
    if (tok.kind == base::JsonTokenKind::kObjectEnd) {
      // Calls the tokenizer directly, not through next, so that unreadable text after the brace
      // gets the same message as a further valid token.
      base::Result<base::JsonToken> end = t.Next();
      if (!end.ok() || end->kind != base::JsonTokenKind::kEnd) {
        return FormatError("Unexpected data after JSON object");
      }
      return base::Ok();
    }
    if (tok.kind != base::JsonTokenKind::kString) {
      return FormatError(fmt::format("Key string literal expected, got \"{}\"", tok.text));
    }
    const std::string& key = tok.text;
    if (seen.contains(key)) return FormatError(fmt::format("Duplicate key \"{}\"", key));
    seen.insert(key);
    std::optional<JsonValueReader> reader = resolver(key);
    if (!reader) return FormatError(fmt::format("Unknown key \"{}\"", key));
    // Takes the whole value, nested objects included, as one piece of text. Repeated keys inside
    // it are not noticed here; its reader has to check them with a call of its own.
    base::Result<std::string_view> raw = t.NextValue();
    if (!raw.ok()) return MarkAs<jsonFormatError>(raw.error());
    // Values are stored as they are read, so after a failure the destinations of earlier members
    // may already be changed.
    if (base::Result<> r = (*reader)(*raw); !r.ok()) return MarkAs<jsonFormatError>(r.error());
  }
}

base::Result<> paranoidUnmarshalJSONObjectExactFields(
    std::string_view data, const std::map<std::string, JsonValueReader, std::less<>>& fields) {
  // Kept separately because the set inside paranoidUnmarshalJSONObject is not visible here.
  std::set<std::string, std::less<>> seen;
  TRY(paranoidUnmarshalJSONObject(data,
                                  [&](std::string_view key) -> std::optional<JsonValueReader> {
                                    auto it = fields.find(key);
                                    if (it == fields.end()) return std::nullopt;
                                    seen.emplace(key);
                                    return it->second;
                                  }));
  // Runs only once the object has been read without a fault. The map is sorted, so with fields a,
  // b and c and the data {"b":1} the error names a.
  for (const auto& [key, reader] : fields) {
    if (!seen.contains(key))
      return FormatError(fmt::format("Key \"{}\" missing in a JSON object", key));
  }
  return base::Ok();
}

JsonValueReader ReadString(std::string* out) {
  return [out](std::string_view raw) -> base::Result<> {
    base::Json v = TRY(base::ParseJson(raw));
    return base::ReadJsonValue(v, out);
  };
}

JsonValueReader ReadNumber(double* out) {
  return [out](std::string_view raw) -> base::Result<> {
    base::Json v = TRY(base::ParseJson(raw));
    return base::ReadJsonValue(v, out);
  };
}

// Nothing is parsed, so a JSON null is stored as the text null.
JsonValueReader ReadRaw(std::string* out) {
  return [out](std::string_view raw) -> base::Result<> {
    *out = std::string(raw);
    return base::Ok();
  };
}

JsonValueReader ReadBase64(std::string* out) {
  return [out](std::string_view raw) -> base::Result<> {
    std::string text;
    base::Json v = TRY(base::ParseJson(raw));
    // Returns before decoding; otherwise the empty text would be decoded and replace what out
    // holds.
    if (v.is_null()) return base::Ok();
    // Decoding comes before the assignment, so bad base64 leaves out unchanged; "aGk=" gives "hi".
    TRY(base::ReadJsonValue(v, &text));
    *out = TRY(base::DecodeBase64(text));
    return base::Ok();
  };
}

// The key still counts as accepted, and in the exact-fields form it must still be present.
JsonValueReader IgnoreValue() {
  return [](std::string_view) -> base::Result<> { return base::Ok(); };
}

}  // namespace image::signature
