#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr DecodeTable kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kURLDecode = MakeDecodeTable(kURLAlphabet);

Error Illegal(size_t offset) {
  return Error::Format("illegal base64 data at input byte {}", offset);
}

void Append(std::string& out, std::string_view in, const char* kAlphabet) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

Result<std::string> Decode(std::string_view in, const DecodeTable& kDecode) {
  // At most three bytes per four symbols, plus a final short group.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  // Header records hold megabytes of this: whole groups of four plain
  // symbols go at once; the first group with anything else (a line end,
  // padding, a bad byte) goes to the symbol loop, which starts there in the
  // state it would have reached by itself.
  for (; i + 4 <= in.size(); i += 4) {
    const int32_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]],
                  d = kDecode[p[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xff);
    o[2] = static_cast<char>(v & 0xff);
    o += 3;
  }
  // Each group is four symbols; a final group may end in "=" or "==". The
  // offsets in errors count the input as given, line ends included.
  uint32_t acc = 0;
  int count = 0;    // symbols of the current group
  int padding = 0;  // "=" seen in the current group
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group that has at least two symbols.
      if (count + padding < 2) return Illegal(i);
      ++padding;
      if (count + padding == 4) {
        ++i;
        break;
      }
      continue;
    }
    int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      *o++ = static_cast<char>(acc >> 16);
      *o++ = static_cast<char>((acc >> 8) & 0xff);
      *o++ = static_cast<char>(acc & 0xff);
      acc = 0;
      count = 0;
    }
  }
  if (padding > 0) {
    // Nothing but line ends may follow the padding.
    for (; i < in.size(); ++i) {
      if (in[i] != '\r' && in[i] != '\n') return Illegal(i);
    }
    if (count + padding != 4) return Illegal(in.size());
    if (count == 2) {
      *o++ = static_cast<char>(acc >> 4);
    } else {
      *o++ = static_cast<char>(acc >> 10);
      *o++ = static_cast<char>((acc >> 2) & 0xff);
    }
  } else if (count != 0) {
    return Illegal(in.size());
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view in) { Append(out, in, kStdAlphabet); }
Result<std::string> DecodeBase64(std::string_view in) { return Decode(in, kStdDecode); }
void AppendBase64URL(std::string& out, std::string_view in) { Append(out, in, kURLAlphabet); }
Result<std::string> DecodeBase64URL(std::string_view in) { return Decode(in, kURLDecode); }

}  // namespace base
