#include "client/main/summary.h"

#include <algorithm>

#include <fmt/format.h>

namespace client::main {

std::string FormatRunningSummary(const RunningSummary& s) {
  std::vector<std::pair<std::string, std::string>> rows = s.listeners;
  rows.emplace_back("working folder", s.work_dir);
  rows.emplace_back("data folder", s.data_dir);
  rows.emplace_back("IPFS repository", s.ipfs_repo);
  std::string logs;
  for (const auto& l : s.logs) logs += (logs.empty() ? "" : ", ") + l;
  rows.emplace_back("logs", logs);
  if (!s.genesis_account_file.empty()) {
    rows.emplace_back("genesis account", s.genesis_account_file + " (first start: its key's name, address, password "
                                                                  "and mnemonic, readable by you only)");
  }
  size_t width = 0;
  for (const auto& [name, _] : rows) width = std::max(width, name.size());
  std::string out = fmt::format("zuln is running: chain {}, height {}\n", s.chain_id, s.height);
  for (const auto& [name, value] : rows) out += fmt::format("  {:<{}}  {}\n", name, width, value);
  out += "Ctrl-C stops it.\n";
  return out;
}

}  // namespace client::main
