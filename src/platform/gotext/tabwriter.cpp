#include "platform/gotext/tabwriter.h"

#include <vector>

namespace platform::gotext {

namespace {

struct Cell {
  std::string text;
  int width = 0;
};
using Line = std::vector<Cell>;

int runeCount(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

class Aligner {
 public:
  Aligner(std::vector<Line> lines, int minwidth, int padding)
      : lines_(std::move(lines)), minwidth_(minwidth), padding_(padding) {}

  std::string Run() {
    format(0, lines_.size());
    return out_;
  }

 private:
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        const Cell& c = line[j];
        out_ += c.text;
        if (j < widths_.size()) out_.append(static_cast<size_t>(std::max(0, widths_[j] - c.width)), ' ');
      }
      if (i + 1 < lines_.size() || !lastUnterminated_) out_ += '\n';
    }
  }

  // Lines [line0, line1) with the columns before widths_.size() settled.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;
      // A block of lines that all have this column starts here.
      writeLines(line0, cur);
      line0 = cur;
      int width = minwidth_;
      for (; cur < line1; ++cur) {
        const Line& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) return;
    }
    writeLines(line0, line1);
  }

 public:
  bool lastUnterminated_ = false;

 private:
  std::vector<Line> lines_;
  int minwidth_;
  int padding_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

std::string TabAlign(std::string_view text, int minwidth, int padding) {
  std::vector<Line> lines;
  bool unterminated = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    unterminated = end == std::string_view::npos;
    std::string_view raw = text.substr(start, unterminated ? std::string_view::npos : end - start);
    Line line;
    size_t cs = 0;
    for (;;) {
      size_t tab = raw.find('\t', cs);
      std::string_view cell = raw.substr(cs, tab == std::string_view::npos ? std::string_view::npos : tab - cs);
      line.push_back(Cell{std::string(cell), runeCount(cell)});
      if (tab == std::string_view::npos) break;
      cs = tab + 1;
    }
    lines.push_back(std::move(line));
    if (unterminated) break;
    start = end + 1;
  }
  Aligner a(std::move(lines), minwidth, padding);
  a.lastUnterminated_ = unterminated;
  return a.Run();
}

}  // namespace platform::gotext
