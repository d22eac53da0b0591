// The start-up steps between the chain node and the IPFS node, and the ones after both: the
// local database's default settings, the repository folder and its byte limit, the wallet
// address of the block exchange, the reload of the selected account's tasks and the coin table.
//
// Called on the start-up thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/db/user/user_db.h"
#include "platform/concurrency/context.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"

namespace client::chain {
class Bridge;
}
namespace client::task {
class TaskEngine;
}
namespace client::util::plog {
class Logger;
}

namespace client::main {

// Writes the settings that have no row yet, and only those: "download_path" (the folder
// `download` of the working folder, created), "repo_path" ".zuln", "repo_limit" "80", "mint"
// "false" and "seed" = `default_seed`. A setting the user changed is never overwritten.
platform::Result<void> WriteDefaultSettings(const db::user::UserDb& db, const std::string& work_dir,
                                            const std::string& default_seed);

// Records the genesis account that this start made for the local network among the wallet
// accounts, as an import of its key would (named as its key, the default token, no mnemonic,
// not selected), so the account list shows it and its coins can be spent. The key itself is
// already in the wallet store under the password of the genesis account file. An address that is
// already an account is left as it is.
platform::Result<void> RecordGenesisAccount(const db::user::UserDb& db, const std::string& name,
                                            const std::string& address);

// limit × free ÷ 100 computed without overflow, for a limit text of a whole per cent from 0 to
// 100; any other text counts as the default 80.
int64_t RepoLimitBytes(const std::string& limit_text, uint64_t free_bytes);

// The free bytes of the disk that holds `path` (or its nearest existing parent).
platform::Result<uint64_t> FreeBytes(const std::string& path);

// Sets `NowRepoPath` from the setting "repo_path" and `NowRepoLimit` from "repo_limit" and the
// free space of the repository's disk; answers the repository folder. Missing settings take
// their defaults.
platform::Result<std::string> FixRepository(const db::user::UserDb& db);

// With a selected account: the wallet address (the setting "shared_account", or the account,
// which is then stored), then the selected account's task reload. Nothing without one.
void SwitchToSelectedAccount(const db::user::UserDb& db, task::TaskEngine& engine, const util::plog::Logger& log);

// Adds every denomination of the chain's total supply that the coin table lacks.
platform::Result<void> LoadCoins(const db::user::UserDb& db, const chain::Bridge& bridge);

// The start-up's coin load. A network that has not made its first block has no supply yet
// (the first start of every new network with several validators): a failed load is logged and
// tried again every `retry` on a thread of its own until it succeeds or `Stop` (or the
// destructor) ends and joins that thread.
class CoinLoader {
 public:
  CoinLoader(db::user::UserDb db, std::shared_ptr<const chain::Bridge> bridge,
             std::shared_ptr<const util::plog::Logger> log, std::chrono::milliseconds retry = std::chrono::seconds(2))
      : db_(std::move(db)), bridge_(std::move(bridge)), log_(std::move(log)), retry_(retry) {}
  ~CoinLoader() { Stop(); }
  CoinLoader(const CoinLoader&) = delete;
  CoinLoader& operator=(const CoinLoader&) = delete;
  // The first attempt runs on the caller's thread; answers whether it succeeded.
  bool Start();
  void Stop();

 private:
  db::user::UserDb db_;
  std::shared_ptr<const chain::Bridge> bridge_;
  std::shared_ptr<const util::plog::Logger> log_;
  std::chrono::milliseconds retry_;
  platform::concurrency::CancelFunc cancel_;
  platform::concurrency::Thread thread_;
};

}  // namespace client::main
