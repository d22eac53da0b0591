// The per-account guard of the REST signer against sending a second transaction with the same
// sequence while the first is still unconfirmed, and the copies of broadcast transactions.
//
// The guard's check and write are one step on the `.cl` writer, so two requests of one account
// that race cannot both pass:
//   TakeSequence      before the broadcast: refuses a non-zero sequence equal to the account's
//                     row while that row is pending (status 0) and under 60 s old; otherwise
//                     claims the row for this request (status 0, this sequence, now).
//   ConfirmSequence   after a broadcast that returned a reply: the claim becomes the row of the
//                     transaction (its hash, the sequence, now, status 0).
//   WithdrawSequence  when nothing was broadcast: the row returns to what it was before.
//   UpdateSequenceByTxhash, run after the replay of the block that carried the transaction,
//                     releases the row (status 1).
// Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/db/client/tables.h"
#include "platform/error.h"
#include "platform/sql/database.h"

namespace chain::db::client {

inline constexpr std::string_view kSequenceBusy =
    "current account exist block chain request ,please wait a minute";
inline constexpr int64_t kSequenceGuardSeconds = 60;

// What a successful take claimed; hand it to Confirm or Withdraw.
struct SequenceClaim {
  int64_t uid = 0;                       // the account's row
  std::optional<UserSequence> previous;  // the row before the claim; none when it was inserted
  uint64_t sequence = 0;
  int64_t claimedAt = 0;
};

// Refuses with kSequenceBusy, or claims. `now` is Unix seconds.
platform::Result<SequenceClaim> TakeSequence(platform::sql::Database& cl, std::string_view account,
                                             uint64_t sequence, int64_t now);
platform::Result<void> ConfirmSequence(platform::sql::Database& cl, const SequenceClaim& claim,
                                       std::string_view txHash, int64_t now);
// Leaves the row alone when another request has claimed it since.
platform::Result<void> WithdrawSequence(platform::sql::Database& cl, const SequenceClaim& claim);

// Releases the guard of the transaction `hash`; logs failures ("依据txhash查询账号序列号信息失败",
// "依据txhash更新账号序列号信息失败") and returns nothing. A hash without a row changes nothing.
void UpdateSequenceByTxhash(platform::sql::Database& cl, std::string_view hash);

// UpdateSequenceByTxhash for each of `hashes` in turn, with the same rows, results and logs.
// Most blocks carry no transaction of the REST signer, so one query per few hundred hashes
// finds the rows there are, and only the hashes that have one are released one by one.
void UpdateSequencesByTxhash(platform::sql::Database& cl, std::span<const std::string> hashes);

// Inserts the copy of a broadcast transaction; logs "记录txhash信息失败" on failure.
void InsertTxRetry(platform::sql::Database& cl, std::string_view hash, std::string_view txHex,
                   int64_t now);

}  // namespace chain::db::client
