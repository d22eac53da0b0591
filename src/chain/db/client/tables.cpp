#include "chain/db/client/tables.h"

#include "chain/db/columns.h"
#include "platform/json/writer.h"

namespace chain::db::client {

namespace sql = platform::sql;
using namespace chain::db::cols;  // NOLINT: the column helpers read as a table

const sql::TableInfo<CopyrightyClassify>& CopyrightyClassify::Table() {
  using R = CopyrightyClassify;
  static constexpr std::string_view kGroup = "classify_unique";
  static const auto* t = new auto(sql::TableInfo<R>("copyright_classify")
      .Col("uid", &R::Uid, Key())
      .Col("account", &R::Account, Group(Req(kText), kGroup))
      .Col("classify_name", &R::ClassifyName, Group(Req(kText), kGroup))
      .Col("parent_id", &R::ParentId, Group(Req(kBig), kGroup))
      .Col("copyright_uid", &R::CopyrightUid, Group(Req(kBig), kGroup))
      .Col("createtime_stamp", &R::CreatetimeStamp, Req(kBig))
      .Col("is_dir", &R::IsDir, Req(kInt))
      .Col("is_buy", &R::IsBuy, Group(Req(kInt), kGroup)));
  return *t;
}

std::string ClassifyJson(const std::vector<CopyrightyClassify>& rows) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("uid");
    w.Int(r.Uid);
    w.Key("account");
    w.String(r.Account);
    w.Key("classify_name");
    w.String(r.ClassifyName);
    w.Key("parent_id");
    w.Int(r.ParentId);
    w.Key("copyright_uid");
    w.Int(r.CopyrightUid);
    w.Key("createtime_stamp");
    w.Int(r.CreatetimeStamp);
    w.Key("is_dir");
    w.Int(r.IsDir);
    w.Key("is_buy");
    w.Int(r.IsBuy);
    w.EndObject();
  }
  w.EndArray();
  auto out = w.Finish();
  return out ? *out : "[]";
}

const sql::TableInfo<TxRetry>& TxRetry::Table() {
  using R = TxRetry;
  static const auto* t = new auto(sql::TableInfo<R>("tx_retry")
      .Col("uid", &R::Uid, Key())
      .Col("txhash", &R::Txhash, Opt(kText))
      .Col("txbytestring", &R::Txbytestring, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("retry_times", &R::RetryTimes, Req(kBig)));
  return *t;
}

const sql::TableInfo<UserSequence>& UserSequence::Table() {
  using R = UserSequence;
  static const auto* t = new auto(sql::TableInfo<R>("user_sequence")
      .Col("uid", &R::Uid, Key())
      .Col("account_address", &R::AccountAddress, Opt(kText))
      .Col("tx_hash", &R::TxHash, Indexed(Req(kText)))
      .Col("sequence_num", &R::SequenceNum, Req("bigint unsigned"))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("status", &R::Status, Req(kInt)));
  return *t;
}

platform::Result<void> SyncTables(sql::Database& db) {
  for (auto sync : {&sql::Sync<CopyrightyClassify>, &sql::Sync<TxRetry>, &sql::Sync<UserSequence>}) {
    if (auto r = sync(db); !r) return r;
  }
  return {};
}

}  // namespace chain::db::client
