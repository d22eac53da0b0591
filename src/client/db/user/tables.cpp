#include "client/db/user/tables.h"

#include "chain/db/columns.h"

namespace client::db::user {

namespace sql = platform::sql;
using namespace chain::db::cols;  // NOLINT: the column helpers read as a table

const sql::TableInfo<Account>& Account::Table() {
  using R = Account;
  static const auto* t = new auto(sql::TableInfo<R>("account")
      .Col("id", &R::Id, Key())
      .Col("account", &R::Address, Unique(Req(kText)))
      .Col("name", &R::Name, Req(kText))
      .Col("nick_name", &R::NickName, Req(kText))
      .Col("mnemonic", &R::MnemonicSealed, Req(kLongText))
      .Col("prompt", &R::Prompt, Req(kText))
      .Col("tokens", &R::Tokens, Req(kLongText))
      .Col("password", &R::Password, Req(kText))
      .Col("is_selected", &R::IsSelected, Req("bool")));
  return *t;
}

const sql::TableInfo<Config>& Config::Table() {
  using R = Config;
  static const auto* t = new auto(sql::TableInfo<R>("config")
      .Col("key", &R::Key, {.primary_key = true, .not_null = true, .sql_type = kText})
      .Col("value", &R::Value, Req(kLongText)));
  return *t;
}

const sql::TableInfo<Coin>& Coin::Table() {
  using R = Coin;
  static const auto* t = new auto(sql::TableInfo<R>("coin")
      .Col("id", &R::Id, Key())
      .Col("denom", &R::Denom, Unique(Req(kText))));
  return *t;
}

const sql::TableInfo<Contract>& Contract::Table() {
  using R = Contract;
  static const auto* t = new auto(sql::TableInfo<R>("contract")
      .Col("id", &R::Id, Key())
      .Col("name", &R::Name, Req(kText))
      .Col("note", &R::Note, Req(kText))
      .Col("account", &R::Account, Unique(Req(kText))));
  return *t;
}

const sql::TableInfo<Interested>& Interested::Table() {
  using R = Interested;
  static const auto* t = new auto(sql::TableInfo<R>("interested")
      .Col("publish_id", &R::PublishId, {.primary_key = true, .not_null = true, .sql_type = kText})
      .Col("account", &R::Account, Req(kText)));
  return *t;
}

const sql::TableInfo<SourceHash>& SourceHash::Table() {
  using R = SourceHash;
  static const auto* t = new auto(sql::TableInfo<R>("source_hash")
      .Col("id", &R::Id, {.primary_key = true, .not_null = true, .sql_type = kText})
      .Col("hash", &R::Hash, Req(kText))
      .Col("file_path", &R::FilePath, Req(kLongText))
      .Col("status", &R::Status, Req(kInt))
      .Col("err", &R::Err, Req(kLongText))
      .Col("create_time", &R::CreateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<DownloadPathHistory>& DownloadPathHistory::Table() {
  using R = DownloadPathHistory;
  static const auto* t = new auto(sql::TableInfo<R>("download_path_history")
      .Col("id", &R::Id, Key())
      .Col("path", &R::Path, Unique(Req(kLongText)))
      .Col("create_time", &R::CreateTime, Req(kBig))
      .Col("update_time", &R::UpdateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<VideSearch>& VideSearch::Table() {
  using R = VideSearch;
  static const auto* t = new auto(sql::TableInfo<R>("vide_search")
      .Col("id", &R::Id, Key())
      .Col("path", &R::Path, Unique(Req(kLongText)))
      .Col("content", &R::Content, Req(kLongText))
      .Col("create_time", &R::CreateTime, Req(kBig))
      .Col("update_time", &R::UpdateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<P2pMetaInfo>& P2pMetaInfo::Table() {
  using R = P2pMetaInfo;
  static const auto* t = new auto(sql::TableInfo<R>("p2p_meta_info")
      .Col("id", &R::Id, Key())
      .Col("hash", &R::Hash, Indexed(Req(kText)))
      .Col("meta_info", &R::MetaInfo, Opt("blob"))
      .Col("status", &R::Status, Req(kInt))
      .Col("create_time", &R::CreateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<Task>& Task::Table() {
  using R = Task;
  static const auto* t = new auto(sql::TableInfo<R>("task")
      .Col("task_id", &R::TaskId, {.primary_key = true, .not_null = true, .sql_type = kText})
      .Col("account", &R::Account, Indexed(Req(kText)))
      .Col("type", &R::Type, Req(kInt))
      .Col("msg", &R::Msg, Req(kLongText))
      .Col("now", &R::Now, Req(kBig))
      .Col("total", &R::Total, Req(kBig))
      .Col("process", &R::Process, Req(kBig))
      .Col("speed_byte", &R::SpeedByte, Req(kBig))
      .Col("left_time", &R::LeftTime, Req(kBig))
      .Col("next_id", &R::NextId, Req(kText))
      .Col("hash", &R::Hash, Indexed(Req(kText)))
      .Col("status", &R::Status, Req(kInt))
      .Col("content", &R::Content, Req(kLongText))
      .Col("create_time", &R::CreateTime, Req(kBig))
      .Col("update_time", &R::UpdateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<Contribute>& Contribute::Table() {
  using R = Contribute;
  static const auto* t = new auto(sql::TableInfo<R>("contribute")
      .Col("data_hash", &R::DataHash, {.primary_key = true, .not_null = true, .sql_type = kText})
      .Col("contribute_list", &R::ContributeList, Req(kLongText)));
  return *t;
}

platform::Result<void> SyncTables(sql::Database& db) {
  for (auto sync : {&sql::Sync<Account>, &sql::Sync<Config>, &sql::Sync<Coin>, &sql::Sync<Contract>,
                    &sql::Sync<Interested>, &sql::Sync<SourceHash>, &sql::Sync<DownloadPathHistory>,
                    &sql::Sync<VideSearch>, &sql::Sync<P2pMetaInfo>, &sql::Sync<Task>,
                    &sql::Sync<Contribute>}) {
    if (auto r = sync(db); !r) return r;
  }
  return {};
}

}  // namespace client::db::user
