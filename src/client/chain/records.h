// The records the bridge sends to and reads from the chain REST server, each declared once with
// its JSON keys as the server writes them (misspellings included: they are wire names).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/util/files/files.h"
#include "platform/json/record.h"

namespace client::chain {

namespace pj = platform::json;

// A page of a list: the chain's total over all pages and the rows of this page.
template <class T>
struct Page {
  int64_t total = 0;
  std::vector<T> rows;
};

// The chain route record: data is the JSON text of the payload, total a decimal text.
struct RouteRecord {
  std::string status;
  std::string message;
  std::string data;
  std::string total;
  static constexpr auto JsonFields() {
    return pj::Fields("rest.RestApi", pj::Field("status", &RouteRecord::status),
                      pj::Field("message", &RouteRecord::message), pj::Field("data", &RouteRecord::data),
                      pj::Field("total", &RouteRecord::total));
  }
};

// The chain reply envelope: data is standard Base64 of the payload's JSON text.
struct ChainResponse {
  std::string status;
  std::string info;
  std::string data;
  std::string total;
  static constexpr auto JsonFields() {
    return pj::Fields("types.Response", pj::Field("status", &ChainResponse::status),
                      pj::Field("info", &ChainResponse::info), pj::Field("data", &ChainResponse::data),
                      pj::Field("total", &ChainResponse::total));
  }
};

// A folder operation's answer: data is any JSON value.
struct RestApi {
  std::string status;
  std::string message;
  pj::RawMessage data;
  std::string total;
  static constexpr auto JsonFields() {
    return pj::Fields("rest.RestApi", pj::Field("status", &RestApi::status), pj::Field("message", &RestApi::message),
                      pj::Field("data", &RestApi::data), pj::Field("total", &RestApi::total));
  }
};

// The broadcast reply of a transaction.
struct TxReply {
  std::string height;
  std::string txhash;
  std::string codespace;
  uint32_t code = 0;
  std::string raw_log;
  std::string gas_wanted;
  std::string gas_used;
  static constexpr auto JsonFields() {
    return pj::Fields("types.TxResponse", pj::Field("height", &TxReply::height),
                      pj::Field("txhash", &TxReply::txhash), pj::Field("codespace", &TxReply::codespace).OmitEmpty(),
                      pj::Field("code", &TxReply::code).OmitEmpty(), pj::Field("raw_log", &TxReply::raw_log),
                      pj::Field("gas_wanted", &TxReply::gas_wanted), pj::Field("gas_used", &TxReply::gas_used));
  }
};

struct Coin {
  std::string denom;
  std::string amount;
  static constexpr auto JsonFields() {
    return pj::Fields("types.Coin", pj::Field("denom", &Coin::denom), pj::Field("amount", &Coin::amount));
  }
};

struct AccountValue {
  std::string address;
  std::vector<Coin> coins;
  pj::RawMessage public_key;
  uint64_t account_number = 0;
  uint64_t sequence = 0;
  static constexpr auto JsonFields() {
    using R = AccountValue;
    return pj::Fields("types.BaseAccount", pj::Field("address", &R::address), pj::Field("coins", &R::coins),
                      pj::Field("public_key", &R::public_key), pj::Field("account_number", &R::account_number),
                      pj::Field("sequence", &R::sequence));
  }
};

struct AccountResult {
  std::string type;
  AccountValue value;
  static constexpr auto JsonFields() {
    return pj::Fields("account.Result", pj::Field("type", &AccountResult::type),
                      pj::Field("value", &AccountResult::value));
  }
};

// The account record of `AuthAccount`.
struct AccountRecord {
  std::string height;
  AccountResult result;
  static constexpr auto JsonFields() {
    return pj::Fields("account.Account", pj::Field("height", &AccountRecord::height),
                      pj::Field("result", &AccountRecord::result));
  }
};

// The newest block's header.
struct BlockHeader {
  std::string height;
  std::string time;
  static constexpr auto JsonFields() {
    return pj::Fields("block.Header", pj::Field("height", &BlockHeader::height), pj::Field("time", &BlockHeader::time));
  }
};

struct MonthCount {
  std::string year_month;
  int64_t copyright_num = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("miner.CopyrightMonth", pj::Field("year_month", &MonthCount::year_month),
                      pj::Field("copyright_num", &MonthCount::copyright_num));
  }
};

struct MonthShare {
  std::string year_month;
  int64_t share_num = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("miner.ShareMonth", pj::Field("year_month", &MonthShare::year_month),
                      pj::Field("share_num", &MonthShare::share_num));
  }
};

struct InfoRes {
  int64_t copyright_num = 0;
  int64_t copyright_share_num = 0;
  std::string copyright_income;
  std::string copyright_share_income;
  std::string copyright_percent;
  std::string share_percent;
  std::vector<MonthCount> copyright_month;
  std::vector<MonthShare> share_month;
  int64_t share_size = 0;
  std::string copyright_sum;
  std::string copyright_pos_sum;
  static constexpr auto JsonFields() {
    using R = InfoRes;
    return pj::Fields("miner.InfoRes", pj::Field("copyright_num", &R::copyright_num),
                      pj::Field("copyright_share_num", &R::copyright_share_num),
                      pj::Field("copyright_income", &R::copyright_income),
                      pj::Field("copyright_share_income", &R::copyright_share_income),
                      pj::Field("copyright_percent", &R::copyright_percent),
                      pj::Field("share_percent", &R::share_percent),
                      pj::Field("copyright_month", &R::copyright_month).OmitEmpty(),
                      pj::Field("share_month", &R::share_month).OmitEmpty(), pj::Field("share_size", &R::share_size),
                      pj::Field("copyright_sum", &R::copyright_sum),
                      pj::Field("copyright_pos_sum", &R::copyright_pos_sum));
  }
};

// A chain trade record, and the local API's form with `time` as an integer.
struct ChainTrade {
  std::string uid;
  std::string txhash;
  std::string facc;
  std::string tacc;
  std::string amount;
  std::string fee;
  std::string token;
  std::string tradeType;
  std::string status;
  std::string remark;
  std::string blocknum;
  std::string createTimeStamp;
  static constexpr auto JsonFields() {
    using R = ChainTrade;
    return pj::Fields("trade.QueryTradeChain", pj::Field("uid", &R::uid), pj::Field("txhash", &R::txhash),
                      pj::Field("facc", &R::facc), pj::Field("tacc", &R::tacc), pj::Field("amount", &R::amount),
                      pj::Field("fee", &R::fee), pj::Field("token", &R::token), pj::Field("tradeType", &R::tradeType),
                      pj::Field("status", &R::status), pj::Field("remark", &R::remark),
                      pj::Field("blocknum", &R::blocknum), pj::Field("createTimeStamp", &R::createTimeStamp));
  }
};

struct QueryTrade {
  std::string uid;
  std::string txhash;
  std::string facc;
  std::string tacc;
  std::string amount;
  std::string fee;
  std::string token;
  std::string tradeType;
  std::string status;
  std::string remark;
  std::string blocknum;
  int64_t time = 0;
  static constexpr auto JsonFields() {
    using R = QueryTrade;
    return pj::Fields("trade.QueryTrade", pj::Field("uid", &R::uid), pj::Field("txhash", &R::txhash),
                      pj::Field("facc", &R::facc), pj::Field("tacc", &R::tacc), pj::Field("amount", &R::amount),
                      pj::Field("fee", &R::fee), pj::Field("token", &R::token), pj::Field("tradeType", &R::tradeType),
                      pj::Field("status", &R::status), pj::Field("remark", &R::remark),
                      pj::Field("blocknum", &R::blocknum), pj::Field("time", &R::time));
  }
};

struct TxDetailRes {
  std::string amount, blocknum, createTimeStamp, facc, fee, remark, status, tacc, time, token, tradeType, txhash,
      fromBalance, toBalance;
  static constexpr auto JsonFields() {
    using R = TxDetailRes;
    return pj::Fields("trade.TxDetailRes", pj::Field("amount", &R::amount), pj::Field("blocknum", &R::blocknum),
                      pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("facc", &R::facc),
                      pj::Field("fee", &R::fee), pj::Field("remark", &R::remark), pj::Field("status", &R::status),
                      pj::Field("tacc", &R::tacc), pj::Field("time", &R::time), pj::Field("token", &R::token),
                      pj::Field("tradeType", &R::tradeType), pj::Field("txhash", &R::txhash),
                      pj::Field("fromBalance", &R::fromBalance), pj::Field("toBalance", &R::toBalance));
  }
};

struct AccountIncomeList {
  std::map<std::string, std::string> copyright_data;
  std::map<std::string, std::string> share_data;
  std::map<std::string, std::string> pos_data;
  static constexpr auto JsonFields() {
    using R = AccountIncomeList;
    return pj::Fields("trade.AccountIncomeList", pj::Field("copyright_data", &R::copyright_data),
                      pj::Field("share_data", &R::share_data), pj::Field("pos_data", &R::pos_data));
  }
};

// The copyright record of `CopyrightQuery`, its files text decoded into the tree.
struct CPQuery {
  std::string finish_time, publish_time, author, datahash, prehash, chargeRate, blockNum, createTimeStamp, creator;
  util::files::Files files;
  std::string title, password, price, resourceType, size, status, token, flag, downloadNum, publisher_id,
      publish_price;
};

// The chain's copyright record as listed, files still a text.
struct ChainCopyright {
  std::string finish_time, publish_time, author, datahash, prehash, chargeRate, blockNum, createTimeStamp, creator,
      name, title, password, price, downloadNum, resourceType, size, status, token, flag, publisher_id, publish_price,
      files;
  static constexpr auto JsonFields() {
    using R = ChainCopyright;
    return pj::Fields(
        "types.CopyrightRecord", pj::Field("finish_time", &R::finish_time), pj::Field("publish_time", &R::publish_time),
        pj::Field("author", &R::author), pj::Field("datahash", &R::datahash), pj::Field("prehash", &R::prehash),
        pj::Field("chargeRate", &R::chargeRate), pj::Field("blockNum", &R::blockNum),
        pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("creator", &R::creator),
        pj::Field("name", &R::name), pj::Field("title", &R::title), pj::Field("password", &R::password),
        pj::Field("price", &R::price), pj::Field("downloadNum", &R::downloadNum),
        // The index's column; an older "resourcetype" matches it too, regardless of case.
        pj::Field("resourceType", &R::resourceType),
        pj::Field("size", &R::size), pj::Field("status", &R::status), pj::Field("token", &R::token),
        pj::Field("flag", &R::flag), pj::Field("publisher_id", &R::publisher_id),
        pj::Field("publish_price", &R::publish_price), pj::Field("files", &R::files));
  }
};

// The resource record of `InfoWithCreator`, its files text decoded into the tree.
struct FormatInfo {
  std::string finish_time, publish_time, author, datahash, prehash, chargeRate, blockNum, createTimeStamp, creator,
      name, title, password, price, downloadNum, resourcetype, size, status, token, flag, publisher_id;
  util::files::Files files;
};

struct SellList {
  std::string createTime, price, purchaser, token;
  static constexpr auto JsonFields() {
    using R = SellList;
    return pj::Fields("copyright.SellList", pj::Field("createTime", &R::createTime), pj::Field("price", &R::price),
                      pj::Field("purchaser", &R::purchaser), pj::Field("token", &R::token));
  }
};

struct SharedSourceRes {
  std::string datahash, title, price, token, createTimeStamp, resourceType, downloadNum, size, id, status;
  bool is_dir = false;
  static constexpr auto JsonFields() {
    using R = SharedSourceRes;
    return pj::Fields("copyright.SharedSourceRes", pj::Field("datahash", &R::datahash), pj::Field("title", &R::title),
                      pj::Field("price", &R::price), pj::Field("token", &R::token),
                      pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("resourceType", &R::resourceType),
                      pj::Field("downloadNum", &R::downloadNum), pj::Field("size", &R::size), pj::Field("id", &R::id),
                      pj::Field("status", &R::status), pj::Field("is_dir", &R::is_dir));
  }
};

struct ResourceByHash {
  std::string name;
  int64_t size = 0;
  std::string files;
  static constexpr auto JsonFields() {
    return pj::Fields("copyright.ResourceInfo", pj::Field("name", &ResourceByHash::name),
                      pj::Field("size", &ResourceByHash::size), pj::Field("files", &ResourceByHash::files));
  }
};

struct AuthorRes {
  std::string createTimeStamp, id, intro, time, downloadNum;
  static constexpr auto JsonFields() {
    using R = AuthorRes;
    return pj::Fields("search.AuthorRes", pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("id", &R::id),
                      pj::Field("intro", &R::intro), pj::Field("time", &R::time),
                      pj::Field("downloadNum", &R::downloadNum));
  }
};

struct SearchByNameRes {
  std::string authorId, chargeRate, createTime, datahash, downloadNum, name, size, sort, files, ext;
  static constexpr auto JsonFields() {
    using R = SearchByNameRes;
    return pj::Fields("search.SearchByNameRes", pj::Field("authorId", &R::authorId),
                      pj::Field("chargeRate", &R::chargeRate), pj::Field("createTime", &R::createTime),
                      pj::Field("datahash", &R::datahash), pj::Field("downloadNum", &R::downloadNum),
                      pj::Field("name", &R::name), pj::Field("size", &R::size), pj::Field("sort", &R::sort),
                      pj::Field("files", &R::files), pj::Field("ext", &R::ext));
  }
};

struct ResourceEntry {
  std::string authorId, createTime, downloadNum, description, chargeRate, datahash, types, title, files, size, ext;
  static constexpr auto JsonFields() {
    using R = ResourceEntry;
    return pj::Fields("search.Resource", pj::Field("authorId", &R::authorId), pj::Field("createTime", &R::createTime),
                      pj::Field("downloadNum", &R::downloadNum), pj::Field("description", &R::description),
                      pj::Field("chargeRate", &R::chargeRate), pj::Field("datahash", &R::datahash),
                      pj::Field("types", &R::types), pj::Field("title", &R::title), pj::Field("files", &R::files),
                      pj::Field("size", &R::size), pj::Field("ext", &R::ext));
  }
};

struct ResourcesResponse {
  std::vector<ResourceEntry> resources;
  std::vector<std::string> words;
  static constexpr auto JsonFields() {
    return pj::Fields("search.ResourcesResponse", pj::Field("resources", &ResourcesResponse::resources),
                      pj::Field("words", &ResourcesResponse::words));
  }
};

struct Publisher {
  std::string id, account, intro, update_time;
  static constexpr auto JsonFields() {
    using R = Publisher;
    return pj::Fields("types.Publisher", pj::Field("id", &R::id), pj::Field("account", &R::account),
                      pj::Field("intro", &R::intro), pj::Field("update_time", &R::update_time));
  }
};

struct BindInfo {
  std::string creator, id, intro;
  static constexpr auto JsonFields() {
    return pj::Fields("types.BindInfo", pj::Field("creator", &BindInfo::creator), pj::Field("id", &BindInfo::id),
                      pj::Field("intro", &BindInfo::intro));
  }
};

struct TopPublisher {
  std::string creator, datahash, password, pre_hash, price, resourceType, size, status, name, createTimeStamp;
  static constexpr auto JsonFields() {
    using R = TopPublisher;
    return pj::Fields("types.TopPublisher", pj::Field("creator", &R::creator), pj::Field("datahash", &R::datahash),
                      pj::Field("password", &R::password), pj::Field("pre_hash", &R::pre_hash),
                      pj::Field("price", &R::price), pj::Field("resourceType", &R::resourceType),
                      pj::Field("size", &R::size), pj::Field("status", &R::status), pj::Field("name", &R::name),
                      pj::Field("createTimeStamp", &R::createTimeStamp));
  }
};

struct SensitiveRecord {
  std::string sensitive_words;
  std::string status;
  static constexpr auto JsonFields() {
    return pj::Fields("types.Sensitive", pj::Field("sensitive_words", &SensitiveRecord::sensitive_words),
                      pj::Field("status", &SensitiveRecord::status));
  }
};

struct UnReceiveValidatorRewardRes {
  std::string denom;
  std::string amount;
  static constexpr auto JsonFields() {
    return pj::Fields("types.DecCoin", pj::Field("denom", &UnReceiveValidatorRewardRes::denom),
                      pj::Field("amount", &UnReceiveValidatorRewardRes::amount));
  }
};

// The staking rows of the chain's event index. The server writes them keyed by its own field
// names ("Amount", "CreateTimeStamp", ...); the decoder matches those to these keys regardless of
// case, as the standard JSON decoder does.
struct SingleDelegation {
  int64_t createTimeStamp = 0;
  std::string amount, shares;
  int64_t status = 0;  // 0 pending, 1 done, 2 failed
  std::string account;
  int64_t type = 0;  // 0 delegation, 1 slash
  std::string validatorAddress;
  static constexpr auto JsonFields() {
    using R = SingleDelegation;
    return pj::Fields("types.SingleDelegation", pj::Field("createTimeStamp", &R::createTimeStamp),
                      pj::Field("amount", &R::amount), pj::Field("shares", &R::shares),
                      pj::Field("status", &R::status), pj::Field("account", &R::account),
                      pj::Field("type", &R::type), pj::Field("validatorAddress", &R::validatorAddress));
  }
};

struct SingleUnDelegation {
  int64_t createTimeStamp = 0;
  std::string amount, shares;
  int64_t status = 0;
  int64_t finishTime = 0;  // when the unbonding completes, Unix seconds
  std::string validatorAddress, account;
  static constexpr auto JsonFields() {
    using R = SingleUnDelegation;
    return pj::Fields("types.SingleUnDelegation", pj::Field("createTimeStamp", &R::createTimeStamp),
                      pj::Field("amount", &R::amount), pj::Field("shares", &R::shares),
                      pj::Field("status", &R::status), pj::Field("finishTime", &R::finishTime),
                      pj::Field("validatorAddress", &R::validatorAddress), pj::Field("account", &R::account));
  }
};

// One reward withdrawal.
struct RewardRecord {
  std::string amount;
  int64_t createTimeStamp = 0;
  std::string delegatorAddress, validatorAddress;
  static constexpr auto JsonFields() {
    using R = RewardRecord;
    return pj::Fields("types.RewardRecord", pj::Field("amount", &R::amount),
                      pj::Field("createTimeStamp", &R::createTimeStamp),
                      pj::Field("delegatorAddress", &R::delegatorAddress),
                      pj::Field("validatorAddress", &R::validatorAddress));
  }
};

// One slash that hit the account's delegation.
struct SingleDelegationSlash {
  int64_t createTimeStamp = 0;
  std::string amount, account, validatorAddress;
  static constexpr auto JsonFields() {
    using R = SingleDelegationSlash;
    return pj::Fields("types.SingleDelegationSlash", pj::Field("createTimeStamp", &R::createTimeStamp),
                      pj::Field("amount", &R::amount), pj::Field("account", &R::account),
                      pj::Field("validatorAddress", &R::validatorAddress));
  }
};

// The previews: what the operation would buy (shares) or return (amount), and the delegation's
// amount and shares after and before it.
struct DelegationPreviewResponse {
  std::string shares, balance_amount, balance_shares, source_amount, source_shares;
  static constexpr auto JsonFields() {
    using R = DelegationPreviewResponse;
    return pj::Fields("types.DelegationPreviewResponse", pj::Field("shares", &R::shares),
                      pj::Field("balance_amount", &R::balance_amount), pj::Field("balance_shares", &R::balance_shares),
                      pj::Field("source_amount", &R::source_amount), pj::Field("source_shares", &R::source_shares));
  }
};

struct UnbondingDelegationPreviewResponse {
  std::string amount, balance_amount, balance_shares, source_amount, source_shares;
  static constexpr auto JsonFields() {
    using R = UnbondingDelegationPreviewResponse;
    return pj::Fields("types.UnbondingDelegationPreviewResponse", pj::Field("amount", &R::amount),
                      pj::Field("balance_amount", &R::balance_amount), pj::Field("balance_shares", &R::balance_shares),
                      pj::Field("source_amount", &R::source_amount), pj::Field("source_shares", &R::source_shares));
  }
};

// A complaint as the chain's index holds it (every column as text) with the title of the
// copyright as `name` where the list joins it; the expiries are set by the bridge.
struct Record {
  std::string accusedAddress, accusedInfo, accusedIp, accusedStatus, author, complainAddress, complainHash,
      complainId, complainInfo, complainStatus, complainTime, createTime, errmsg, legalNumber, legalTime, productor,
      status, txhash, uid, updateTime;
  int64_t voteExpireSecond = 0;
  int64_t complainExpireSecond = 0;
  int64_t timeoutStatus = 0;
  std::string name;
  static constexpr auto JsonFields() {
    using R = Record;
    return pj::Fields(
        "complain.Record", pj::Field("accusedAddress", &R::accusedAddress), pj::Field("accusedInfo", &R::accusedInfo),
        pj::Field("accusedIp", &R::accusedIp), pj::Field("accusedStatus", &R::accusedStatus),
        pj::Field("author", &R::author), pj::Field("complainAddress", &R::complainAddress),
        pj::Field("complainHash", &R::complainHash), pj::Field("complainId", &R::complainId),
        pj::Field("complainInfo", &R::complainInfo), pj::Field("complainStatus", &R::complainStatus),
        pj::Field("complainTime", &R::complainTime), pj::Field("createTime", &R::createTime),
        pj::Field("errmsg", &R::errmsg), pj::Field("legalNumber", &R::legalNumber),
        pj::Field("legalTime", &R::legalTime), pj::Field("productor", &R::productor),
        pj::Field("status", &R::status), pj::Field("txhash", &R::txhash), pj::Field("uid", &R::uid),
        pj::Field("updateTime", &R::updateTime), pj::Field("voteExpireSecond", &R::voteExpireSecond),
        pj::Field("complainExpireSecond", &R::complainExpireSecond), pj::Field("timeoutStatus", &R::timeoutStatus),
        pj::Field("name", &R::name));
  }
};

// One vote on a complaint.
struct SingleVote {
  std::string createTime, voteAccount, voteStatus, weight;
  static constexpr auto JsonFields() {
    using R = SingleVote;
    return pj::Fields("complain.SingleVote", pj::Field("createTime", &R::createTime),
                      pj::Field("voteAccount", &R::voteAccount), pj::Field("voteStatus", &R::voteStatus),
                      pj::Field("weight", &R::weight));
  }
};

struct CopyRightIpResult {
  std::string creator, ip;
  static constexpr auto JsonFields() {
    return pj::Fields("types.IpResult", pj::Field("creator", &CopyRightIpResult::creator),
                      pj::Field("ip", &CopyRightIpResult::ip));
  }
};
struct CopyRightIpRes {
  std::string height;
  CopyRightIpResult result;
  static constexpr auto JsonFields() {
    return pj::Fields("types.CopyRightIpRes", pj::Field("height", &CopyRightIpRes::height),
                      pj::Field("result", &CopyRightIpRes::result));
  }
};

struct MortgageRageRes {
  std::string status, message, mortgage_stage, mortgage_amount, mortgage_status;
  static constexpr auto JsonFields() {
    using R = MortgageRageRes;
    return pj::Fields("mortgage.MortgageRageRes", pj::Field("status", &R::status), pj::Field("message", &R::message),
                      pj::Field("mortgage_stage", &R::mortgage_stage),
                      pj::Field("mortgage_amount", &R::mortgage_amount),
                      pj::Field("mortgage_status", &R::mortgage_status));
  }
};

// One mortgage of the account, with the title of its copyright as `name`.
struct CopyrightListRes {
  std::string account, blocknum, copyright_price, createTimeStamp, dataHash, mortg_amount, mortg_status, mortg_award,
      token, name, redeemTimeStamp, txhash;
  static constexpr auto JsonFields() {
    using R = CopyrightListRes;
    return pj::Fields("mortgage.CopyrightListRes", pj::Field("account", &R::account),
                      pj::Field("blocknum", &R::blocknum), pj::Field("copyright_price", &R::copyright_price),
                      pj::Field("createTimeStamp", &R::createTimeStamp), pj::Field("dataHash", &R::dataHash),
                      pj::Field("mortg_amount", &R::mortg_amount), pj::Field("mortg_status", &R::mortg_status),
                      pj::Field("mortg_award", &R::mortg_award), pj::Field("token", &R::token),
                      pj::Field("name", &R::name), pj::Field("redeemTimeStamp", &R::redeemTimeStamp),
                      pj::Field("txhash", &R::txhash));
  }
};

// One redemption of a mortgage.
struct CopyrightReleaseRes {
  std::string createTimeStamp, mortg_account, mortg_amount, mortg_redeem, redeem_account, token;
  static constexpr auto JsonFields() {
    using R = CopyrightReleaseRes;
    return pj::Fields("mortgage.CopyrightReleaseRes", pj::Field("createTimeStamp", &R::createTimeStamp),
                      pj::Field("mortg_account", &R::mortg_account), pj::Field("mortg_amount", &R::mortg_amount),
                      pj::Field("mortg_redeem", &R::mortg_redeem), pj::Field("redeem_account", &R::redeem_account),
                      pj::Field("token", &R::token));
  }
};

struct ValidatorInfor {
  std::string validator_consaddr, validator_status, status, validator_pubaddr, validator_operaddr;
  static constexpr auto JsonFields() {
    using R = ValidatorInfor;
    return pj::Fields("types.ValidatorInfor", pj::Field("validator_consaddr", &R::validator_consaddr),
                      pj::Field("validator_status", &R::validator_status), pj::Field("status", &R::status),
                      pj::Field("validator_pubaddr", &R::validator_pubaddr),
                      pj::Field("validator_operaddr", &R::validator_operaddr));
  }
};

struct ValidatorMortgInfor {
  std::string mortg_amount, status;
  static constexpr auto JsonFields() {
    return pj::Fields("types.ValidatorMortgInfor", pj::Field("mortg_amount", &ValidatorMortgInfor::mortg_amount),
                      pj::Field("status", &ValidatorMortgInfor::status));
  }
};

// A framework query answer {height, result}, the result kept as its JSON text.
struct HeightResult {
  std::string height;
  pj::RawMessage result;
  static constexpr auto JsonFields() {
    return pj::Fields("rest.ResponseWithHeight", pj::Field("height", &HeightResult::height),
                      pj::Field("result", &HeightResult::result));
  }
};

// The listing of a folder: the sub-folders and the resources as the JSON texts the chain gives
// ("" for none), and the total of resources as a decimal text.
struct ClassifyAndCopyrightList {
  std::string classify_list;
  std::string copyright_list;
  std::string total;
  static constexpr auto JsonFields() {
    using R = ClassifyAndCopyrightList;
    return pj::Fields("classify.ClassifyAndCopyrightList", pj::Field("classify_list", &R::classify_list),
                      pj::Field("copyright_list", &R::copyright_list), pj::Field("total", &R::total));
  }
};

struct AuthorizeInfor {
  std::string address, validator_pubkey, account;
};

}  // namespace client::chain
