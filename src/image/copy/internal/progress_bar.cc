/*
 * Turns a running byte count into a terminal line redrawn in place, or into a single plain line at
 * the end. The column count is looked up once, at construction, and whether there is one decides
 * for the bar's whole life which form it takes. Add and Finish keep the state, Draw writes after a
 * carriage return, and the static Frame composes the text from its arguments alone.
 */
#include "image/copy/internal/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "storage/pkg/units/units.h"

namespace image::copy::internal {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::optional<size_t> TerminalColumns(base::io::Writer& w) {
  auto* fw = dynamic_cast<base::io::FdWriter*>(&w);
  if (fw == nullptr || ::isatty(fw->fd()) != 1) return std::nullopt;
  struct winsize ws {};
  // A terminal of unknown or zero size still gets a live bar; from these 80 columns Draw uses 79.
  if (::ioctl(fw->fd(), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return kMaxBarColumns;
  return static_cast<size_t>(ws.ws_col);
}

ProgressBar::ProgressBar(base::io::Writer& w, int64_t total)
    : w_(w), total_(total), columns_(TerminalColumns(w)) {
  if (columns_) Draw();
}

void ProgressBar::Add(size_t n) {
  current_ += static_cast<int64_t>(n);
  if (!columns_ || finished_) return;
  // Bytes arriving within the interval are only counted; a later redraw or Finish shows them.
  if (std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval) Draw();
}

void ProgressBar::Finish() {
  if (finished_) return;
  finished_ = true;
  if (columns_) {
    Draw();
  } else {
    (void)w_.Write(Frame(current_, total_, 0, false));
  }
}

void ProgressBar::Draw() {
  // One column short of a full-width terminal, so that drawing never leaves
  // the cursor waiting to wrap.
  size_t width = std::min(kMaxBarColumns, *columns_ > 1 ? *columns_ - 1 : 1);
  // Appended: GCC 12 warns of an overlapping copy in `"\r" + text`, which
  // cannot overlap (GCC bug 105329).
  std::string line("\r");
  line.append(Frame(current_, total_, width, true));
  (void)w_.Write(line);
  last_draw_ = std::chrono::steady_clock::now();
}

std::string ProgressBar::Frame(int64_t current, int64_t total, size_t width, bool live) {
  std::string text = storage::pkg::units::HumanSize(static_cast<double>(current));
  if (total >= 0) text += " / " + storage::pkg::units::HumanSize(static_cast<double>(total));
  if (!live) return text;
  width = std::min(width, kMaxBarColumns);
  if (text.size() >= width) return text.substr(0, width);
  // " [" + cells + "]" after the counts, when at least three cells fit.
  if (total > 0 && width - text.size() >= 6) {
    // Three columns go to the space and brackets. At width 30, "1.5 MB / 3 MB" takes 13, leaving
    // 14 cells; half done fills 7, the last of them '>'.
    size_t cells = width - text.size() - 3;
    // The cap keeps the bar inside its cells when more bytes arrive than the total promised.
    size_t done = static_cast<size_t>(std::min<double>(
        static_cast<double>(cells), static_cast<double>(cells) * static_cast<double>(current) /
                                        static_cast<double>(total)));
    std::string bar(done, '=');
    if (done < cells) {
      if (done > 0) bar.back() = '>';
      bar.append(cells - done, ' ');
    }
    text += " [" + bar + "]";
  }
  text.resize(width, ' ');
  return text;
}

}  // namespace image::copy::internal
