// The chain side's tables in the client file `.cl`: the user's resource folders
// (`copyright_classify`), the per-account guard of the REST signer (`user_sequence`) and a copy
// of each broadcast transaction (`tx_retry`). The desktop client's own tables share the file
// through the same writer and never refer to these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sql/orm.h"

namespace chain::db::client {

// A folder row (is_dir 1, a name, copyright_uid 0) or a placement row (is_dir 0, no name, the
// resource's copyright_uid, the folder as parent_id). is_buy picks the tree: 0 own resources,
// 1 bought ones.
struct CopyrightyClassify {
  int64_t Uid = 0;
  std::string Account;
  std::string ClassifyName;
  int64_t ParentId = 0;
  int64_t CopyrightUid = 0;
  int64_t CreatetimeStamp = 0;
  int64_t IsDir = 0;
  int64_t IsBuy = 0;
  static const platform::sql::TableInfo<CopyrightyClassify>& Table();
};

// The JSON array of folder rows as the REST server answers them: {"uid", "account",
// "classify_name", "parent_id", "copyright_uid", "createtime_stamp", "is_dir", "is_buy"},
// numbers as numbers.
std::string ClassifyJson(const std::vector<CopyrightyClassify>& rows);

struct TxRetry {
  int64_t Uid = 0;
  std::string Txhash;
  std::string Txbytestring;  // the signed transaction, lower-case hexadecimal
  int64_t CreateTimeStamp = 0;
  int64_t RetryTimes = 0;
  static const platform::sql::TableInfo<TxRetry>& Table();
};

struct UserSequence {
  int64_t Uid = 0;
  std::string AccountAddress;
  std::string TxHash;
  uint64_t SequenceNum = 0;
  int64_t CreateTimeStamp = 0;
  int64_t Status = 0;  // 0 pending, 1 released
  static const platform::sql::TableInfo<UserSequence>& Table();
};

// Creates the three tables (in their registration order) where missing; drops nothing.
platform::Result<void> SyncTables(platform::sql::Database& db);

}  // namespace chain::db::client
