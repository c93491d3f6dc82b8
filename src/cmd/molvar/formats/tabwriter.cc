#include "cmd/molvar/formats/tabwriter.h"

#include <array>

#include "base/unicode.h"

namespace cmd::molvar::formats {
namespace {

constexpr char kEscape = '\xff';
constexpr size_t kDrainSize = 64 * 1024;

// The bytes that end a cell or start an escape.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (char c : {'\t', '\v', '\n', '\f', kEscape}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

TabWriter::TabWriter(base::io::Writer& out, int minwidth, int /*tabwidth*/, int padding,
                     char padchar)
    : out_(out), minwidth_(minwidth), padding_(padding), padchar_(padchar) {
  AddLine();
}

void TabWriter::AddLine() { line_start_.push_back(cells_.size()); }

size_t TabWriter::LineSize(size_t i) const {
  size_t end = i + 1 < line_start_.size() ? line_start_[i + 1] : cells_.size();
  return end - line_start_[i];
}

void TabWriter::UpdateWidth() {
  cell_.width += static_cast<int>(base::RuneCount(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
}

size_t TabWriter::TerminateCell() {
  cells_.push_back(cell_);
  cell_ = Cell{};
  return cells_.size() - line_start_.back();
}

base::Result<> TabWriter::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (!kSpecial[static_cast<unsigned char>(ch)]) continue;
    if (!in_escape_) {
      if (ch == kEscape) {
        buf_.append(text.substr(n, i - n));
        cell_.size += i - n;
        UpdateWidth();
        n = i;
        in_escape_ = true;
        continue;
      }
      buf_.append(text.substr(n, i - n));
      cell_.size += i - n;
      UpdateWidth();
      n = i + 1;
      size_t ncells = TerminateCell();
      if (ch == '\n' || ch == '\f') {
        AddLine();
        // A line of one cell takes no part in any column, so everything
        // before it can be written out now.
        if (ch == '\f' || ncells == 1) {
          FlushInternal();
          Drain(0);
        }
      }
    } else if (ch == kEscape) {
      buf_.append(text.substr(n, i + 1 - n));
      cell_.size += i + 1 - n;
      n = i + 1;
      // The escape bytes take no width.
      UpdateWidth();
      cell_.width -= 2;
      in_escape_ = false;
    }
  }
  buf_.append(text.substr(n));
  cell_.size += text.size() - n;
  if (error_) return *error_;
  return base::Ok();
}

base::Result<> TabWriter::Flush() {
  FlushInternal();
  Drain(0);
  if (error_) return *error_;
  return base::Ok();
}

void TabWriter::FlushInternal() {
  if (cell_.size > 0) {
    if (in_escape_) {
      UpdateWidth();
      cell_.width -= 2;
      in_escape_ = false;
    }
    TerminateCell();
  }
  Format(0, 0, line_start_.size());
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  cells_.clear();
  line_start_.clear();
  widths_.clear();
  AddLine();
}

void TabWriter::Drain(size_t at_least) {
  if (pending_.empty() || pending_.size() < at_least) return;
  if (!error_) {
    auto r = out_.Write(pending_);
    if (!r.ok()) error_ = r.error();
  }
  pending_.clear();
}

void TabWriter::WritePadding(int textw, int cellw) {
  if (cellw > textw) pending_.append(static_cast<size_t>(cellw - textw), padchar_);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    size_t cells = LineSize(i);
    for (size_t j = 0; j < cells; ++j) {
      const Cell& c = CellAt(i, j);
      if (c.size > 0) {
        pending_.append(buf_, pos, c.size);
        pos += c.size;
      }
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == line_start_.size()) {
      // The last buffered line has no line end yet: only its pending text.
      pending_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      pending_ += '\n';
    }
    Drain(kDrainSize);
  }
  return pos;
}

size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t self = line0; self < line1; ++self) {
    if (column + 1 >= LineSize(self)) continue;
    // This line has a cell in this column: print the lines before it, then
    // find the block of lines that share the column.
    pos = WriteLines(pos, line0, self);
    line0 = self;
    int width = minwidth_;
    for (; self < line1; ++self) {
      if (column + 1 >= LineSize(self)) break;
      int w = CellAt(self, column).width + padding_;
      if (w > width) width = w;
    }
    widths_.push_back(width);
    pos = Format(pos, line0, self);
    widths_.pop_back();
    // The line that ended the block has no cell in this column, so the
    // loop's step past it loses nothing.
    line0 = self;
  }
  return WriteLines(pos, line0, line1);
}

}  // namespace cmd::molvar::formats
