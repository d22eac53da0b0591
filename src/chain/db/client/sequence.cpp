#include "chain/db/client/sequence.h"

#include <algorithm>
#include <unordered_set>

#include "chain/db/log.h"
#include "platform/sql/orm.h"

namespace chain::db::client {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

Result<SequenceClaim> TakeSequence(sql::Database& cl, std::string_view account, uint64_t sequence,
                                   int64_t now) {
  SequenceClaim claim;
  auto r = cl.Transaction([&]() -> Result<void> {
    auto row = sql::Get<UserSequence>(cl, sql::Where("account_address = ?", account),
                                      {sql::Asc("uid")});
    if (!row) return Err(row.error());
    if (*row) {
      const UserSequence& u = **row;
      if (sequence != 0 && u.SequenceNum == sequence && u.Status == 0 &&
          u.CreateTimeStamp + kSequenceGuardSeconds > now) {
        return Err(std::string(kSequenceBusy));
      }
      claim.previous = u;
      UserSequence next = u;
      next.TxHash.clear();
      next.SequenceNum = sequence;
      next.CreateTimeStamp = now;
      next.Status = 0;
      auto up = sql::Update(cl, next, {"tx_hash", "sequence_num", "createTimeStamp", "status"});
      if (!up) return Err(up.error());
      claim.uid = u.Uid;
    } else {
      UserSequence next;
      next.AccountAddress = std::string(account);
      next.SequenceNum = sequence;
      next.CreateTimeStamp = now;
      auto id = sql::Insert(cl, next);
      if (!id) return Err(id.error());
      claim.uid = *id;
    }
    return {};
  });
  if (!r) return Err(r.error());
  claim.sequence = sequence;
  claim.claimedAt = now;
  return claim;
}

Result<void> ConfirmSequence(sql::Database& cl, const SequenceClaim& claim, std::string_view txHash,
                             int64_t now) {
  auto r = cl.Exec(
      "UPDATE user_sequence SET tx_hash = ?, sequence_num = ?, createTimeStamp = ?, status = 0 "
      "WHERE uid = ?",
      txHash, claim.sequence, now, claim.uid);
  if (!r) return Err(r.error());
  return {};
}

Result<void> WithdrawSequence(sql::Database& cl, const SequenceClaim& claim) {
  // Only our own claim is undone: a row that another request claimed since keeps its claim.
  sql::Cond ours("uid = ? AND tx_hash = '' AND sequence_num = ? AND createTimeStamp = ?",
                 claim.uid, claim.sequence, claim.claimedAt);
  if (!claim.previous) {
    auto d = sql::Delete<UserSequence>(cl, ours);
    if (!d) return Err(d.error());
    return {};
  }
  auto u = sql::UpdateWhere(cl, *claim.previous,
                            {"tx_hash", "sequence_num", "createTimeStamp", "status"}, ours);
  if (!u) return Err(u.error());
  return {};
}

void UpdateSequenceByTxhash(sql::Database& cl, std::string_view hash) {
  auto row = sql::Get<UserSequence>(cl, sql::Where("tx_hash = ?", hash), {sql::Asc("uid")});
  if (!row) {
    IndexLog()->Error("依据txhash查询账号序列号信息失败" + row.error().Text());
    return;
  }
  if (!*row || (*row)->Uid < 1) return;
  UserSequence u = **row;
  u.Status = 1;
  if (auto up = sql::Update(cl, u, {"status"}); !up) {
    IndexLog()->Error("依据txhash更新账号序列号信息失败" + up.error().Text());
  }
}

void UpdateSequencesByTxhash(sql::Database& cl, std::span<const std::string> hashes) {
  // Well below SQLite's limit on bound values in one statement.
  constexpr size_t kPerQuery = 500;
  for (size_t at = 0; at < hashes.size(); at += kPerQuery) {
    auto part = hashes.subspan(at, std::min(kPerQuery, hashes.size() - at));
    auto rows = sql::Find<UserSequence>(cl, sql::In("tx_hash", part));
    if (!rows) {
      // The one-by-one path queries again and logs each failure as it always did.
      for (const auto& hash : part) UpdateSequenceByTxhash(cl, hash);
      continue;
    }
    if (rows->empty()) continue;
    std::unordered_set<std::string_view> named;
    for (const auto& r : *rows) named.insert(r.TxHash);
    for (const auto& hash : part) {
      if (named.count(hash)) UpdateSequenceByTxhash(cl, hash);
    }
  }
}

void InsertTxRetry(sql::Database& cl, std::string_view hash, std::string_view txHex, int64_t now) {
  TxRetry r;
  r.Txhash = std::string(hash);
  r.Txbytestring = std::string(txHex);
  r.CreateTimeStamp = now;
  if (auto id = sql::Insert(cl, r); !id) {
    IndexLog()->Error("记录txhash信息失败", {"err", id.error().Text()});
  }
}

}  // namespace chain::db::client
