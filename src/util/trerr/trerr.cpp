#include "util/trerr/trerr.h"

#include <re2/re2.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace util::trerr {

platform::Result<void> Table::Register(std::string_view pattern, std::string_view message) {
  for (Entry& e : entries_) {
    if (e.pattern == pattern) {
      e.message = std::string(message);
      return {};
    }
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return platform::Err("invalid pattern " + std::string(pattern) + ": " + re->error());
  entries_.push_back(Entry{std::string(pattern), std::move(re), std::string(message)});
  return {};
}

std::optional<std::string> Table::Translate(std::string_view text) const {
  re2::StringPiece piece(text.data(), text.size());
  for (const Entry& e : entries_) {
    if (RE2::PartialMatch(piece, *e.re)) return e.message;
  }
  return std::nullopt;
}

platform::Result<Table> ParseTable(std::string_view content) {
  Table table;
  size_t lineNo = 0;
  while (!content.empty()) {
    ++lineNo;
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) {
      return platform::Err("chain error table line " + std::to_string(lineNo) +
                           ": expected a pattern, a tab and a message");
    }
    auto r = table.Register(line.substr(0, tab), line.substr(tab + 1));
    if (!r) {
      return platform::Err("chain error table line " + std::to_string(lineNo) + ": " +
                           r.error().Text());
    }
  }
  return table;
}

platform::Result<Table> LoadTable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Err("open chain error table " + path.string() + ": cannot read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::Err("read chain error table " + path.string() + ": I/O error");
  return ParseTable(ss.str());
}

std::filesystem::path DefaultTablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "chain_errors.tsv";
  return exe.parent_path() / "chain_errors.tsv";
}

namespace {
std::mutex g_mu;
std::shared_ptr<const Table> g_table;  // guarded by g_mu
}  // namespace

void InstallTable(Table table) {
  auto t = std::make_shared<const Table>(std::move(table));
  std::lock_guard lock(g_mu);
  g_table = std::move(t);
}

platform::Error TransError(std::string_view text) {
  std::shared_ptr<const Table> t;
  {
    std::lock_guard lock(g_mu);
    t = g_table;
  }
  if (t) {
    if (auto msg = t->Translate(text)) return platform::Error(std::move(*msg));
  }
  return platform::Error(std::string(text));
}

}  // namespace util::trerr
