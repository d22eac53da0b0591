// The copyright module's stored records and the answers of its queries. Each record declares
// its fields once (number, JSON key, member); the store holds the Amino binary form of that
// declaration and the queries answer its JSON form, so the two cannot drift apart.
//
// Records are plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/types/address.h"
#include "framework/types/coin_amino.h"
#include "framework/types/dec.h"
#include "framework/types/stand_coin.h"
#include "framework/types/stand_coin_amino.h"
#include "platform/amino/amino.h"

namespace chain::node::types {

using framework::types::AccAddress;
using framework::types::Coin;
using framework::types::Coins;
using framework::types::Dec;
using framework::types::StandardCoin;

// A copyright account of the module's genesis.
struct Account {
  std::string Value;
  AccAddress Owner;
  Coins Price;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Account", a::Field(1, "value", &Account::Value), a::Field(2, "owner", &Account::Owner),
                     a::Field(3, "price", &Account::Price));
  }
};

// The file tree of a resource: a file, or a folder with its entries.
struct Files {
  bool IsDir = false;
  int64_t Size = 0;
  std::string Name;
  std::vector<Files> Content;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Files", a::Field(1, "is_dir", &Files::IsDir), a::Field(2, "size", &Files::Size),
                     a::Field(3, "name", &Files::Name), a::Field(4, "content", &Files::Content));
  }
  friend bool operator==(const Files&, const Files&) = default;
};

// The copyright record of one resource, stored under its data hash.
struct CopyrightInfor {
  std::string DataHash;
  AccAddress Creator;
  Coins Price;
  int64_t Status = 0;
  std::string ResourceType;
  std::string PreHash;
  std::string Title;
  Files Files_;
  int64_t Size = 0;
  int64_t CreateTime = 0;
  std::string Password;
  std::string ChargeRate;
  std::string Ip;
  std::string Fee;
  int64_t FinishTime = 0;
  int64_t PublishTime = 0;
  std::string Author;
  int64_t PlayTime = 0;
  std::string OriginDataHash;
  std::string Ext;
  Coins PublishPrice;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using C = CopyrightInfor;
    return a::Fields("types.CopyrightInfor", a::Field(1, "datahash", &C::DataHash),
                     a::Field(2, "creator", &C::Creator), a::Field(3, "price", &C::Price),
                     a::Field(4, "status", &C::Status), a::Field(5, "resourcetype", &C::ResourceType),
                     a::Field(6, "prehash", &C::PreHash), a::Field(7, "title", &C::Title),
                     a::Field(8, "files", &C::Files_), a::Field(9, "size", &C::Size),
                     a::Field(10, "create_time", &C::CreateTime), a::Field(11, "password", &C::Password),
                     a::Field(12, "charge_rate", &C::ChargeRate), a::Field(13, "ip", &C::Ip),
                     a::Field(14, "fee", &C::Fee), a::Field(15, "finish_time", &C::FinishTime),
                     a::Field(16, "publish_time", &C::PublishTime), a::Field(17, "author", &C::Author),
                     a::Field(18, "play_time", &C::PlayTime), a::Field(19, "origin_datahash", &C::OriginDataHash),
                     a::Field(20, "ext", &C::Ext), a::Field(21, "publish_price", &C::PublishPrice));
  }
};

// The publisher and public address recorded with a copyright.
struct CopyrightIpinfor {
  AccAddress Creator;
  std::string Ip;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CopyrightIpinfor", a::Field(1, "creator", &CopyrightIpinfor::Creator),
                     a::Field(2, "ip", &CopyrightIpinfor::Ip));
  }
};

// Who registered a copyright derived from an origin data hash.
struct CopyrightOriginInfor {
  AccAddress Creator;
  std::string OriginDataHash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CopyrightOriginInfor", a::Field(1, "creator", &CopyrightOriginInfor::Creator),
                     a::Field(2, "origin_data_hash", &CopyrightOriginInfor::OriginDataHash));
  }
};

// The number of registrations published on one day.
struct CopyrightCountInfor {
  std::string DateStr;
  int64_t Count = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CopyrightCountInfor", a::Field(1, "date_str", &CopyrightCountInfor::DateStr),
                     a::Field(2, "count", &CopyrightCountInfor::Count));
  }
};

// The REST answer of the publish count.
struct PublishCountResponse {
  std::string DateStr;
  int64_t Count = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.PublishCountResponse", a::Field(1, "date_str", &PublishCountResponse::DateStr),
                     a::Field(2, "count", &PublishCountResponse::Count));
  }
};

// One buyer's purchase of a resource.
struct CopyrightExtrainfor {
  AccAddress Downer;
  Coins Price;
  std::string BonusStatus;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.CopyrightExtrainfor", a::Field(1, "downer", &CopyrightExtrainfor::Downer),
                     a::Field(2, "price", &CopyrightExtrainfor::Price),
                     a::Field(3, "bonus_status", &CopyrightExtrainfor::BonusStatus));
  }
};

// A publisher binding: the publisher's id and introduction, and the bound account.
struct AccountBind {
  std::string Id;
  std::string Intro;
  std::string Account;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.AccountBind", a::Field(1, "id", &AccountBind::Id),
                     a::Field(2, "intro", &AccountBind::Intro), a::Field(3, "account", &AccountBind::Account));
  }
};

// A certificate's binding: the consensus address given at activation and the account.
struct AuthorizeAccount {
  std::string ValidatorPubkey;
  std::string Account;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.AuthorizeAccount", a::Field(1, "validator_pubkey", &AuthorizeAccount::ValidatorPubkey),
                     a::Field(2, "account", &AuthorizeAccount::Account));
  }
  friend bool operator==(const AuthorizeAccount&, const AuthorizeAccount&) = default;
};

// A complaint against a copyright and its course.
struct CopyRightComplain {
  std::string DataHash;
  std::string Author;
  std::string Productor;
  std::string LegalNumber;
  std::string LegalTime;
  std::string ComplainInfor;
  AccAddress ComplainAccount;
  AccAddress AccuseAccount;
  std::string ComplainId;
  std::string ComplainStatus;
  std::string AccusedStatus;
  std::string AccusedInfo;
  std::string AccusedIp;
  std::string ComplainTime;   // Unix seconds as decimal text
  std::string ResponseTime;   // Unix seconds as decimal text
  Coins MortgAmount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using C = CopyRightComplain;
    return a::Fields("types.CopyRightComplain", a::Field(1, "datahash", &C::DataHash),
                     a::Field(2, "author", &C::Author), a::Field(3, "productor", &C::Productor),
                     a::Field(4, "legalNumber", &C::LegalNumber), a::Field(5, "legalTime", &C::LegalTime),
                     a::Field(6, "complainInfor", &C::ComplainInfor),
                     a::Field(7, "complainAccount", &C::ComplainAccount),
                     a::Field(8, "accuseAccount", &C::AccuseAccount), a::Field(9, "complainId", &C::ComplainId),
                     a::Field(10, "complainStatus", &C::ComplainStatus),
                     a::Field(11, "accusedStatus", &C::AccusedStatus), a::Field(12, "accusedInfo", &C::AccusedInfo),
                     a::Field(13, "accusedIp", &C::AccusedIp), a::Field(14, "complainTime", &C::ComplainTime),
                     a::Field(15, "responseTime", &C::ResponseTime), a::Field(16, "mortg_amount", &C::MortgAmount));
  }
};

// The complaints still open: their ids joined by "|".
struct ComplainResult {
  std::string ComplainList;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ComplainResult", a::Field(1, "complain_list", &ComplainResult::ComplainList));
  }
};

// One vote on a complaint.
struct AccountVote {
  std::string Account;
  std::string VoteStatus;
  Dec VoteShare;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.AccountVote", a::Field(1, "account", &AccountVote::Account),
                     a::Field(2, "vote_status", &AccountVote::VoteStatus),
                     a::Field(3, "vote_share", &AccountVote::VoteShare));
  }
};

// The votes on one complaint, in the order they were cast.
struct ComplainVote {
  std::string ComplainId;
  std::string VoteInfor;
  std::vector<AccountVote> AccountsVote;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ComplainVote", a::Field(1, "complain_id", &ComplainVote::ComplainId),
                     a::Field(2, "voteinfor", &ComplainVote::VoteInfor),
                     a::Field(3, "accounts_vote", &ComplainVote::AccountsVote));
  }
};

// The weights for and against a complaint.
struct ComplainShareInfor {
  std::string ComplainId;
  Dec FavorTotal;
  Dec AgainstTotal;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ComplainShareInfor", a::Field(1, "complain_id", &ComplainShareInfor::ComplainId),
                     a::Field(2, "favor_total", &ComplainShareInfor::FavorTotal),
                     a::Field(3, "against_total", &ComplainShareInfor::AgainstTotal));
  }
};

// One part of a revenue split that is owed but not yet paid: the account that received the
// payment owes `Amount` to `Receiver`. `Member` is the part's key in the split's award map
// ("creator" for the creator's part, else the receiver's address text).
struct PaymentDue {
  std::string TxHash;
  std::string Member;
  AccAddress Payer;
  AccAddress Receiver;
  Coins Amount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.PaymentDue", a::Field(1, "txhash", &PaymentDue::TxHash),
                     a::Field(2, "member", &PaymentDue::Member), a::Field(3, "payer", &PaymentDue::Payer),
                     a::Field(4, "receiver", &PaymentDue::Receiver), a::Field(5, "amount", &PaymentDue::Amount));
  }
};

// The dues one split recorded, in payment order, and the transaction that recorded them (kept
// even when no part is owed, so that the records of a transaction count its splits).
struct PaymentDues {
  std::vector<PaymentDue> Dues;
  std::string TxHash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.PaymentDues", a::Field(1, "dues", &PaymentDues::Dues),
                     a::Field(2, "txhash", &PaymentDues::TxHash));
  }
};

// One mortgage of coins for the copyright mining.
struct MortgageAccountAmount {
  AccAddress MortageAccount;
  Coin MortgageAmount;
  Coin CopyrightPrice;
  std::string MortgTime;
  AccAddress TxHashAccount;
  std::string Txhash;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MortgageAccountAmount;
    return a::Fields("types.MortgageAccountAmount", a::Field(1, "mortage_account", &M::MortageAccount),
                     a::Field(2, "mortgage_amount", &M::MortgageAmount),
                     a::Field(3, "copyright_price", &M::CopyrightPrice), a::Field(4, "mortg_time", &M::MortgTime),
                     a::Field(5, "txhash_account", &M::TxHashAccount), a::Field(6, "txhash", &M::Txhash));
  }
};

// The chain's mortgages and their total.
struct MortgageAccountCopyright {
  std::vector<MortgageAccountAmount> MortgageAccountArray;
  Coin MortgageTotalAmount;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MortgageAccountCopyright;
    return a::Fields("types.MortgageAccountCopyright", a::Field(1, "mortage_account_list", &M::MortgageAccountArray),
                     a::Field(2, "mortgage_total_amount", &M::MortgageTotalAmount));
  }
};

// One mortgage of an account, with what it has redeemed.
struct MortgageAccount {
  Coin MortgageAmount;
  std::string MortgageTime;
  std::string LastRedeemTime;
  Coin UnredeemAmount;
  std::string Txhash;
  std::string TxhashMortgAccount;
  bool DeleteFlag = false;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using M = MortgageAccount;
    return a::Fields("types.MortgageAccount", a::Field(1, "mortgage_amount", &M::MortgageAmount),
                     a::Field(2, "mortgage_time", &M::MortgageTime), a::Field(3, "last_redeem_time", &M::LastRedeemTime),
                     a::Field(4, "unredeem_amount", &M::UnredeemAmount), a::Field(5, "txhash", &M::Txhash),
                     a::Field(6, "txhash_mortg_account", &M::TxhashMortgAccount),
                     a::Field(7, "delete_flag", &M::DeleteFlag));
  }
};

// The mortgages of one account.
struct MortgageAccountList {
  std::vector<MortgageAccount> MortgageAccountArray;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.MortgageAccountList",
                     a::Field(1, "mortage_account_list", &MortgageAccountList::MortgageAccountArray));
  }
};

// The request of the combined resource search.
struct ResourcesRequestStruct {
  std::string Name, PageSize, Page, SortType;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = ResourcesRequestStruct;
    return a::Fields("types.ResourcesRequestStruct", a::Field(1, "name", &R::Name), a::Field(2, "pagesize", &R::PageSize),
                     a::Field(3, "page", &R::Page), a::Field(4, "sort_type", &R::SortType));
  }
};

// One row of the combined resource search.
struct Resources {
  std::string AuthorId, CreateTime, DownloadNum, Description, ChargeRate, DataHash, Types, Title, Files_, Size, Ext;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = Resources;
    return a::Fields("types.Resources", a::Field(1, "authorId", &R::AuthorId), a::Field(2, "createTime", &R::CreateTime),
                     a::Field(3, "downloadNum", &R::DownloadNum), a::Field(4, "description", &R::Description),
                     a::Field(5, "chargeRate", &R::ChargeRate), a::Field(6, "datahash", &R::DataHash),
                     a::Field(7, "types", &R::Types), a::Field(8, "title", &R::Title), a::Field(9, "files", &R::Files_),
                     a::Field(10, "size", &R::Size), a::Field(11, "ext", &R::Ext));
  }
};

// The answer of the combined resource search.
struct ResourcesResponse {
  std::vector<Resources> Resources_;
  std::vector<std::string> Words;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.ResourcesResponse", a::Field(1, "resources", &ResourcesResponse::Resources_),
                     a::Field(2, "words", &ResourcesResponse::Words));
  }
};

struct DelegationDetailResponse {
  std::string DelegationAddr, ValidatorAddr, Amount, Shares;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = DelegationDetailResponse;
    return a::Fields("types.DelegationDetailResponse", a::Field(1, "delegation_addr", &R::DelegationAddr),
                     a::Field(2, "validator_addr", &R::ValidatorAddr), a::Field(3, "amount", &R::Amount),
                     a::Field(4, "shares", &R::Shares));
  }
};

struct DelegationPreviewResponse {
  std::string Shares, BalanceAmount, BalanceShares, SourceAmount, SourceShares;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = DelegationPreviewResponse;
    return a::Fields("types.DelegationPreviewResponse", a::Field(1, "shares", &R::Shares),
                     a::Field(2, "balance_amount", &R::BalanceAmount), a::Field(3, "balance_shares", &R::BalanceShares),
                     a::Field(4, "source_amount", &R::SourceAmount), a::Field(5, "source_shares", &R::SourceShares));
  }
};

struct UnbondingDelegationPreviewResponse {
  std::string Amount, BalanceAmount, BalanceShares, SourceAmount, SourceShares;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    using R = UnbondingDelegationPreviewResponse;
    return a::Fields("types.UnbondingDelegationPreviewResponse", a::Field(1, "amount", &R::Amount),
                     a::Field(2, "balance_amount", &R::BalanceAmount), a::Field(3, "balance_shares", &R::BalanceShares),
                     a::Field(4, "source_amount", &R::SourceAmount), a::Field(5, "source_shares", &R::SourceShares));
  }
};

// The key name and passphrase with which the REST server signs a request.
struct Wallet {
  std::string FromName;
  std::string Passphrase;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.Wallet", a::Field(1, "from_name", &Wallet::FromName),
                     a::Field(2, "passphrase", &Wallet::Passphrase));
  }
};

}  // namespace chain::node::types
