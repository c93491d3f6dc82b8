#pragma once

// A reader of OpenPGP messages (RFC 4880) that finds a signed message's
// literal data and the issuer of its signature WITHOUT verifying anything.
// It reads what GnuPG writes for a signed message: a compressed packet
// (uncompressed, ZIP, ZLIB or BZip2) around a one-pass signature, the
// literal data and the signature packet; old- and new-format packet
// headers, indeterminate lengths and partial body lengths. Every length is
// checked against the bytes actually present, and nesting of compressed
// packets is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace image::signature {

struct OpenPGPMessage {
  // True when a one-pass signature packet precedes the literal data.
  bool is_signed = false;
  // The key ID that the one-pass signature names; 0 when unsigned.
  uint64_t signed_by_key_id = 0;
  // The literal data's contents, as written (no line-end conversion).
  std::string literal_data;
  // The issuer key ID of the signature packet that follows the literal
  // data, when there is one that names its issuer.
  std::optional<uint64_t> signature_issuer;
};

// Reads one message. Fails on truncated or malformed packets, on encrypted
// messages, on nested signatures and when the message holds no literal
// data; errors read "openpgp: ...".
base::Result<OpenPGPMessage> ReadOpenPGPMessage(std::string_view data);

}  // namespace image::signature
