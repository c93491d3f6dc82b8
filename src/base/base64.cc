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
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Each group is four symbols; a final group may end in "=" or "==". The
  // offsets in errors count the input as given, line ends included.
  uint32_t acc = 0;
  int count = 0;    // symbols of the current group
  int padding = 0;  // "=" seen in the current group
  size_t i = 0;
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
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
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
      out += static_cast<char>(acc >> 4);
    } else {
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xff);
    }
  } else if (count != 0) {
    return Illegal(in.size());
  }
  return out;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view in) { Append(out, in, kStdAlphabet); }
Result<std::string> DecodeBase64(std::string_view in) { return Decode(in, kStdDecode); }
void AppendBase64URL(std::string& out, std::string_view in) { Append(out, in, kURLAlphabet); }
Result<std::string> DecodeBase64URL(std::string_view in) { return Decode(in, kURLDecode); }

}  // namespace base
