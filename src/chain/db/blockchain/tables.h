// The tables of the chain event index (`.bl`): one record type per table, each describing its
// table once (exact mixed-case column names, declared types, NOT NULL columns and defaults,
// unique and indexed columns). The end block stores each block's events in `block_events`, the
// replay turns them into rows of the other tables, the REST server inserts pending rows and
// reads them all.
//
// Beside the indexes the tables have always had, the columns that the replay and the queries look
// rows up by (a transaction hash, a creator) carry an index of their own, so a look-up never
// scans a table that grows with the chain; so does a resource's download count, by which the
// rankings read their first rows.
//
// Row status of the tables that track one transaction: 0 pending (inserted before the
// broadcast), 1 on chain, 2 failed with the text in `errmsg` (`txhash_infor`: 1 success,
// 0 failure). Text times are "YYYY-MM-DD HH:MM:SS" in the fixed UTC+8 zone; number times Unix
// seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/record.h"
#include "platform/sql/orm.h"

namespace chain::db::blockchain {

struct BindInfor {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string Id;
  std::string Intro;
  std::string Creator;
  std::string Time;
  std::string Txhash;
  int64_t Status = 0;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  std::string RateAverage = "0";
  int64_t DownloadNum = 0;
  int64_t SysSensiStatus = 0;
  int64_t PersonSensiStatus = 0;
  static const platform::sql::TableInfo<BindInfor>& Table();
};

struct BlockEvents {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string Status;  // JSON object: transaction hash -> 1 success / 0 failure
  std::string Events;  // JSON array of the block's events
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<BlockEvents>& Table();
};

struct ComplainVote {
  int64_t Uid = 0;
  std::string ComplainId;
  std::string VoteAccount;
  int64_t BlockNum = 0;
  std::string Txhash;
  int64_t VoteStatus = 0;
  std::string Weight = "0";
  int64_t Status = 0;
  std::string CreateTime;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<ComplainVote>& Table();
};

// The resource type a copyright row holds for a registration's type text: the value of decimal
// digits; any other text gives kClientResourceType, the one type the client registers (older
// clients registered their resources as "video", and every resource of this program is of that
// one kind). The replay and the repair of rows an older build left as text follow this one rule,
// so the column holds only what it reads back as an integer.
inline constexpr int64_t kClientResourceType = 1;
int64_t ResourceTypeValue(std::string_view text);

struct Copyright {
  int64_t Uid = 0;
  std::string DataHash;
  std::string Prehash;
  std::string Creator;
  int64_t BlockNum = 0;
  int64_t ResourceType = 0;
  std::string Token;
  std::string Price;
  int64_t Status = 0;  // 0 pending, 1 on chain, 2 failed, 3 deleted
  std::string CreateTime;
  std::string UpdateTime;
  std::string Title;
  std::string Files;
  int64_t Size = 0;
  int64_t CreateTimeInt = 0;
  std::string Password;
  std::string ChargeRate;
  std::string Txhash;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  std::string Remark;
  int64_t DownloadNum = 0;
  int64_t FinishTime = 0;
  int64_t PublishTime = 0;
  std::string Author;
  std::string OriginDataHash;
  int64_t SysSensiStatus = 0;
  int64_t PersonSensiStatus = 0;
  std::string Ext;
  std::string PublishPrice;
  static const platform::sql::TableInfo<Copyright>& Table();
};

struct CopyrightComplain {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string ComplainId;
  std::string Author;
  std::string Productor;
  std::string LegalNumber;
  std::string LegalTime;
  std::string ComplainAddress;
  std::string ComplainTime;
  std::string ComplainInfo;
  std::string ComplainHash;
  std::string ComplainStatus;
  std::string AccusedAddress;
  std::string AccusedStatus;
  std::string AccusedInfo;
  std::string AccusedIp;
  int64_t Status = 0;
  std::string Errmsg;
  std::string Txhash;
  std::string CreateTime;
  std::string UpdateTime;
  int64_t CreateTimeStamp = 0;
  std::string CopyrightAddress;
  static const platform::sql::TableInfo<CopyrightComplain>& Table();
};

struct DataBuyList {
  int64_t Uid = 0;
  std::string DataHash;
  std::string Purchaser;
  std::string Creator;
  std::string Price;
  std::string Token;
  std::string CreateTime;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<DataBuyList>& Table();
};

struct Delegation {
  int64_t Uid = 0;
  std::string ValidatorAddress;
  std::string Account;
  std::string Token;
  std::string Amount;
  std::string Shares;
  int64_t Status = 0;
  std::string DeleTime;
  std::string Txhash;
  int64_t BlockNum = 0;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  int64_t Type = 0;  // 0 delegation, 1 penalty
  static const platform::sql::TableInfo<Delegation>& Table();
  // The row as the REST lists write it, keyed by field name.
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using R = Delegation;
    return j::Fields("blockchain.Delegation", j::Field("Uid", &R::Uid),
                     j::Field("ValidatorAddress", &R::ValidatorAddress), j::Field("Account", &R::Account),
                     j::Field("Token", &R::Token), j::Field("Amount", &R::Amount),
                     j::Field("Shares", &R::Shares), j::Field("Status", &R::Status),
                     j::Field("DeleTime", &R::DeleTime), j::Field("Txhash", &R::Txhash),
                     j::Field("BlockNum", &R::BlockNum), j::Field("Errmsg", &R::Errmsg),
                     j::Field("CreateTimeStamp", &R::CreateTimeStamp), j::Field("Type", &R::Type));
  }
};

struct DelegationAward {
  int64_t Uid = 0;
  std::string ValidatorAddress;
  std::string DelegatorAddress;
  std::string Token;
  std::string Amount;
  int64_t Status = 0;
  std::string WidthDrawTime;
  std::string Txhash;
  int64_t BlockNum = 0;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<DelegationAward>& Table();
  // The row as the REST lists write it, keyed by field name.
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using R = DelegationAward;
    return j::Fields("blockchain.DelegationAward", j::Field("Uid", &R::Uid),
                     j::Field("ValidatorAddress", &R::ValidatorAddress),
                     j::Field("DelegatorAddress", &R::DelegatorAddress), j::Field("Token", &R::Token),
                     j::Field("Amount", &R::Amount), j::Field("Status", &R::Status),
                     j::Field("WidthDrawTime", &R::WidthDrawTime), j::Field("Txhash", &R::Txhash),
                     j::Field("BlockNum", &R::BlockNum), j::Field("Errmsg", &R::Errmsg),
                     j::Field("CreateTimeStamp", &R::CreateTimeStamp));
  }
};

struct DelegationSlash {
  int64_t Uid = 0;
  std::string ValidatorAddress;
  std::string Account;
  std::string Amount;
  int64_t BlockNum = 0;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<DelegationSlash>& Table();
  // The row as the REST lists write it, keyed by field name.
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using R = DelegationSlash;
    return j::Fields("blockchain.DelegationSlash", j::Field("Uid", &R::Uid),
                     j::Field("ValidatorAddress", &R::ValidatorAddress), j::Field("Account", &R::Account),
                     j::Field("Amount", &R::Amount), j::Field("BlockNum", &R::BlockNum),
                     j::Field("CreateTimeStamp", &R::CreateTimeStamp));
  }
};

struct MortgForCopyright {
  int64_t Uid = 0;
  std::string Account;
  std::string Token;
  std::string MortgAmount;
  std::string CopyrightPrice;
  std::string CopyrightCreator;
  std::string DataHash;
  int64_t Status = 0;
  std::string CreateTime;
  std::string Txhash;
  std::string BlockNum;  // text in this table
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  int64_t RedeemTimeStamp = 0;
  int64_t MortgStatus = 0;  // 0 pending, 2 mortgaged, 3 finished
  std::string MortgAward = "0";
  static const platform::sql::TableInfo<MortgForCopyright>& Table();
};

struct MortgRedeem {
  int64_t Uid = 0;
  std::string MortgAccount;
  std::string RedeemAccount;
  std::string Token;
  std::string MortgAmount;
  std::string Redeem;  // column mortg_redeem: the amount paid back
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<MortgRedeem>& Table();
};

struct AccountShare {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string DataHash;
  std::string TxHash;
  std::string Account;
  int64_t ShareSize = 0;
  int64_t CreateTime = 0;
  static const platform::sql::TableInfo<AccountShare>& Table();
};

struct TradeInfor {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string Txhash;
  std::string Facc;
  std::string Tacc;
  std::string Token;
  std::string Amount = "0";
  std::string Time;
  std::string Remark;
  std::string TradeType;
  int64_t Status = 0;
  std::string Errmsg;
  int64_t CreateTimeStamp = 0;
  std::string Fee = "0";
  std::string ToBalance = "0";
  std::string FromBalance = "0";
  static const platform::sql::TableInfo<TradeInfor>& Table();
};

struct TxhashInfor {
  int64_t Uid = 0;
  int64_t BlockNum = 0;
  std::string Txhash;
  int64_t Status = 0;  // 1 success, 0 failure
  std::string RawLog;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<TxhashInfor>& Table();
};

struct UnDelegation {
  int64_t Uid = 0;
  std::string ValidatorAddress;
  std::string Account;
  std::string Token;
  std::string Amount;
  std::string Shares;
  int64_t Status = 0;
  std::string CreateTime;
  std::string Txhash;
  int64_t BlockNum = 0;
  std::string Errmsg;
  int64_t FinishTime = 0;
  int64_t CreateTimeStamp = 0;
  static const platform::sql::TableInfo<UnDelegation>& Table();
  // The row as the REST lists write it, keyed by field name.
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    using R = UnDelegation;
    return j::Fields("blockchain.UnDelegation", j::Field("Uid", &R::Uid),
                     j::Field("ValidatorAddress", &R::ValidatorAddress), j::Field("Account", &R::Account),
                     j::Field("Token", &R::Token), j::Field("Amount", &R::Amount),
                     j::Field("Shares", &R::Shares), j::Field("Status", &R::Status),
                     j::Field("CreateTime", &R::CreateTime), j::Field("Txhash", &R::Txhash),
                     j::Field("BlockNum", &R::BlockNum), j::Field("Errmsg", &R::Errmsg),
                     j::Field("FinishTime", &R::FinishTime),
                     j::Field("CreateTimeStamp", &R::CreateTimeStamp));
  }
};

// Creates the fifteen tables of this file (in their registration order) where missing, adds
// missing columns and indexes; drops nothing.
platform::Result<void> SyncTables(platform::sql::Database& db);

}  // namespace chain::db::blockchain
