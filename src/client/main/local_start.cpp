#include "client/main/local_start.h"

#include <sys/statvfs.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "client/chain/account.h"
#include "client/chain/bridge.h"
#include "client/core/globals.h"
#include "client/task/engine.h"
#include "client/util/plog/plog.h"
#include "ipfs/cmd/wallet/wallet.h"
#include "platform/concurrency/select.h"
#include "platform/sql/orm.h"

namespace client::main {

namespace fs = std::filesystem;
namespace sql = platform::sql;

namespace {

// The setting's value; none when it has no row, the error on a database failure.
platform::Result<std::optional<std::string>> Setting(const db::user::UserDb& db, const std::string& key) {
  auto row = sql::Get<db::user::Config>(db.Engine(), sql::Where("key = ?", key));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Value);
}

}  // namespace

platform::Result<void> WriteDefaultSettings(const db::user::UserDb& db, const std::string& work_dir,
                                            const std::string& default_seed) {
  const std::string download = (fs::path(work_dir) / "download").string();
  const std::pair<const char*, std::string> defaults[] = {
      {"download_path", download}, {"repo_path", ".zuln"}, {"repo_limit", "80"}, {"mint", "false"},
      {"seed", default_seed}};
  for (const auto& [key, value] : defaults) {
    auto have = Setting(db, key);
    if (!have) return std::unexpected(have.error());
    if (*have) continue;
    if (std::string(key) == "download_path") {
      std::error_code ec;
      fs::create_directories(value, ec);
      if (ec) return platform::Err("create " + value + ": " + ec.message());
    }
    if (auto r = db.SetConfigKey(key, value); !r) return r;
  }
  return {};
}

platform::Result<void> RecordGenesisAccount(const db::user::UserDb& db, const std::string& name,
                                            const std::string& address) {
  db::user::Account row;
  row.Address = address;
  row.Name = name;
  row.NickName = name;
  row.Tokens = {"kqz"};
  auto r = db.InsertAccount(row);
  // The address is an account already.
  if (!r && sql::ResultCode(r.error()) == sql::kConstraint) return {};
  return r;
}

int64_t RepoLimitBytes(const std::string& limit_text, uint64_t free_bytes) {
  int64_t limit = 80;
  if (!limit_text.empty() && limit_text.size() <= 3 &&
      limit_text.find_first_not_of("0123456789") == std::string::npos) {
    int64_t v = std::stoll(limit_text);
    if (v <= 100) limit = v;
  }
  unsigned __int128 bytes = static_cast<unsigned __int128>(free_bytes) * static_cast<uint64_t>(limit) / 100;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

platform::Result<uint64_t> FreeBytes(const std::string& path) {
  fs::path p = path.empty() ? fs::path(".") : fs::path(path);
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  if (!fs::exists(p, ec)) p = ".";
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return platform::Err("statvfs " + p.string() + ": " + std::strerror(errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

platform::Result<std::string> FixRepository(const db::user::UserDb& db) {
  auto repo = Setting(db, "repo_path");
  if (!repo) return std::unexpected(repo.error());
  auto limit = Setting(db, "repo_limit");
  if (!limit) return std::unexpected(limit.error());
  const std::string path = *repo && !(*repo)->empty() ? **repo : ".zuln";
  core::SetNowRepoPath(path);
  auto free = FreeBytes(path);
  if (!free) return std::unexpected(free.error());
  core::NowRepoLimit.store(RepoLimitBytes(limit->value_or("80"), *free));
  return path;
}

void SwitchToSelectedAccount(const db::user::UserDb& db, task::TaskEngine& engine, const util::plog::Logger& log) {
  auto acc = db.GetCurrentAccount();
  if (!acc) return;  // no account selected (or unreadable): nothing to reload
  auto shared = Setting(db, "shared_account");
  if (!shared) {
    log.Error("read shared_account", {{"err", shared.error().Text()}});
  }
  std::string wallet = shared && *shared ? **shared : acc->Address;
  if (shared && !*shared) {
    if (auto r = db.SetConfigKey("shared_account", acc->Address); !r) {
      log.Error("store shared_account", {{"err", r.error().Text()}});
    }
  }
  ipfs::cmd::wallet::SetWallet(wallet);
  engine.LoadRunningDownloadTask(acc->Address);
  if (auto r = engine.DelRunningCapture(); !r) log.Error("drop screenshot tasks", {{"err", r.error().Text()}});
  engine.LoadRunningP2pTask(acc->Address);
  engine.LoadTask(acc->Address, db::user::kTaskPublish, db::user::kStatusRunning);
  engine.LoadUnfinishedTxTask(acc->Address);
}

platform::Result<void> LoadCoins(const db::user::UserDb& db, const chain::Bridge& bridge) {
  auto supply = chain::SupplyTotal(bridge);
  if (!supply) return std::unexpected(supply.error());
  auto j = nlohmann::json::parse(supply->result.text, nullptr, false);
  if (!j.is_array()) return platform::Err("supply: not a list of coins");
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("denom") || !c["denom"].is_string()) continue;
    const std::string denom = c["denom"];
    auto have = sql::Count<db::user::Coin>(db.Engine(), sql::Where("denom = ?", denom));
    if (!have) return std::unexpected(have.error());
    if (*have > 0) continue;
    db::user::Coin row{0, denom};
    if (auto r = sql::Insert(db.Engine(), row); !r) return std::unexpected(r.error());
  }
  return {};
}

namespace {
const platform::Error& NoBlockYet() {
  static const auto* e = new platform::Error("the chain has made no block yet");
  return *e;
}
}  // namespace

bool CoinLoader::BeforeFirstBlock() const {
  const std::optional<int64_t> height = height_ ? height_() : std::nullopt;
  return height && *height < 1;
}

void CoinLoader::Report(const platform::Error& err) {
  // The supply is stored with the first block's commit: before that the chain says so (and its
  // REST server logs the refusal as an error), so the local chain is not asked before it.
  const bool noSupplyYet = err.Text() == NoBlockYet().Text() ||
                           err.Text().find("stored supply should not have been nil") != std::string::npos;
  const std::optional<int64_t> height = height_ ? height_() : std::nullopt;
  if (noSupplyYet && (!height || *height < 2)) {
    if (!waitSaid_) {
      waitSaid_ = true;
      log_->Info("the coin table is filled once the chain has made its first block");
    }
    log_->Debug("load coins: no supply yet", {{"err", err.Text()}});
    return;
  }
  log_->Error("load coins", {{"err", err.Text()}});
}

bool CoinLoader::Start() {
  auto first = BeforeFirstBlock() ? platform::Result<void>(std::unexpected(NoBlockYet())) : LoadCoins(db_, *bridge_);
  if (first) return true;
  Report(first.error());
  auto [ctx, cancel] = platform::concurrency::WithCancel(platform::concurrency::Background());
  cancel_ = cancel;
  thread_ = platform::concurrency::Thread("coin-load", [this, ctx = ctx] {
    for (;;) {
      bool ended = false;
      platform::concurrency::Select().Done(ctx, [&] { ended = true; }).Timeout(retry_).Run();
      if (ended) return;
      auto r = BeforeFirstBlock() ? platform::Result<void>(std::unexpected(NoBlockYet())) : LoadCoins(db_, *bridge_);
      if (r) {
        log_->Info("load coins success");
        return;
      }
      Report(r.error());
    }
  });
  return false;
}

void CoinLoader::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

}  // namespace client::main
