#pragma once

// SPDY/3.1 frames and their compressed header blocks: the framing layer of
// the daemon's streaming endpoint. Integers are big-endian; every frame has
// an 8-byte common header. Pure functions and two small zlib codecs, so that
// the bytes can be checked against known frames.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cmd::ostrelctl::spdy {

inline constexpr uint16_t kVersion = 3;

// Control frame types of version 3 (5 and 10 are not used in 3.1).
enum ControlType : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr uint8_t kFlagUnidirectional = 0x02;

// RST_STREAM status codes.
enum RstStatus : uint32_t {
  kProtocolError = 1,
  kInvalidStream = 2,
  kRefusedStream = 3,
  kUnsupportedVersion = 4,
  kCancel = 5,
  kInternalError = 6,
  kFlowControlError = 7,
  kStreamInUse = 8,
  kStreamAlreadyClosed = 9,
  kFrameTooLarge = 11,
};

// GOAWAY status codes.
enum GoAwayStatus : uint32_t { kGoAwayOk = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

// SETTINGS entry of the initial stream window size.
inline constexpr uint32_t kSettingsInitialWindowSize = 7;

// The initial size of the stream and session flow-control windows.
inline constexpr int64_t kInitialWindow = 65536;
// The largest payload a DATA frame length can carry.
inline constexpr size_t kMaxDataLength = (1u << 24) - 1;

// Name/value pairs of a header block, names in lower case; several values of
// one name are joined by a NUL byte.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The fixed dictionary that header compression starts from (1423 bytes,
// zlib DICTID 0xe3c6a7c2).
const std::string& HeaderDictionary();

// The uncompressed form of a header block: a 32-bit pair count, then each
// name and value with a 32-bit length in front.
std::string EncodeHeaderBlock(const Headers& headers);
// The reverse; refuses empty or upper-case names and lengths past the end.
base::Result<Headers> DecodeHeaderBlock(std::string_view block);

// The compressor of the header blocks one side sends: one zlib stream for
// the whole session, started from the dictionary, flushed after each block.
class HeaderCompressor {
 public:
  // `level` as zlib takes it; peers of this protocol use 9.
  static base::Result<HeaderCompressor> New(int level = Z_BEST_COMPRESSION);
  base::Result<std::string> Compress(const Headers& headers);

 private:
  struct Deleter {
    void operator()(z_stream* z) const;
  };
  std::unique_ptr<z_stream, Deleter> z_;
};

// The decompressor of the blocks the other side sends. A block must be
// inflated exactly by the bytes of its frame.
class HeaderDecompressor {
 public:
  static base::Result<HeaderDecompressor> New();
  base::Result<Headers> Decompress(std::string_view block);

 private:
  struct Deleter {
    void operator()(z_stream* z) const;
  };
  std::unique_ptr<z_stream, Deleter> z_;
};

// Encoders of the frames a client sends. `block` is a compressed header
// block.
std::string SynStreamFrame(uint32_t stream_id, uint32_t associated_id, uint8_t priority,
                           uint8_t flags, std::string_view block);
std::string RstStreamFrame(uint32_t stream_id, uint32_t status);
std::string PingFrame(uint32_t id);
std::string GoAwayFrame(uint32_t last_good_stream_id, uint32_t status);
std::string WindowUpdateFrame(uint32_t stream_id, uint32_t delta);
std::string DataFrame(uint32_t stream_id, uint8_t flags, std::string_view data);

// One frame as read: its common header and payload.
struct Frame {
  bool control = false;
  uint16_t version = 0;    // control frames
  uint16_t type = 0;       // control frames
  uint32_t stream_id = 0;  // data frames
  uint8_t flags = 0;
  std::string payload;
};

// Size of the common header.
inline constexpr size_t kFrameHeaderSize = 8;

// The payload length of a frame whose first 8 bytes are `header`.
uint32_t PayloadLength(std::string_view header);
// A frame from its common header and payload.
Frame ParseFrame(std::string_view header, std::string payload);

// The 31-bit stream ID at the front of `payload`.
uint32_t StreamIdOf(std::string_view payload);
// The 32-bit big-endian value at `offset`.
uint32_t Uint32At(std::string_view payload, size_t offset);

}  // namespace cmd::ostrelctl::spdy
