#include "chain/util/word_split.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace chain::util {

namespace {

// Byte offsets of the characters of UTF-8 text: a valid sequence is one character, and so is
// each byte that starts no valid sequence (it is kept as it is, never dropped).
std::vector<size_t> CharStarts(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  out.push_back(s.size());
  return out;
}

uint32_t CodePoint(std::string_view ch) {
  const auto c = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return c;
  uint32_t cp = ch.size() == 2 ? (c & 0x1F) : ch.size() == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < ch.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
  return cp;
}

bool IsAsciiAlnum(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that segmentation works on: CJK ideographs, Latin letters, digits and the few signs
// that occur inside names and numbers.
bool InBlock(uint32_t c) {
  if (c >= 0x4E00 && c <= 0x9FD5) return true;
  if (IsAsciiAlnum(c)) return true;
  switch (c) {
    case '+': case '#': case '&': case '.': case '_': case '%': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

platform::Result<Segmenter> Segmenter::FromText(std::string_view text) {
  Segmenter seg;
  int64_t total = 0;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const size_t wordEnd = line.find_first_of(" \t");
    if (line.empty()) continue;
    const std::string_view word = line.substr(0, wordEnd);
    int64_t freq = 0;
    if (wordEnd == std::string_view::npos) {
      return platform::Err("dictionary line " + std::to_string(lineNo) + ": no frequency");
    }
    std::string_view rest = line.substr(wordEnd);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), freq);
    if (ec != std::errc() || freq < 0 || (p != rest.data() + rest.size() && *p != ' ' && *p != '\t')) {
      return platform::Err("dictionary line " + std::to_string(lineNo) + ": bad frequency");
    }
    if (total > INT64_MAX - freq) return platform::Err("dictionary line " + std::to_string(lineNo) + ": frequencies overflow");
    total += freq;
    seg.freq_[std::string(word)] = freq;
    ++seg.words_;
    const auto starts = CharStarts(word);
    for (size_t k = 1; k + 1 < starts.size(); ++k) seg.freq_.try_emplace(std::string(word.substr(0, starts[k])), 0);
  }
  seg.logTotal_ = std::log(total > 0 ? double(total) : 1.0);
  return seg;
}

platform::Result<Segmenter> Segmenter::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("dictionary " + path.string() + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Err("dictionary " + path.string() + ": cannot be read");
  auto seg = FromText(text.str());
  if (!seg) return platform::Err("dictionary " + path.string() + ": " + seg.error().Text());
  return seg;
}

int64_t Segmenter::Freq(std::string_view word) const {
  auto it = freq_.find(std::string(word));
  return it == freq_.end() ? 0 : it->second;
}

void Segmenter::CutBlock(std::string_view block, std::vector<std::string>& out) const {
  const auto starts = CharStarts(block);
  const size_t n = starts.size() - 1;
  auto sub = [&](size_t from, size_t to) { return block.substr(starts[from], starts[to] - starts[from]); };
  // The words that start at each character (the last character of each), the character alone
  // when none does.
  std::vector<std::vector<size_t>> dag(n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = k; i < n; ++i) {
      auto it = freq_.find(std::string(sub(k, i + 1)));
      if (it == freq_.end()) break;
      if (it->second > 0) dag[k].push_back(i);
    }
    if (dag[k].empty()) dag[k].push_back(k);
  }
  // The most probable route from each character to the end; a tie goes to the longer word.
  std::vector<std::pair<double, size_t>> route(n + 1, {0.0, 0});
  for (size_t idx = n; idx-- > 0;) {
    std::pair<double, size_t> best{-INFINITY, 0};
    for (size_t x : dag[idx]) {
      const int64_t f = Freq(sub(idx, x + 1));
      const std::pair<double, size_t> cand{std::log(double(f > 0 ? f : 1)) - logTotal_ + route[x + 1].first, x};
      if (cand > best) best = cand;
    }
    route[idx] = best;
  }
  // Single Latin letters and digits between words are kept together.
  std::string buf;
  for (size_t x = 0; x < n;) {
    const size_t y = route[x].second + 1;
    const std::string_view word = sub(x, y);
    if (y - x == 1 && IsAsciiAlnum(CodePoint(word))) {
      buf += word;
    } else {
      if (!buf.empty()) out.push_back(std::move(buf)), buf.clear();
      out.emplace_back(word);
    }
    x = y;
  }
  if (!buf.empty()) out.push_back(std::move(buf));
}

std::vector<std::string> Segmenter::Cut(std::string_view text) const {
  std::vector<std::string> out;
  const auto starts = CharStarts(text);
  const size_t n = starts.size() - 1;
  size_t k = 0;
  while (k < n) {
    const std::string_view ch = text.substr(starts[k], starts[k + 1] - starts[k]);
    if (InBlock(CodePoint(ch))) {
      size_t e = k + 1;
      while (e < n && InBlock(CodePoint(text.substr(starts[e], starts[e + 1] - starts[e])))) ++e;
      CutBlock(text.substr(starts[k], starts[e] - starts[k]), out);
      k = e;
    } else if (ch == "\r" && k + 1 < n && text[starts[k + 1]] == '\n') {
      out.emplace_back("\r\n");
      k += 2;
    } else {
      // White space and every other sign stand alone, one character each.
      out.emplace_back(ch);
      ++k;
    }
  }
  return out;
}

std::vector<std::string> Segmenter::CutForSearch(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& w : Cut(text)) {
    const auto starts = CharStarts(w);
    const size_t n = starts.size() - 1;
    auto sub = [&](size_t from, size_t to) { return std::string_view(w).substr(starts[from], starts[to] - starts[from]); };
    if (n > 2) {
      for (size_t i = 0; i + 2 <= n; ++i) {
        if (Freq(sub(i, i + 2)) > 0) out.emplace_back(sub(i, i + 2));
      }
    }
    if (n > 3) {
      for (size_t i = 0; i + 3 <= n; ++i) {
        if (Freq(sub(i, i + 3)) > 0) out.emplace_back(sub(i, i + 3));
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> WordSplit(const Segmenter& seg, std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : seg.CutForSearch(text)) {
    if (w == "." || w == " ") continue;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace chain::util
