#include "ipfs/core/commands/ls_table.h"

#include <algorithm>

#include "platform/gotext/utf8.h"

namespace ipfs::core::commands {

namespace {

int Runes(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    auto d = platform::gotext::DecodeRune(s);
    s.remove_prefix(d.width == 0 ? 1 : d.width);
    ++n;
  }
  return n;
}

}  // namespace

void TableWriter::writeLines(std::string& out, const std::vector<int>& widths,
                             const std::vector<Line>& lines, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths.size() && j + 1 < line.size()) {
        out.append(static_cast<size_t>(std::max(0, widths[j] - line[j].width)), ' ');
      }
    }
    if (i + 1 < lines.size()) out += '\n';
  }
}

void TableWriter::format(std::string& out, std::vector<int>& widths,
                         const std::vector<Line>& lines, size_t line0, size_t line1) {
  const size_t column = widths.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines[cur].size()) continue;
    // A block of lines that have this column begins here.
    writeLines(out, widths, lines, line0, cur);
    line0 = cur;
    int width = minwidth_;
    for (; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) break;
      const int w = lines[cur][column].width + padding_;
      if (w > width) width = w;
    }
    widths.push_back(width);
    format(out, widths, lines, line0, cur);
    widths.pop_back();
    line0 = cur;
  }
  writeLines(out, widths, lines, line0, line1);
}

platform::Result<void> TableWriter::Flush() {
  std::vector<Line> lines(1);
  std::string cell;
  for (char c : buf_) {
    if (c == '\t' || c == '\n') {
      lines.back().push_back(Cell{cell, Runes(cell)});
      cell.clear();
      if (c == '\n') lines.emplace_back();
    } else {
      cell += c;
    }
  }
  lines.back().push_back(Cell{cell, Runes(cell)});
  buf_.clear();
  std::string out;
  std::vector<int> widths;
  format(out, widths, lines, 0, lines.size());
  return out_.Write(out);
}

}  // namespace ipfs::core::commands
