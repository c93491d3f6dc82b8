#pragma once

// A filter that aligns tab-separated cells into columns, with the rules of
// the system's elastic tab stops:
//   - a cell is text ending in a tab; the text after a line's last tab is
//     printed as it is and belongs to no column;
//   - a column is a block of consecutive lines that each have that cell; a
//     line with fewer cells ends the block, and the lines after it start a
//     new one with its own width;
//   - a column is as wide as its widest cell (in runes) plus the padding,
//     but at least the minimum width; cells are padded on the right;
//   - nothing is written before Flush, except that a line without a tab
//     writes out everything buffered so far, itself included;
//   - a form feed ends all columns and writes out the buffer; bytes between
//     two 0xff bytes count as one rune-less unit of their own width.
//
//   TabWriter tw(out, 0, 0, 3, ' ');
//   TRY(tw.Write("ID\tNAME\nabc\tx\n"));
//   TRY(tw.Flush());

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace cmd::molvar::formats {

class TabWriter {
 public:
  // `tabwidth` is unused with a padding character other than a tab, as
  // here; it is taken for the system's signature.
  TabWriter(base::io::Writer& out, int minwidth, int tabwidth, int padding, char padchar);
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  base::Result<> Write(std::string_view text);
  // Writes out everything buffered; a missing final line feed stays
  // missing.
  base::Result<> Flush();

 private:
  struct Cell {
    size_t size = 0;  // bytes
    int width = 0;    // runes
  };

  void AddLine();
  void UpdateWidth();
  size_t TerminateCell();
  void FlushInternal();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int textw, int cellw);
  // Hands the formatted text to the output; `at_least` keeps small pieces
  // back for one larger write.
  void Drain(size_t at_least);
  // The cells of line `i`.
  size_t LineSize(size_t i) const;
  const Cell& CellAt(size_t line, size_t j) const { return cells_[line_start_[line] + j]; }

  base::io::Writer& out_;
  int minwidth_;
  int padding_;
  char padchar_;

  std::string buf_;                 // the text of the cells, without tabs and line ends
  size_t pos_ = 0;                  // start of the text not yet counted into cell_
  Cell cell_;                       // the cell being filled
  bool in_escape_ = false;          // between two 0xff bytes
  std::vector<Cell> cells_;         // the cells of all buffered lines, in order
  std::vector<size_t> line_start_;  // where each line's cells begin in cells_
  std::vector<int> widths_;
  std::string pending_;               // formatted output not yet handed to out_
  std::optional<base::Error> error_;  // the first failure of the output
};

}  // namespace cmd::molvar::formats
