#include "client/workers/contribute.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "client/ipfs/api/api_client.h"
#include "ipfs/httpapi/api.h"
#include "platform/sql/orm.h"

namespace client::workers {

namespace sql = platform::sql;

std::string SplitContribution(const std::vector<std::string>& blocks, const SupplierLookup& supplier,
                              const std::string& creator) {
  if (blocks.empty()) return "";
  std::map<std::string, int64_t> counts;
  for (const auto& cid : blocks) {
    std::optional<std::string> who;
    if (supplier) who = supplier(cid);
    counts[who && !who->empty() ? *who : creator]++;
  }
  const int64_t total = static_cast<int64_t>(blocks.size());
  std::map<std::string, int64_t> shares;
  int64_t given = 0;
  const std::string* largest = nullptr;
  int64_t most = -1;
  for (const auto& [acct, n] : counts) {
    const int64_t s = n * 1000 / total;
    shares[acct] = s;
    given += s;
    if (n > most) {  // map order is byte order, so a tie keeps the first
      most = n;
      largest = &acct;
    }
  }
  shares[*largest] += 1000 - given;
  std::string out;
  for (const auto& [acct, s] : shares) {
    if (s == 0) continue;
    if (!out.empty()) out += "-";
    out += acct + ":" + std::to_string(s);
  }
  return out;
}

platform::Result<std::vector<std::string>> ListBlocks(const platform::concurrency::Context& ctx,
                                                      const ipfs::api::ApiClient& api, const std::string& root) {
  auto res = api.Http()
                 .Request("refs", {root})
                 .Option("recursive", true)
                 .Option("unique", true)
                 .Send(ctx);
  if (!res) return std::unexpected(res.error());
  if (res->Error) return platform::Err(res->Error->Message);
  // One JSON object per line; a DAG of millions of blocks is still far below this limit.
  auto text = res->Output->ReadAll(size_t(1) << 30);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> out{root};
  std::set<std::string> seen{root};
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return platform::Err("refs: unreadable line");
    std::string err = j.value("Err", "");
    if (!err.empty()) return platform::Err("refs: " + err);
    std::string ref = j.value("Ref", "");
    if (!ref.empty() && seen.insert(ref).second) out.push_back(ref);
  }
  return out;
}

platform::Result<std::string> WriteContribution(const platform::concurrency::Context& ctx,
                                                const ipfs::api::ApiClient& api, const db::user::UserDb& db,
                                                const std::string& data_hash, const std::string& creator,
                                                const SupplierLookup& supplier) {
  auto blocks = ListBlocks(ctx, api, data_hash);
  if (!blocks) return std::unexpected(blocks.error());
  db::user::Contribute row{data_hash, SplitContribution(*blocks, supplier, creator)};
  auto& engine = db.Engine();
  auto r = engine.Transaction([&]() -> platform::Result<void> {
    if (auto d = sql::Delete<db::user::Contribute>(engine, sql::Where("data_hash = ?", data_hash)); !d) {
      return std::unexpected(d.error());
    }
    if (auto i = sql::Insert(engine, row); !i) return std::unexpected(i.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return row.ContributeList;
}

}  // namespace client::workers
