// Word segmentation of search texts, for the resource search. A dictionary-driven segmenter:
// the dictionary lists words with their frequencies ("word frequency [tag]" per line); a text
// is cut into the most probable sequence of dictionary words (the product of their relative
// frequencies), characters that start no word standing alone and runs of Latin letters and
// digits kept together. Search mode then adds, before each segment, the shorter dictionary
// words of two and three characters inside it.
//
// A Segmenter is built once at start and then only read; any thread may use it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace chain::util {

// Where the dictionary is looked for, under the working directory.
inline constexpr const char* kDictionaryPath = "dict/dictionary.txt";

class Segmenter {
 public:
  // The dictionary in `path`; an error names the file and, for a malformed line, its number.
  static platform::Result<Segmenter> Load(const std::filesystem::path& path);
  // The dictionary given as text, in the file's form.
  static platform::Result<Segmenter> FromText(std::string_view text);

  // The segments of `text` in order; their concatenation is `text`.
  std::vector<std::string> Cut(std::string_view text) const;
  // Search mode: each segment preceded by the dictionary words of two, then three, characters
  // inside it (for segments longer than two, respectively three, characters).
  std::vector<std::string> CutForSearch(std::string_view text) const;

  size_t Words() const { return words_; }

 private:
  Segmenter() = default;
  void CutBlock(std::string_view block, std::vector<std::string>& out) const;
  int64_t Freq(std::string_view word) const;  // 0 for prefixes and unknown text

  // Every word with its frequency, and every proper prefix of a word with 0 unless it is a word.
  std::unordered_map<std::string, int64_t> freq_;
  double logTotal_ = 0;
  size_t words_ = 0;
};

// The words of a search text: the search-mode segments without the one-character words "." and
// " "; an empty list when nothing remains.
std::vector<std::string> WordSplit(const Segmenter& seg, std::string_view text);

}  // namespace chain::util
