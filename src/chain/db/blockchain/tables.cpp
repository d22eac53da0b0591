#include "chain/db/blockchain/tables.h"

#include <charconv>

#include "chain/db/columns.h"
#include "chain/db/read_cache.h"

namespace chain::db::blockchain {

namespace sql = platform::sql;
using namespace chain::db::cols;  // NOLINT: the column helpers read as a table

const sql::TableInfo<BindInfor>& BindInfor::Table() {
  using R = BindInfor;
  static const auto* t = new auto(sql::TableInfo<R>("bindinfo")
      .Col("uid", &R::Uid, Key())
      .Col("blocknum", &R::BlockNum, Opt(kBig))
      .Col("id", &R::Id, Opt(kText))
      .Col("intro", &R::Intro, Opt(kText))
      .Col("creator", &R::Creator, Indexed(Opt(kText)))
      .Col("time", &R::Time, Opt(kText))
      .Col("txhash", &R::Txhash, Opt(kText))
      .Col("status", &R::Status, Req(kInt))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("rateAverage", &R::RateAverage, ReqDefault(kText, std::string("0")))
      .Col("downloadNum", &R::DownloadNum, Req(kBig))
      .Col("sys_sensi_status", &R::SysSensiStatus, Req(kInt))
      .Col("person_sensi_status", &R::PersonSensiStatus, Req(kInt)));
  return *t;
}

const sql::TableInfo<BlockEvents>& BlockEvents::Table() {
  using R = BlockEvents;
  static const auto* t = new auto(sql::TableInfo<R>("block_events")
      .Col("uid", &R::Uid, Key())
      .Col("blocknum", &R::BlockNum, Indexed(Unique(Req(kBig))))
      .Col("status", &R::Status, Req(kText))
      .Col("events", &R::Events, Req(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<ComplainVote>& ComplainVote::Table() {
  using R = ComplainVote;
  static const auto* t = new auto(sql::TableInfo<R>("complain_vote")
      .Col("uid", &R::Uid, Key())
      .Col("complainId", &R::ComplainId, Indexed(Opt(kText)))
      .Col("voteAccount", &R::VoteAccount, Opt(kText))
      .Col("blockNum", &R::BlockNum, Opt(kBig))
      .Col("txhash", &R::Txhash, Opt(kText))
      .Col("voteStatus", &R::VoteStatus, Req(kInt))
      .Col("weight", &R::Weight, OptDefault(kText, std::string("0")))
      .Col("status", &R::Status, Req(kInt))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<Copyright>& Copyright::Table() {
  using R = Copyright;
  static const auto* t = new auto(sql::TableInfo<R>("copyright")
      .Col("uid", &R::Uid, Key())
      .Col("datahash", &R::DataHash, Group(Opt(kText), "datahash_creator"))
      .Col("prehash", &R::Prehash, Opt(kText))
      .Col("creator", &R::Creator, Indexed(Group(Opt(kText), "datahash_creator")))
      .Col("blockNum", &R::BlockNum, Opt(kBig))
      .Col("resourceType", &R::ResourceType, Req(kInt))
      .Col("token", &R::Token, Opt(kText))
      .Col("price", &R::Price, Opt(kText))
      .Col("status", &R::Status, Opt(kInt))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("updateTime", &R::UpdateTime, Opt(kText))
      .Col("title", &R::Title, Opt(kText))
      .Col("files", &R::Files, Opt(kLongText))
      .Col("size", &R::Size, Req(kBig))
      .Col("createTimeInt", &R::CreateTimeInt, Req(kBig))
      .Col("password", &R::Password, Opt(kText))
      .Col("chargeRate", &R::ChargeRate, Opt(kText))
      .Col("txhash", &R::Txhash, Indexed(Opt(kText)))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("remark", &R::Remark, Opt(kText))
      .Col("downloadNum", &R::DownloadNum, Indexed(Req(kBig)))
      .Col("finish_time", &R::FinishTime, Req(kInt))
      .Col("publish_time", &R::PublishTime, Req(kInt))
      .Col("author", &R::Author, Req(kText))
      .Col("origin_datahash", &R::OriginDataHash, Opt(kText))
      .Col("sys_sensi_status", &R::SysSensiStatus, Req(kInt))
      .Col("person_sensi_status", &R::PersonSensiStatus, Req(kInt))
      .Col("ext", &R::Ext, Req(kText))
      .Col("publish_price", &R::PublishPrice, Req(kText)));
  return *t;
}

const sql::TableInfo<CopyrightComplain>& CopyrightComplain::Table() {
  using R = CopyrightComplain;
  static const auto* t = new auto(sql::TableInfo<R>("copyright_complain")
      .Col("uid", &R::Uid, Key())
      .Col("blocknum", &R::BlockNum, Opt(kBig))
      .Col("complainId", &R::ComplainId, Indexed(Req(kText)))
      .Col("author", &R::Author, Opt(kText))
      .Col("productor", &R::Productor, Opt(kText))
      .Col("legalNumber", &R::LegalNumber, Opt(kText))
      .Col("legalTime", &R::LegalTime, Opt(kText))
      .Col("complainAddress", &R::ComplainAddress, Indexed(Opt(kText)))
      .Col("complainTime", &R::ComplainTime, Opt(kText))
      .Col("complainInfo", &R::ComplainInfo, Opt(kText))
      .Col("complainHash", &R::ComplainHash, Indexed(Opt(kText)))
      .Col("complainStatus", &R::ComplainStatus, Opt(kText))
      .Col("accusedAddress", &R::AccusedAddress, Indexed(Opt(kText)))
      .Col("accusedStatus", &R::AccusedStatus, Opt(kText))
      .Col("accusedInfo", &R::AccusedInfo, Opt(kText))
      .Col("accusedIp", &R::AccusedIp, Opt(kText))
      .Col("status", &R::Status, Req(kInt))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("txhash", &R::Txhash, Indexed(Opt(kText)))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("updateTime", &R::UpdateTime, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("copyright_address", &R::CopyrightAddress, Opt(kText)));
  return *t;
}

const sql::TableInfo<DataBuyList>& DataBuyList::Table() {
  using R = DataBuyList;
  static const auto* t = new auto(sql::TableInfo<R>("data_buy_list")
      .Col("uid", &R::Uid, Key())
      .Col("datahash", &R::DataHash, Opt(kText))
      .Col("purchaser", &R::Purchaser, Opt(kText))
      .Col("creator", &R::Creator, Opt(kText))
      .Col("price", &R::Price, Opt(kText))
      .Col("token", &R::Token, Opt(kText))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<Delegation>& Delegation::Table() {
  using R = Delegation;
  static const auto* t = new auto(sql::TableInfo<R>("delegation")
      .Col("uid", &R::Uid, Key())
      .Col("validatorAddress", &R::ValidatorAddress, Req(kText))
      .Col("account", &R::Account, Indexed(Req(kText)))
      .Col("token", &R::Token, Opt(kText))
      .Col("amount", &R::Amount, Opt(kText))
      .Col("shares", &R::Shares, Opt(kText))
      .Col("status", &R::Status, Opt(kInt))
      .Col("deleTime", &R::DeleTime, Opt(kText))
      .Col("txhash", &R::Txhash, Opt(kText))
      .Col("blocknum", &R::BlockNum, Opt(kBig))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("type", &R::Type, Req(kInt)));
  return *t;
}

const sql::TableInfo<DelegationAward>& DelegationAward::Table() {
  using R = DelegationAward;
  static const auto* t = new auto(sql::TableInfo<R>("delegation_reward")
      .Col("uid", &R::Uid, Key())
      .Col("validatorAddress", &R::ValidatorAddress, Opt(kText))
      .Col("delegatorAddress", &R::DelegatorAddress, Indexed(Req(kText)))
      .Col("token", &R::Token, Opt(kText))
      .Col("amount", &R::Amount, Opt(kText))
      .Col("status", &R::Status, Opt(kInt))
      .Col("widthDrawTime", &R::WidthDrawTime, Opt(kText))
      .Col("txhash", &R::Txhash, Opt(kText))
      .Col("blocknum", &R::BlockNum, Opt(kBig))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Opt(kBig)));
  return *t;
}

const sql::TableInfo<DelegationSlash>& DelegationSlash::Table() {
  using R = DelegationSlash;
  static const auto* t = new auto(sql::TableInfo<R>("delegation_slash")
      .Col("uid", &R::Uid, Key())
      .Col("validatorAddress", &R::ValidatorAddress, Req(kText))
      .Col("account", &R::Account, Indexed(Req(kText)))
      .Col("amount", &R::Amount, Opt(kText))
      .Col("blocknum", &R::BlockNum, Req(kBig))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<MortgForCopyright>& MortgForCopyright::Table() {
  using R = MortgForCopyright;
  static const auto* t = new auto(sql::TableInfo<R>("mortg_for_copyright")
      .Col("uid", &R::Uid, Key())
      .Col("account", &R::Account, Opt(kText))
      .Col("token", &R::Token, Opt(kText))
      .Col("mortg_amount", &R::MortgAmount, Opt(kText))
      .Col("copyright_price", &R::CopyrightPrice, Opt(kText))
      .Col("copyright_creator", &R::CopyrightCreator, Req(kText))
      .Col("dataHash", &R::DataHash, Opt(kText))
      .Col("status", &R::Status, Req(kInt))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("txhash", &R::Txhash, Indexed(Opt(kText)))
      .Col("blocknum", &R::BlockNum, Opt(kText))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("redeemTimeStamp", &R::RedeemTimeStamp, Req(kBig))
      .Col("mortg_status", &R::MortgStatus, Req(kInt))
      .Col("mortg_award", &R::MortgAward, ReqDefault(kText, std::string("0"))));
  return *t;
}

const sql::TableInfo<MortgRedeem>& MortgRedeem::Table() {
  using R = MortgRedeem;
  static const auto* t = new auto(sql::TableInfo<R>("mortg_redeem")
      .Col("uid", &R::Uid, Key())
      .Col("mortg_account", &R::MortgAccount, Opt(kText))
      .Col("redeem_account", &R::RedeemAccount, Opt(kText))
      .Col("token", &R::Token, Opt(kText))
      .Col("mortg_amount", &R::MortgAmount, Opt(kText))
      .Col("mortg_redeem", &R::Redeem, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<AccountShare>& AccountShare::Table() {
  using R = AccountShare;
  static const auto* t = new auto(sql::TableInfo<R>("account_share")
      .Col("uid", &R::Uid, Key())
      .Col("block_num", &R::BlockNum, Req(kBig))
      .Col("data_hash", &R::DataHash, Req(kText))
      .Col("tx_hash", &R::TxHash, Req(kText))
      .Col("account", &R::Account, Req(kText))
      .Col("share_size", &R::ShareSize, Req(kBig))
      .Col("create_time", &R::CreateTime, Req(kBig)));
  return *t;
}

const sql::TableInfo<TradeInfor>& TradeInfor::Table() {
  using R = TradeInfor;
  static const auto* t = new auto(sql::TableInfo<R>("trade_infor")
      .Col("uid", &R::Uid, Key())
      .Col("blocknum", &R::BlockNum, Opt(kBig))
      .Col("txhash", &R::Txhash, Indexed(Opt(kText)))
      .Col("facc", &R::Facc, Opt(kText))
      .Col("tacc", &R::Tacc, Opt(kText))
      .Col("token", &R::Token, Opt(kText))
      .Col("amount", &R::Amount, OptDefault(kText, std::string("0")))
      .Col("time", &R::Time, Opt(kText))
      .Col("remark", &R::Remark, Opt(kText))
      .Col("tradeType", &R::TradeType, Opt(kText))
      .Col("status", &R::Status, Req(kInt))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig))
      .Col("fee", &R::Fee, ReqDefault(kText, std::string("0")))
      .Col("toBalance", &R::ToBalance, ReqDefault(kText, std::string("0")))
      .Col("fromBalance", &R::FromBalance, ReqDefault(kText, std::string("0"))));
  return *t;
}

const sql::TableInfo<TxhashInfor>& TxhashInfor::Table() {
  using R = TxhashInfor;
  static const auto* t = new auto(sql::TableInfo<R>("txhash_infor")
      .Col("uid", &R::Uid, Key())
      .Col("blocknum", &R::BlockNum, Req(kBig))
      .Col("txhash", &R::Txhash, Indexed(Unique(Req(kText))))
      .Col("status", &R::Status, Req(kInt))
      .Col("raw_log", &R::RawLog, Opt(kText))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

const sql::TableInfo<UnDelegation>& UnDelegation::Table() {
  using R = UnDelegation;
  static const auto* t = new auto(sql::TableInfo<R>("undelegation")
      .Col("uid", &R::Uid, Key())
      .Col("validatorAddress", &R::ValidatorAddress, Req(kText))
      .Col("account", &R::Account, Indexed(Req(kText)))
      .Col("token", &R::Token, Opt(kText))
      .Col("amount", &R::Amount, Opt(kText))
      .Col("shares", &R::Shares, Opt(kText))
      .Col("status", &R::Status, Req(kInt))
      .Col("createTime", &R::CreateTime, Opt(kText))
      .Col("txhash", &R::Txhash, Indexed(Unique(Req(kText))))
      .Col("blocknum", &R::BlockNum, Req(kBig))
      .Col("errmsg", &R::Errmsg, Opt(kText))
      .Col("finishTime", &R::FinishTime, Req(kBig))
      .Col("createTimeStamp", &R::CreateTimeStamp, Req(kBig)));
  return *t;
}

int64_t ResourceTypeValue(std::string_view text) {
  // Digits only: a sign is no part of a resource type, and from_chars would take a leading '-'.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return kClientResourceType;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return kClientResourceType;
  return v;
}

namespace {

// Brings the rows of a file written by an older build up to this build's schema, once: the
// file's `PRAGMA user_version` records the step it has reached, so a start after the migration
// reads nothing but that number. Version 1: no copyright row holds a resource type that is not
// an integer (such rows get 1, the type the client registers).
platform::Result<void> MigrateSchema(sql::Database& db) {
  auto rows = db.Query(sql::Sql("PRAGMA user_version"));
  if (!rows) return platform::Err(rows.error());
  if (rows->rows.size() != 1 || rows->rows[0].empty()) return platform::Err("sql: schema version unreadable");
  auto version = sql::detail::ReadInt64(rows->rows[0][0]);
  if (!version) return platform::Err(version.error());
  if (*version >= 1) return {};
  return db.Transaction([&]() -> platform::Result<void> {
    // Earlier clients registered their resources with the type "video", which the pending row
    // kept as text in this integer column: every object read of such a row failed, so the
    // resource could never be edited, complained about or filed in a folder. Such a row gets
    // what the replay writes for a type that is not decimal (ResourceTypeValue).
    if (auto r = db.Exec(sql::SqlText("UPDATE copyright SET resourceType = ? WHERE typeof(resourceType) != 'integer'",
                                      kClientResourceType));
        !r) {
      return platform::Err(r.error());
    }
    // The version is part of the file's header, written in the same transaction as the repair:
    // a crash leaves either both or neither.
    if (auto r = db.Exec(sql::Sql("PRAGMA user_version = 1")); !r) {
      return platform::Err(r.error());
    }
    return platform::Result<void>{};
  });
}

}  // namespace

platform::Result<void> SyncTables(sql::Database& db) {
  for (auto sync : {&sql::Sync<BindInfor>, &sql::Sync<BlockEvents>, &sql::Sync<ComplainVote>,
                    &sql::Sync<Copyright>, &sql::Sync<CopyrightComplain>, &sql::Sync<DataBuyList>,
                    &sql::Sync<Delegation>, &sql::Sync<DelegationAward>,
                    &sql::Sync<DelegationSlash>, &sql::Sync<MortgForCopyright>,
                    &sql::Sync<MortgRedeem>, &sql::Sync<AccountShare>, &sql::Sync<TradeInfor>,
                    &sql::Sync<TxhashInfor>, &sql::Sync<UnDelegation>}) {
    if (auto r = sync(db); !r) return r;
  }
  // Indexes that match the lists' filters and their order (newest first), so a page reads only
  // its own rows and a total only the index entries of one account.
  for (sql::Sql stmt : {
           sql::Sql("CREATE INDEX IF NOT EXISTS IDX_copyright_complain_complainAddress_status_uid ON "
                    "copyright_complain (complainAddress, status, uid)"),
           sql::Sql("CREATE INDEX IF NOT EXISTS IDX_copyright_complain_accusedAddress_status_uid ON "
                    "copyright_complain (accusedAddress, status, uid)"),
           sql::Sql("CREATE INDEX IF NOT EXISTS IDX_delegation_account_status_uid ON delegation (account, status, uid)"),
       }) {
    if (auto r = db.Exec(stmt); !r) return platform::Err(r.error());
  }
  if (auto r = MigrateSchema(db); !r) return r;
  return chain::db::SyncTableVersions(db);
}

}  // namespace chain::db::blockchain
