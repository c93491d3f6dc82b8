#pragma once

// The progress bar of one blob copy: bytes copied against the blob's size
// (when known), at most 80 columns, no percentage and no time left. On a
// terminal it is redrawn in place ("\r") as bytes arrive; on any other
// writer it writes nothing until Finish, which writes one plain line of
// the byte count, so a log file holds no control characters.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace image::copy::internal {

inline constexpr size_t kMaxBarColumns = 80;

// The column count of the terminal `w` writes to, or none when `w` is not a
// base::io::FdWriter on a terminal.
std::optional<size_t> TerminalColumns(base::io::Writer& w);

class ProgressBar {
 public:
  // `total` is -1 when the size is not known. Draws the first frame on a
  // terminal.
  ProgressBar(base::io::Writer& w, int64_t total);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Counts `n` more bytes; on a terminal redraws at most every 100ms.
  void Add(size_t n);
  // Draws the last frame on a terminal, or writes the plain line; no
  // newline. Only the first call does anything.
  void Finish();

  // The bar's text for `current` of `total` bytes (-1: not known) in
  // exactly `width` columns when `live`, else the plain line.
  static std::string Frame(int64_t current, int64_t total, size_t width, bool live);

 private:
  void Draw();

  base::io::Writer& w_;
  int64_t total_;
  int64_t current_ = 0;
  std::optional<size_t> columns_;
  std::chrono::steady_clock::time_point last_draw_;
  bool finished_ = false;
};

// Passes `source` through and counts every byte on `bar`.
class barReader final : public base::io::Reader {
 public:
  barReader(base::io::Reader& source, ProgressBar& bar) : source_(source), bar_(bar) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    base::Result<size_t> n = source_.Read(buf);
    if (n.ok()) bar_.Add(*n);
    return n;
  }

 private:
  base::io::Reader& source_;
  ProgressBar& bar_;
};

}  // namespace image::copy::internal
