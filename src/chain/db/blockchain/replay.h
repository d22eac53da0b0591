// The replay of a block's stored events into the chain event index.
//
// When block H begins, the application calls Block2Db for H-1. The replay does not write at
// once: it adds one write to the height's IndexBatch, which the application runs inside the one
// `.bl` transaction of H (with the settlement and release rows of H's begin block, the staking
// hooks' rows and H's own `block_events` row) and which also records H as done. So a block is in
// the index whole or not at all, and a height executed again after a crash, being recorded,
// repeats nothing.
//
// The write reads the `block_events` row of H-1 (none: nothing happens; already replayed, that is
// its results are in `txhash_infor`: nothing happens either), decodes its events and
// results (undecodable: one log line beginning "height", nothing written), hands every event of a
// known type to its writer in stored order, and records each transaction's result in
// `txhash_infor`. A writer's own row failures (a constraint, a missing row) are logged and the
// replay goes on; a failure of the file itself (busy, full, I/O) fails the write, so the whole
// height rolls back and is tried again with the next block. Nothing here ever throws into the
// chain or reads chain state for anything but balance texts.
//
// The sequence guards of the replayed transactions live in `.cl`; they are released by the step
// that Block2Db returns, which the application runs after the height's transaction committed
// (running it twice is harmless).
//
// All of this runs on the application's one execution path.
#pragma once

#include <filesystem>
#include <string_view>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/db/index_dbs.h"
#include "chain/node/index_batch.h"
#include "framework/types/context.h"

namespace framework::x::auth::keeper {
class AccountKeeper;
}  // namespace framework::x::auth::keeper

namespace chain::db::blockchain {

// Network settings the writers name as counter-parties (read with the network data at start;
// empty by default).
struct ReplaySettings {
  std::string SystemTradeAccount;
  std::string MiningTradeAccount;
  std::string NodeAuthTradeAccount;
};

// The three accounts are network data: a JSON object {"SystemTradeAccount": "...",
// "MiningTradeAccount": "...", "NodeAuthTradeAccount": "..."} in a file of the data folder,
// each member optional and a string. A missing file gives empty settings; a file that cannot be
// read or is not such an object is an error that stops the start.
platform::Result<ReplaySettings> ParseReplaySettings(std::string_view json);
platform::Result<ReplaySettings> LoadReplaySettings(const std::filesystem::path& path);

// The balance text of an account: its "kqz" in standard units with six fraction digits;
// "0.000000" for an account without a record or a text that is no account.
using BalanceFn = std::function<std::string(std::string_view account)>;
// (system mark, personal mark) of a text, each 0 or 1.
using SensitiveFn = std::function<std::pair<int, int>(std::string_view text)>;

// The marks while the system word list is not loaded: (0, 0) for an empty text, else (0, 1).
std::pair<int, int> SensitiveUnloaded(std::string_view text);

// Base units of "kqz" as balance text: 12500000 gives "12.500000".
std::string BalanceText(std::string_view baseUnits);
// The balances that the account keeper holds in `ctx`.
BalanceFn AccountBalances(framework::types::Context ctx,
                          const framework::x::auth::keeper::AccountKeeper* ak);

// One mortgage of the chain's mortgage record, as the dormant redemption event writes it into the
// index: amounts as standard-unit texts with six fraction digits.
struct MortgageEntry {
  std::string account;        // the mortgaging account
  std::string txhashAccount;  // the account that holds the mortgaged coins
  std::string denom;
  std::string amount;         // the mortgage
  std::string price;          // the copyright's price (the reward)
  std::string txhash;         // the mortgage transaction
};

// One part of one revenue split. `Split` is the split's position among the splits of its
// transaction, from 0 (a transaction of two purchases with split holds two), so that two splits
// of one transaction that name the same member stay apart: the begin block counts a
// transaction's due records, the replay its award events ("copyright-down-bonus-offer"), and a
// split writes exactly one of each (a transaction with a failed message keeps neither). The member of the split's award map,
// not the receiver, names the part: "creator" and a serving part of the same account are two
// payments, and an address written in capitals is its member's text, not the receiver's
// lower-case form.
struct PaymentKey {
  std::string TxHash;
  uint32_t Split = 0;
  std::string Member;
  auto operator<=>(const PaymentKey&) const = default;
};
using FailedPaymentMap = std::map<PaymentKey, std::string>;

struct ReplayEnv {
  IndexDbs dbs;
  int64_t blockTime = 0;  // Unix seconds of block H, the one whose beginning runs the replay
  BalanceFn balance;
  SensitiveFn sensitive = SensitiveUnloaded;
  ReplaySettings settings;
  std::function<std::string()> nowText;  // the node's "now text"; CurrentDateString when empty
  // The revenue-split payments that the begin block of H could not make, by PaymentKey: the
  // payment's error text. Their index rows are written with status 2 and that text, so the index
  // never shows money that did not move.
  FailedPaymentMap failedPayments;
  // The first mortgages of the chain's mortgage record, for the dormant redemption event; the
  // replay only writes their index rows and never pays or mints.
  std::function<std::vector<MortgageEntry>()> mortgages;
  // Test-only: called inside the height's transaction after every row of the replay is written,
  // so that a test can stop the process there.
  std::function<void()> pauseInside;
};

// Adds the replay of `height` to `batch` and answers the step that releases its sequence
// guards, to run after the batch's transaction committed. The balances of the accounts the
// stored events name are read now (after the begin block's payments); the rows are written when
// the batch runs.
std::function<void()> Block2Db(int64_t height, ReplayEnv env, chain::node::IndexBatch& batch);

struct ReplayHooks;

// The failed payments among a begin block's split outcomes, as ReplayEnv::failedPayments.
FailedPaymentMap FailedPayments(const std::vector<chain::node::DueOutcome>& outcomes);

// The same, with the balances of the begin block's context of H (its height set to H-1) and the
// block time of H from that context.
std::function<void()> Block2Db(int64_t height, const framework::types::Context& ctx,
                               const framework::x::auth::keeper::AccountKeeper* ak,
                               const IndexDbs& dbs, const ReplaySettings& settings,
                               const SensitiveFn& sensitive, chain::node::IndexBatch& batch,
                               const ReplayHooks* hooks = nullptr);

// The replay in the form the application calls it at begin block (context of H-1, height H-1,
// the batch of H). Each call first releases the sequence guards of earlier replays whose
// heights have committed since (their results are in `txhash_infor`), so the release always
// follows the commit; a height that never commits releases nothing (the guard lapses after
// 60 s). `ak` must outlive the function.
using Block2DbFn =
    std::function<void(const framework::types::Context& prevCtx, int64_t height, chain::node::IndexBatch& batch)>;
// What the application tells the replay of the begin block it runs in (both may be empty).
struct ReplayHooks {
  // The split payments that this begin block could not make, as ReplayEnv::failedPayments.
  std::function<FailedPaymentMap(const framework::types::Context& prevCtx)> failedPayments;
  // The chain's mortgage record, for the dormant redemption event.
  std::function<std::vector<MortgageEntry>(const framework::types::Context& prevCtx)> mortgages;
};
Block2DbFn MakeBlock2Db(IndexDbs dbs, const framework::x::auth::keeper::AccountKeeper* ak,
                        ReplaySettings settings, SensitiveFn sensitive, ReplayHooks hooks = {});

// Runs the replay of `height` on `bl` directly, without a batch; answers the hashes whose guards
// are due for release. For tests, the benchmark and tools.
platform::Result<std::vector<std::string>> ReplayHeight(platform::sql::Database& bl,
                                                        int64_t height, const ReplayEnv& env);

}  // namespace chain::db::blockchain
