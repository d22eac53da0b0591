// A tab-aligned table writer for the listings' text forms: cells end at tabs, lines at line
// feeds, and each column is filled with blanks up to its widest cell (plus padding, at least
// the minimum width) within a block of consecutive lines that have that column. The last cell of
// a line is written as it is. Nothing is written before Flush. One writer, one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipfs/cmds/io.h"

namespace ipfs::core::commands {

class TableWriter {
 public:
  TableWriter(cmds::Writer& out, int minwidth, int padding)
      : out_(out), minwidth_(minwidth), padding_(padding) {}
  void Write(std::string_view text) { buf_.append(text); }
  platform::Result<void> Flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;
  };
  using Line = std::vector<Cell>;
  void format(std::string& out, std::vector<int>& widths, const std::vector<Line>& lines,
              size_t line0, size_t line1);
  void writeLines(std::string& out, const std::vector<int>& widths,
                  const std::vector<Line>& lines, size_t line0, size_t line1);

  cmds::Writer& out_;
  int minwidth_, padding_;
  std::string buf_;
};

}  // namespace ipfs::core::commands
