// Translation of the chain's English error texts into the messages users see.
//
// A `Table` is an ordered list of (regular expression, message) pairs; RE2 syntax. A text is
// searched with each pattern in order and the first pattern found anywhere in it gives the
// message; no match keeps the text. Registering a pattern that is already in the table replaces
// its message and keeps its place.
//
// The process-wide table ships as a data file beside the program (`DefaultTablePath`): UTF-8,
// one pair per line, the pattern, a tab, the message; blank lines and lines starting with "#"
// are skipped. `InstallTable` sets it once at start; `TransError` may then be called from any
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace util::trerr {

class Table {
 public:
  // Adds the pair, or replaces the message of an identical pattern. A pattern RE2 cannot
  // compile is refused with its reason and leaves the table unchanged.
  platform::Result<void> Register(std::string_view pattern, std::string_view message);

  // The message of the first pattern found in `text`, if any.
  std::optional<std::string> Translate(std::string_view text) const;

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const re2::RE2> re;
    std::string message;
  };
  std::vector<Entry> entries_;
};

// Reads a table from the data-file text; errors name the line.
platform::Result<Table> ParseTable(std::string_view content);
// Reads the data file; a missing or unreadable file is an error naming the path.
platform::Result<Table> LoadTable(const std::filesystem::path& path);
// The data file's place: "chain_errors.tsv" in the folder of the running program.
std::filesystem::path DefaultTablePath();

// Replaces the process-wide table.
void InstallTable(Table table);

// The error whose message is the translation of `text`, or `text` itself when nothing matches.
platform::Error TransError(std::string_view text);

}  // namespace util::trerr
