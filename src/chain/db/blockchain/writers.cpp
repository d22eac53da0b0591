#include "chain/db/blockchain/writers.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "chain/db/blockchain/queries.h"
#include "chain/db/blockchain/tables.h"
#include "chain/db/log.h"
#include "chain/util/times.h"
#include "framework/types/address.h"
#include "platform/gotext/strconv.h"
#include "platform/json/node.h"
#include "util/decimal/decimal.h"
#include "platform/sql/orm.h"

namespace chain::db::blockchain::writers {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

#define SOFT_OR_RETURN(err, text)                             \
  do {                                                        \
    if (auto soft_ = Soft((err), (text)); !soft_) return soft_; \
  } while (0)

std::string Ctx::A(const std::string& key) const {
  auto it = attrs.find(key);
  return it == attrs.end() ? std::string() : it->second;
}

std::string Ctx::Now() const {
  return env.nowText ? env.nowText() : chain::util::CurrentDateString();
}

std::string Ctx::BlockTimeText() const { return chain::util::MustFormatUnixDateFromInt64(blockTime); }

std::pair<int, int> Ctx::Marks(std::string_view title, std::string_view files) const {
  auto an = env.sensitive ? env.sensitive : SensitiveFn(SensitiveUnloaded);
  auto [a, b] = an(title);
  if (a == 1 && b == 1) return {1, 1};
  auto [c, d] = an(files);
  return {c == 1 ? 1 : a, d == 1 ? 1 : b};
}

bool IsFileFailure(const platform::Error& e) {
  switch (sql::ResultCode(e)) {
    case 5:   // busy
    case 6:   // locked
    case 7:   // out of memory
    case 8:   // read-only
    case 9:   // interrupted
    case 10:  // I/O
    case 11:  // damaged
    case 13:  // full
    case 14:  // cannot open
    case 15:  // lock protocol
    case 26:  // not a database
      return true;
    default:
      return false;
  }
}

Result<void> Soft(const platform::Error& e, std::string_view text) {
  IndexLog()->Error(std::string(text), {"err", e.Text()});
  if (IsFileFailure(e)) return Err(e);
  return {};
}

int64_t DecimalValue(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

namespace {

bool NoRow(const platform::Error& e) {
  return e.Text().find("no row found") != std::string::npos ||
         e.Text().find("no rows in result set") != std::string::npos;
}

// The uid of the first row of `table` whose txhash is the hash; 0 when none.
Result<int64_t> UidByTxhash(Ctx& c, const sql::SqlText& q) {
  auto rows = c.bl.Query(q);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return int64_t(0);
  return sql::detail::ReadInt64(rows->rows[0][0]);
}

// A trade_infor row of the event's transaction: on chain (status 1), stamped with the height
// and the block time, fee "0"; balances as the caller sets them.
TradeInfor Trade(const Ctx& c, std::string facc, std::string tacc, std::string token,
                 std::string amount, std::string time, std::string remark, std::string tradeType) {
  TradeInfor t;
  t.BlockNum = c.height;
  t.Txhash = c.hash;
  t.Facc = std::move(facc);
  t.Tacc = std::move(tacc);
  t.Token = std::move(token);
  t.Amount = std::move(amount);
  t.Time = std::move(time);
  t.Remark = std::move(remark);
  t.TradeType = std::move(tradeType);
  t.Status = 1;
  t.CreateTimeStamp = c.blockTime;
  t.Fee = "0";
  return t;
}

// ---- creation, edit, deletion

Result<void> copyrightCreateLogic(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update copyright set errmsg=?,status=? where txhash=?", c.A("error"), 2, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "发布版权失败更新交易记录失败");
    return {};
  }
  std::string datahash = c.A("datahash");
  auto uid = UidByTxhash(c, sql::SqlText("select uid from copyright where txhash =?", c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "依据hash查询版权信息获取id失败");
    uid = int64_t(0);
  }
  std::string creator = c.A("creator");
  std::string now = c.Now();
  std::string publishPrice = c.A("publish_price");
  std::string to = c.A("to");
  if (*uid > 0) {
    auto r = c.bl.Exec("update copyright set status=?,blockNum=?,updateTime=?,publish_price= ? where uid=?",
                       1, c.height, now, publishPrice, *uid);
    if (!r) SOFT_OR_RETURN(r.error(), "更新版权合约信息失败");
  } else {
    Copyright rec;
    rec.DataHash = datahash;
    rec.Prehash = c.A("prehash");
    rec.Creator = creator;
    rec.Token = c.A("token");
    rec.Price = c.A("price");
    rec.Title = c.A("title");
    rec.Files = c.A("files");
    rec.Password = c.A("password");
    rec.ChargeRate = c.A("rate");
    rec.Author = c.A("author");
    rec.OriginDataHash = c.A("origin_datahash");
    rec.Ext = c.A("ext");
    rec.PublishPrice = publishPrice;
    rec.ResourceType = ResourceTypeValue(c.A("resourceType"));
    rec.Size = DecimalValue(c.A("size"));
    rec.CreateTimeInt = DecimalValue(c.A("creteTime"));
    rec.FinishTime = DecimalValue(c.A("finish_time"));
    rec.PublishTime = DecimalValue(c.A("publish_time"));
    rec.Status = 1;
    rec.BlockNum = c.height;
    rec.Txhash = c.hash;
    rec.CreateTime = now;
    rec.CreateTimeStamp = c.blockTime;
    auto [sys, person] = c.Marks(rec.Title, rec.Files);
    rec.SysSensiStatus = sys;
    rec.PersonSensiStatus = person;
    auto existing = QueryCopyrightByDataHashAndCreator(c.bl, datahash, creator);
    if (!existing && !NoRow(existing.error())) SOFT_OR_RETURN(existing.error(), "查询信息失败");
    if (existing) {
      // Overwrite the pair's earlier row (a deleted one) whole, download count included.
      rec.Uid = existing->Uid;
      auto u = sql::Update(c.bl, rec);
      if (!u) SOFT_OR_RETURN(u.error(), "新增版权信息失败");
    } else {
      auto id = sql::Insert(c.bl, rec);
      if (!id) SOFT_OR_RETURN(id.error(), "新增版权信息失败");
    }
  }
  CalculationDue(c, creator);
  TradeInfor t = Trade(c, creator, to, "kqz", publishPrice, c.BlockTimeText(), "版权发布扣费", "publish");
  t.ToBalance = publishPrice;  // the resource's account is new and holds exactly this
  t.FromBalance = c.Balance(creator);
  if (auto id = sql::Insert(c.bl, t); !id) SOFT_OR_RETURN(id.error(), "发布收费记录保存失败");
  return {};
}

Result<void> copyrightEditorLogic(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update copyright set errmsg=?,status=? where txhash=?", c.A("error"), 2, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "修改版权失败更新交易记录失败");
    return {};
  }
  std::string datahash = c.A("datahash");
  std::string creator = c.A("creator");
  // Only the edit endpoint's pending row goes: after a first replay the resource's own row
  // carries the edit's hash, and a second replay of the block must not take it away.
  auto d = c.bl.Exec("delete from copyright where txhash=? and status = 0 and remark = 'editor'", c.hash);
  if (!d) SOFT_OR_RETURN(d.error(), "删除版权更新记录失败");
  auto row = QueryCopyrightByDataHashAndCreator(c.bl, datahash, creator);
  if (!row) {
    if (!NoRow(row.error())) SOFT_OR_RETURN(row.error(), "查询信息失败");
    std::cout << "版权修改出块后本地未找到对应版权信息" << std::endl;
    return {};
  }
  row->Title = c.A("title");
  row->BlockNum = c.height;
  row->Txhash = c.hash;
  row->Price = c.A("price");
  row->Token = c.A("token");
  row->ChargeRate = c.A("rate");
  row->Author = c.A("author");
  row->FinishTime = DecimalValue(c.A("finish_time"));
  row->PublishTime = DecimalValue(c.A("publish_time"));
  auto [sys, person] = c.Marks(row->Title, "");
  row->SysSensiStatus = sys;
  row->PersonSensiStatus = person;
  if (auto u = sql::Update(c.bl, *row); !u) SOFT_OR_RETURN(u.error(), "修改版权更新信息失败");
  CalculationDue(c, row->Creator);
  return {};
}

Result<void> copyrightDeleteLogic(Ctx& c) {
  std::string creator = c.A("creator");
  std::string balance = c.Balance(creator);
  if (c.result != 1) {
    auto r = c.bl.Exec(
        "update trade_infor set errmsg=?,status=?,blocknum=?,fromBalance=? where txhash=?",
        c.A("error"), 2, c.height, balance, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "版权删除失败更新交易记录失败");
    return {};
  }
  std::string datahash = c.A("datahash");
  std::string publishPrice = c.A("publish_price");
  auto m = c.bl.Exec("update copyright set status = 3 where datahash=?", datahash);
  if (!m) {
    SOFT_OR_RETURN(m.error(), "更新版权合约删除信息失败");
    return {};
  }
  if (auto u = UpdateDownLoadNum(c.bl, creator); !u) SOFT_OR_RETURN(u.error(), "版权删除更新版权热度失败");
  std::string now = c.Now();
  auto uid = UidByTxhash(c, sql::SqlText("select uid from trade_infor where txhash =?", c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "版权删除依据txhash查询交易信息失败");
    return {};
  }
  if (*uid == 0) {
    TradeInfor t = Trade(c, creator, c.env.settings.SystemTradeAccount, c.A("token"), "0", now, "", "delete");
    t.Fee = c.A("price");
    t.ToBalance = "";
    t.FromBalance = balance;
    if (auto id = sql::Insert(c.bl, t); !id) {
      SOFT_OR_RETURN(id.error(), "版权删除保存交易信息失败");
      return {};
    }
  } else {
    auto u = c.bl.Exec("update trade_infor set blocknum=?,status=?,fromBalance=? where txhash=?",
                       c.height, 1, balance, c.hash);
    if (!u) {
      SOFT_OR_RETURN(u.error(), "版权删除更新交易记录失败");
      return {};
    }
  }
  TradeInfor back = Trade(c, c.A("from"), creator, "kqz", publishPrice, c.BlockTimeText(),
                          "版权发布扣费返还", "unpublish");
  back.ToBalance = c.Balance(creator);
  back.FromBalance = "0";
  if (auto id = sql::Insert(c.bl, back); !id) SOFT_OR_RETURN(id.error(), "版权发布返还记录保存失败");
  return {};
}

// ---- binding and transfer

Result<void> bindAccountLogic(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update bindinfo set blocknum=?,status=?,errmsg=? where txhash=?", c.height, 2,
                       c.A("error"), c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "更新绑定关系失败");
    return {};
  }
  std::string id = c.A("id"), intro = c.A("intro"), creator = c.A("creator");
  auto [sys, person] = c.Marks(intro, "");
  std::string now = c.Now();
  auto row = QueryBindInforByAccount(c.bl, creator);
  if (!row && !NoRow(row.error())) {
    SOFT_OR_RETURN(row.error(), "依据txhash查询交易信息获取id失败");
    return {};
  }
  BindInfor b = row ? *row : BindInfor{};
  b.BlockNum = c.height;
  b.Status = 1;
  b.Id = id;
  b.Intro = intro;
  b.SysSensiStatus = sys;
  b.PersonSensiStatus = person;
  b.Time = now;
  if (row) {
    if (auto u = sql::Update(c.bl, b); !u) SOFT_OR_RETURN(u.error(), "更新绑定关系失败");
    return {};
  }
  b.Creator = creator;
  b.Txhash = c.hash;
  b.CreateTimeStamp = c.blockTime;
  b.RateAverage = "0";
  if (auto ins = sql::Insert(c.bl, b); !ins) SOFT_OR_RETURN(ins.error(), "绑定关联关系保存信息失败");
  return {};
}

Result<void> bindPayLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string from = c.A("from");
  auto r = c.bl.Exec(
      "insert into trade_infor(blocknum,facc,tacc,token,fee,time,remark,txhash,status,"
      "createTimeStamp,tradeType,fromBalance) values(?,?,?,?,?,?,?,?,?,?,?,?)",
      c.height, from, c.env.settings.SystemTradeAccount, c.A("token"), c.A("amount"), c.Now(), "",
      c.hash, 1, c.blockTime, "bind-pay", c.Balance(from));
  if (!r) SOFT_OR_RETURN(r.error(), "绑定账号保存交易记录失败");
  return {};
}

Result<void> transferLogic(Ctx& c) {
  std::cout << "transferLogic" << "\n";
  std::string from = c.A("from"), to = c.A("to");
  std::string toBalance = c.Balance(to);
  std::string fromBalance = c.Balance(from);
  if (c.result != 1) {
    auto r = c.bl.Exec(
        "update trade_infor set errmsg=?,status=?,toBalance=?,fromBalance=?,createTimeStamp=? "
        "where txhash=?",
        c.A("error"), 2, toBalance, fromBalance, c.blockTime, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "转账失败更新交易记录失败");
    return {};
  }
  std::string token = c.A("token"), amount = c.A("amount"), memo = c.A("memo"), fee = c.A("fee");
  std::string now = c.Now();
  auto uid = UidByTxhash(c, sql::SqlText("select uid from trade_infor where txhash =?", c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "依据txhash查询交易信息失败");
    return {};
  }
  if (*uid == 0) {
    auto r = c.bl.Exec(
        "insert into trade_infor(blocknum,facc,tacc,token,amount,time,remark,txhash,status,"
        "createTimeStamp,tradeType,fee,toBalance,fromBalance) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        c.height, from, to, token, amount, now, memo, c.hash, 1, c.blockTime, "transfer", fee,
        toBalance, fromBalance);
    std::cout << "insertSql " << c.height << " " << from << " " << to << " " << token << " "
              << amount << " " << now << " " << memo << " " << c.hash << " 1 " << c.blockTime
              << " transfer " << fee << "\n";
    if (!r) SOFT_OR_RETURN(r.error(), "保存交易记录失败");
    return {};
  }
  auto u = c.bl.Exec(
      "update trade_infor set blocknum=?,status=?,toBalance=?,fromBalance=?,createTimeStamp=? "
      "where txhash=?",
      c.height, 1, toBalance, fromBalance, c.blockTime, c.hash);
  if (!u) SOFT_OR_RETURN(u.error(), "更新交易记录失败");
  return {};
}


// ---- purchases, shares and the revenue split

Result<void> InsertPurchase(Ctx& c, const std::string& datahash, const std::string& creator,
                            const std::string& buyer, const std::string& price,
                            const std::string& token, const std::string& now, bool* ok) {
  *ok = false;
  auto r = c.bl.Exec(
      "insert into data_buy_list(datahash,creator,purchaser,price,createTime,token,createTimeStamp) "
      "values(?,?,?,?,?,?,?)",
      datahash, creator, buyer, price, now, token, c.blockTime);
  if (!r) {
    SOFT_OR_RETURN(r.error(), "新增版权购买信息失败");
    return {};
  }
  *ok = true;
  return {};
}

Result<void> CountDownload(Ctx& c, const std::string& datahash, const std::string& creator) {
  auto b = c.bl.Exec("update bindinfo set downloadNum = downloadNum+1 where creator=?", creator);
  if (!b) SOFT_OR_RETURN(b.error(), "更新版权发布者资源下载数失败");
  auto r = c.bl.Exec("update copyright set downloadNum = downloadNum+1 where datahash=?", datahash);
  if (!r) SOFT_OR_RETURN(r.error(), "更新资源下载数失败");
  return {};
}

Result<void> copyrightDownLogic(Ctx& c) {
  std::string buyer = c.A("downer");
  std::string balance = c.Balance(buyer);
  if (c.result != 1) {
    auto r = c.bl.Exec(
        "update trade_infor set errmsg=?,status=?,blocknum=? ,fromBalance=? where txhash=?",
        c.A("error"), 2, c.height, balance, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "下载版权失败更新交易记录失败");
    return {};
  }
  std::string datahash = c.A("datahash"), price = c.A("price"), creator = c.A("creator");
  std::string token = c.A("token"), now = c.Now();
  auto uid = UidByTxhash(c, sql::SqlText("select uid from trade_infor where txhash =?", c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "依据txhash查询交易信息失败");
    return {};
  }
  if (*uid == 0) {
    auto r = c.bl.Exec(
        "insert into trade_infor(blocknum,facc,tacc,token,amount,time,remark,txhash,status,"
        "createTimeStamp,tradeType,fromBalance) values(?,?,?,?,?,?,?,?,?,?,?,?)",
        c.height, buyer, c.env.settings.SystemTradeAccount, token, price, now, "", c.hash, 1,
        c.blockTime, "down", balance);
    if (!r) {
      SOFT_OR_RETURN(r.error(), "新增版权购买信息失败");
      return {};
    }
  } else {
    auto r = c.bl.Exec("update trade_infor set blocknum=?,status=?,fromBalance=? where txhash=?",
                       c.height, 1, balance, c.hash);
    if (!r) {
      SOFT_OR_RETURN(r.error(), "下载版权更新交易记录失败");
      return {};
    }
  }
  bool ok = false;
  if (auto r = InsertPurchase(c, datahash, creator, buyer, price, token, now, &ok); !r || !ok) return r;
  return CountDownload(c, datahash, creator);
}

Result<void> copyrightDownMortgLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string datahash = c.A("datahash"), creator = c.A("creator");
  bool ok = false;
  if (auto r = InsertPurchase(c, datahash, creator, c.A("downer"), c.A("price"), c.A("token"),
                              c.Now(), &ok);
      !r || !ok) {
    return r;
  }
  return CountDownload(c, datahash, creator);
}

// The members of a JSON object text in byte order of their names, or an error.
Result<std::map<std::string, const platform::json::Node*>> Members(const platform::json::Node& n) {
  if (n.kind != platform::json::Node::Kind::kObject) return Err("offerAccount is not a JSON object");
  std::map<std::string, const platform::json::Node*> out;
  for (const auto& m : n.children) out[m.key] = &m;
  return out;
}

Result<void> copyrightSizeShareLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string datahash = c.A("datahash");
  std::string offer = c.A("offerAccount");
  auto root = platform::json::Parse(offer);
  if (!root) {
    SOFT_OR_RETURN(root.error(), "版权下载分红后置账号转化失败");
    return {};
  }
  auto members = Members(*root);
  if (!members) {
    SOFT_OR_RETURN(members.error(), "版权下载分红后置账号转化失败");
    return {};
  }
  std::vector<AccountShare> rows;
  for (const auto& [account, node] : *members) {
    if (node->kind != platform::json::Node::Kind::kNumber) {
      SOFT_OR_RETURN(platform::Error("size of " + account + " is not an integer"),
                     "版权下载分红后置账号转化失败");
      return {};
    }
    int64_t size = 0;
    auto [p, ec] = std::from_chars(node->text.data(), node->text.data() + node->text.size(), size);
    if (ec != std::errc() || p != node->text.data() + node->text.size()) {
      SOFT_OR_RETURN(platform::Error("size of " + account + " is not an integer"),
                     "版权下载分红后置账号转化失败");
      return {};
    }
    AccountShare s;
    s.BlockNum = c.height;
    s.DataHash = datahash;
    s.TxHash = c.hash;
    s.Account = account;
    s.ShareSize = size;
    s.CreateTime = c.blockTime;
    rows.push_back(std::move(s));
  }
  if (rows.empty()) {
    SOFT_OR_RETURN(platform::Error("no records to insert"), "批量写入分享数据大小失败");
    return {};
  }
  for (auto& s : rows) {
    if (auto id = sql::Insert(c.bl, s); !id) {
      SOFT_OR_RETURN(id.error(), "批量写入分享数据大小失败");
      return {};
    }
  }
  return {};
}

// The split of a purchase, written from the event: the begin block paid it from committed chain
// state, and a part it could not pay is written with status 2 and the payment's error.
Result<void> copyrightDownAndBonusLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string from = c.A("from"), creator = c.A("creator"), token = c.A("token");
  std::string now = c.Now();
  if (auto a = framework::types::AccAddressFromBech32(from); !a) {
    SOFT_OR_RETURN(a.error(), "版权下载分红后置hash账号失败");
    return {};
  }
  auto root = platform::json::Parse(c.A("offerAccount"));
  if (!root) {
    SOFT_OR_RETURN(root.error(), "版权下载分红后置账号转化失败");
    return {};
  }
  auto members = Members(*root);
  if (!members) {
    SOFT_OR_RETURN(members.error(), "版权下载分红后置账号转化失败");
    return {};
  }
  for (const auto& [name, node] : *members) {
    if (node->kind != platform::json::Node::Kind::kString ||
        !::util::decimal::NewDecimalFromString(node->text)) {
      IndexLog()->Error("版权下载分红后置账号转化失败", {"member", name});
      continue;
    }
    bool isCreator = name == "creator";
    std::string receiver = isCreator ? creator : name;
    int64_t status = 1;
    std::string errmsg;
    if (auto f = c.env.failedPayments.find({c.hash, c.split, name}); f != c.env.failedPayments.end()) {
      status = 2;
      errmsg = f->second;
    }
    auto r = c.bl.Exec(
        "insert into trade_infor(blocknum,facc,tacc,token,amount,time,remark,txhash,status,"
        "createTimeStamp,tradeType,toBalance,errmsg) values(?,?,?,?,?,?,?,?,?,?,?,?,?)",
        c.height, c.env.settings.SystemTradeAccount, receiver, token, node->text, now, "", c.hash,
        status, c.blockTime, isCreator ? "copyright-share" : "bonus", c.Balance(receiver), errmsg);
    // The other members are still recorded: every node paid them alike.
    if (!r) SOFT_OR_RETURN(r.error(), "版权下载分红保存信息失败");
  }
  return {};
}

Result<void> copyrightBonusLogic(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update trade_infor set errmsg=?,status=?,blocknum=? where txhash=?",
                       c.A("error"), 2, c.height, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "版权分红失败更新交易记录失败");
    return {};
  }
  auto uid = UidByTxhash(c, sql::SqlText("select uid from trade_infor where txhash =? and status =0", c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "版权分红依据txhash查询交易信息失败");
    return {};
  }
  if (*uid > 0) {
    auto d = c.bl.Exec("delete from trade_infor where uid=?", *uid);
    if (!d) SOFT_OR_RETURN(d.error(), "版权分红删除发起分红记录失败");
  }
  std::string to = c.A("to");
  auto r = c.bl.Exec(
      "insert into trade_infor(blocknum,facc,tacc,token,amount,time,remark,txhash,status,"
      "createTimeStamp,tradeType,toBalance) values(?,?,?,?,?,?,?,?,?,?,?,?)",
      c.height, c.env.settings.SystemTradeAccount, to, c.A("token"), c.A("amount"), c.Now(), "",
      c.hash, 1, c.blockTime, c.attrCount <= 5 ? "bonus" : "copyright-share", c.Balance(to));
  if (!r) SOFT_OR_RETURN(r.error(), "版权分红保存信息失败");
  return {};
}

// ---- complaints

Result<void> copyrightComplainLogic(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update copyright_complain set errmsg=?,status=? where txhash=?", c.A("error"),
                       2, c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "版权申诉失败更新记录失败");
    return {};
  }
  std::string complainTime = c.A("complainTime");
  std::string complainant = c.A("complainAccount"), accused = c.A("accuseAccount");
  auto row = QueryComplainByTxhash(c.bl, c.hash);
  if (!row && !NoRow(row.error())) {
    SOFT_OR_RETURN(row.error(), "依据txhash查询版权申诉信息获取id失败");
    return {};
  }
  if (!row || row->Uid < 1) {
    CopyrightComplain n;
    n.BlockNum = c.height;
    n.Txhash = c.hash;
    n.ComplainId = c.A("complainId");
    n.Author = c.A("author");
    n.Productor = c.A("productor");
    n.LegalNumber = c.A("legalNumber");
    n.LegalTime = c.A("legalTime");
    n.ComplainAddress = complainant;
    n.ComplainTime = complainTime;
    n.ComplainInfo = c.A("complainInfor");
    n.ComplainHash = c.A("datahash");
    n.ComplainStatus = "0";
    n.AccusedAddress = accused;
    n.AccusedStatus = "0";
    n.Status = 1;
    n.CreateTime = complainTime;
    n.UpdateTime = complainTime;
    n.CreateTimeStamp = c.blockTime;
    n.CopyrightAddress = accused;
    if (auto id = sql::Insert(c.bl, n); !id) {
      SOFT_OR_RETURN(id.error(), "保存版权申诉记录失败");
      return {};
    }
  } else {
    row->BlockNum = c.height;
    row->Status = 1;
    row->UpdateTime = complainTime;
    if (auto u = sql::Update(c.bl, *row); !u) {
      SOFT_OR_RETURN(u.error(), "更新版权申诉记录失败");
      return {};
    }
  }
  std::string mortgAccount = c.A("mortg_account");
  TradeInfor t = Trade(c, complainant, mortgAccount, "kqz", c.A("complain_mortg"), c.BlockTimeText(),
                       "版权发布扣费返还", "complain");
  t.ToBalance = c.Balance(mortgAccount);
  t.FromBalance = c.Balance(complainant);
  if (auto id = sql::Insert(c.bl, t); !id) SOFT_OR_RETURN(id.error(), "版权申述抵押记录保存失败");
  return {};
}

Result<void> copyrightComplainResponseLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string datahash = c.A("datahash"), complainId = c.A("complainId");
  std::string complainant = c.A("complainAccount"), accused = c.A("accuse_account");
  std::string accuseStatus = c.A("accuseStatus");
  auto u = c.bl.Exec(
      "update copyright_complain set complainStatus=?,accusedStatus=?,accusedInfo=?,accusedIp=?,"
      "updateTime=? where complainId=?",
      c.A("complainStatus"), accuseStatus, c.A("accuseInfor"), c.A("remoteIp"), c.A("responseTime"),
      complainId);
  if (!u) {
    SOFT_OR_RETURN(u.error(), "更新版权申回复记录失败");
    return {};
  }
  std::string receiver = complainant;
  if (accuseStatus == "1") {
    // As the settlement does: the complainant's own row of the resource goes first, so that
    // handing over the accused's row cannot break the (datahash, creator) uniqueness half-way.
    auto d = c.bl.Exec("delete from copyright where datahash = ? and creator = ?", datahash, complainant);
    if (!d) {
      SOFT_OR_RETURN(d.error(), "版权申诉回复划转版权归属失败");
      return {};
    }
    auto m = c.bl.Exec("update copyright set creator=? where datahash = ? and creator = ?",
                       complainant, datahash, accused);
    if (!m) {
      SOFT_OR_RETURN(m.error(), "版权申诉回复划转版权归属失败");
      return {};
    }
    UpdateComplainCopyrightAccount(c.bl, complainant, complainId);
    receiver = accused;
  }
  std::string resource = c.A("datahash_account");
  TradeInfor t = Trade(c, resource, receiver, "kqz", c.A("complain_redeem"), c.BlockTimeText(),
                       "版权申述扣费返还", "complain-redeem");
  t.ToBalance = c.Balance(receiver);
  t.FromBalance = c.Balance(resource);
  if (auto id = sql::Insert(c.bl, t); !id) SOFT_OR_RETURN(id.error(), "版权申述抵押记录保存失败");
  return {};
}

Result<void> copyrightComplainVoteLogic(Ctx& c) {
  if (c.result != 1) return {};
  ComplainVote v;
  v.ComplainId = c.A("complainId");
  v.VoteAccount = c.A("voteAccount");
  v.BlockNum = c.height;
  v.Txhash = c.hash;
  v.VoteStatus = DecimalValue(c.A("voteStatus"));
  v.Weight = c.A("voteWeight");  // the chain's weight of the vote
  v.Status = 1;
  v.CreateTime = c.Now();
  v.CreateTimeStamp = c.blockTime;
  auto row = sql::Get<ComplainVote>(
      c.bl, sql::Where("voteAccount = ?", v.VoteAccount).And("complainId = ?", v.ComplainId),
      {sql::Asc("uid")});
  if (!row) SOFT_OR_RETURN(row.error(), "查询版权申述投票信息失败");
  if (row && *row && (**row).Uid > 0) {
    v.Uid = (**row).Uid;
    if (auto u = sql::Update(c.bl, v); !u && IsFileFailure(u.error())) return Err(u.error());
  } else if (auto id = sql::Insert(c.bl, v); !id && IsFileFailure(id.error())) {
    return Err(id.error());
  }
  return {};
}


// ---- mortgage, mining and certificates

// A refused twin of a mortgage request (the same bytes, refused because the mempool knew them)
// has a failed row of the same hash, maybe written before the broadcast one's: the rows of a
// mortgage's hash that these writers change are never the failed ones.
Result<void> copyrightMortg(Ctx& c) {
  if (c.result != 1) {
    auto r = c.bl.Exec("update mortg_for_copyright set errmsg=?,status=? where txhash=? and status is not 2",
                       c.A("error"), "2", c.hash);
    if (!r) SOFT_OR_RETURN(r.error(), "抵押失败更新交易记录失败");
    return {};
  }
  std::string now = c.Now(), account = c.A("account"), amount = c.A("mortga_mount");
  std::string token = c.A("token"), price = c.A("copyright_price"), datahash = c.A("datahash");
  std::string mortgStatus = c.A("mortg_status"), creator = c.A("copyright_creator");
  auto uid = UidByTxhash(c, sql::SqlText("select uid from mortg_for_copyright where txhash =? and status is not "
                                         "2 order by uid limit 1",
                                         c.hash));
  if (!uid) {
    SOFT_OR_RETURN(uid.error(), "依据txhash查询抵押信息失败");
    return {};
  }
  bool free = amount == "0";
  if (*uid < 1) {
    Result<sql::ExecResult> r;
    if (free) {
      r = c.bl.Exec(
          "insert into mortg_for_copyright(account,token,mortg_amount,copyright_price,dataHash,"
          "status,createTime,txhash,blocknum,createTimeStamp,mortg_status,mortg_award) values "
          "(?,?,?,?,?,?,?,?,?,?,?,?)",
          account, token, amount, price, datahash, "1", now, c.hash, c.height, c.blockTime,
          mortgStatus, price);
    } else {
      // One calendar day later in the zone's time: the zone has no daylight saving, so 86400 s.
      r = c.bl.Exec(
          "insert into mortg_for_copyright(account,token,mortg_amount,copyright_price,dataHash,"
          "status,createTime,txhash,blocknum,createTimeStamp,redeemTimeStamp,mortg_status,"
          "copyright_creator) values (?,?,?,?,?,?,?,?,?,?,?,?,?)",
          account, token, amount, price, datahash, "1", now, c.hash, c.height, c.blockTime,
          c.blockTime + 86400, mortgStatus, creator);
    }
    if (!r) SOFT_OR_RETURN(r.error(), "抵押信息入库失败");
    return {};
  }
  auto r = free ? c.bl.Exec("update mortg_for_copyright set mortg_amount=?,blocknum=?,mortg_status=?,"
                            "status=1,mortg_award=? where uid=?",
                            amount, c.height, mortgStatus, price, *uid)
                : c.bl.Exec("update mortg_for_copyright set mortg_amount=?,blocknum=?,mortg_status=?,"
                            "status=1 where uid=?",
                            amount, c.height, mortgStatus, *uid);
  if (!r) SOFT_OR_RETURN(r.error(), "更新抵押记录失败");
  return {};
}

Result<void> miningMortgLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string facc = c.A("facc");
  auto r = c.bl.Exec(
      "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
      "createTimeStamp,tradeType,fee,fromBalance) values (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      c.hash, facc, c.env.settings.MiningTradeAccount, c.A("token"), c.A("amount"), "1", c.Now(), "",
      c.height, c.blockTime, c.A("remark"), c.A("fee"), c.Balance(facc));
  if (!r) SOFT_OR_RETURN(r.error(), "抵押挖矿领取奖励入库失败");
  return {};
}

Result<void> authorzieActive(Ctx& c) {
  if (c.result != 1) return {};
  std::string creator = c.A("creator");
  auto r = c.bl.Exec(
      "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
      "createTimeStamp,tradeType,fee,fromBalance)values(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      c.hash, creator, c.env.settings.NodeAuthTradeAccount, c.A("token"), "0", "1", c.Now(), "",
      c.height, c.blockTime, "node-auth", c.A("price"), c.Balance(creator));
  if (!r) SOFT_OR_RETURN(r.error(), "节点认证入库失败");
  return {};
}

Result<void> miningAwardLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string tacc = c.A("tacc");
  auto r = c.bl.Exec(
      "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
      "createTimeStamp,tradeType,toBalance) values (?,?,?,?,?,?,?,?,?,?,?,?)",
      c.hash, c.env.settings.MiningTradeAccount, tacc, c.A("token"), c.A("amount"), "1", c.Now(), "",
      c.height, c.blockTime, c.A("remark"), c.Balance(tacc));
  if (!r) SOFT_OR_RETURN(r.error(), "抵押挖矿领取奖励入库失败");
  return {};
}

Result<void> miningMortgStatusLogic(Ctx& c) {
  auto r =
      c.bl.Exec("update mortg_for_copyright set mortg_status=? where txhash = ? and status is not 2", "2", c.hash);
  if (!r) SOFT_OR_RETURN(r.error(), "更新抵押状态失败");
  return {};
}

// The dormant redemption event: index rows only. It never pays back or mints; the chain's own
// redemption at begin block moves the coins.
Result<void> mortgRedeem(Ctx& c) {
  if (!c.env.mortgages) return {};
  auto list = c.env.mortgages();
  if (list.size() > 4) list.resize(4);
  for (const auto& m : list) {
    std::string now = c.Now();
    std::string balance = c.Balance(m.account);
    auto t = c.bl.Exec(
        "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
        "createTimeStamp,tradeType,toBalance) values (?,?,?,?,?,?,?,?,?,?,?,?)",
        c.hash, c.env.settings.MiningTradeAccount, m.account, m.denom, m.amount, "1", now, "",
        c.height, c.blockTime, "mining-redeem", balance);
    if (!t) SOFT_OR_RETURN(t.error(), "抵押返还入库失败");
    auto u = c.bl.Exec("update mortg_for_copyright set mortg_status = ?,mortg_award = ? where txhash = ? and "
                       "status is not 2",
                       "3", m.price, m.txhash);
    if (!u) SOFT_OR_RETURN(u.error(), "更新赎回状态失败");
    auto r = c.bl.Exec(
        "insert into mortg_redeem(mortg_account,redeem_account,token,mortg_amount,mortg_redeem,"
        "createTimeStamp)values(?,?,?,?,?,?)",
        m.txhashAccount, m.account, m.denom, "0", m.amount, c.blockTime);
    if (!r) SOFT_OR_RETURN(r.error(), "写入赎回记录失败");
    auto a = c.bl.Exec(
        "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
        "createTimeStamp,tradeType,toBalance) values (?,?,?,?,?,?,?,?,?,?,?,?)",
        c.hash, "", m.account, m.denom, m.price, "1", now, "", c.height, c.blockTime, "mining-award",
        balance);
    if (!a) SOFT_OR_RETURN(a.error(), "抵押挖矿领取奖励入库失败");
  }
  return {};
}

// ---- staking and rewards

Result<void> MarkTxFailed(Ctx& c, std::string_view text) {
  auto r = c.bl.Exec("update txhash_infor set raw_log=?, status=0 where txhash=?", c.A("error"), c.hash);
  if (!r) SOFT_OR_RETURN(r.error(), text);
  return {};
}

// A delegation row of the event's transaction, on chain, of type 0 (a delegation).
Delegation DelegationRow(const Ctx& c, std::string validator, std::string account, std::string token,
                         std::string amount, std::string shares, std::string time) {
  Delegation d;
  d.ValidatorAddress = std::move(validator);
  d.Account = std::move(account);
  d.Token = std::move(token);
  d.Amount = std::move(amount);
  d.Shares = std::move(shares);
  d.Status = 1;
  d.DeleTime = std::move(time);
  d.Txhash = c.hash;
  d.BlockNum = c.height;
  d.CreateTimeStamp = c.blockTime;
  d.Type = 0;
  return d;
}

Result<void> delegateLogic(Ctx& c) {
  if (c.result != 1) return MarkTxFailed(c, "委托失败更新tx错误失败");
  std::string validator = c.A("validatorAddr"), account = c.A("delegateAccount");
  std::string amount = c.A("delegateAmount");
  std::string balance = c.Balance(account);
  Delegation d = DelegationRow(c, validator, account, "kqz", amount, c.A("delegateShares"), c.BlockTimeText());
  if (auto id = sql::Insert(c.bl, d); !id) SOFT_OR_RETURN(id.error(), "委托保存记录失败");
  TradeInfor t = Trade(c, account, validator, "kqz", amount, c.BlockTimeText(), "", "bonded");
  t.ToBalance = "0";
  t.FromBalance = balance;
  if (auto id = sql::Insert(c.bl, t); !id) SOFT_OR_RETURN(id.error(), "委托财务记录保存失败");
  return {};
}

Result<void> unDelegateLogic(Ctx& c) {
  if (c.result != 1) return MarkTxFailed(c, "委托解绑保存tx记录失败");
  UnDelegation u;
  u.ValidatorAddress = c.A("validAddress");
  u.Account = c.A("unbondedAccount");
  u.Token = "kqz";
  u.Amount = c.A("amount");
  u.Shares = c.A("shares");
  u.Status = 1;
  u.CreateTime = c.BlockTimeText();
  u.Txhash = c.hash;
  u.BlockNum = c.height;
  u.FinishTime = DecimalValue(c.A("finishTime"));
  u.CreateTimeStamp = c.blockTime;
  if (auto id = sql::Insert(c.bl, u); !id) SOFT_OR_RETURN(id.error(), "委托解绑保存记录失败");
  return {};
}

Result<void> RewardLogic(Ctx& c, const std::string& payer, std::string_view remark,
                         std::string_view tradeText, std::string_view rewardText) {
  if (c.result != 1) return {};
  std::string now = c.Now(), to = c.A("to"), token = c.A("token"), amount = c.A("amount");
  auto r = c.bl.Exec(
      "insert into trade_infor(txhash,facc,tacc,token,amount,status,time,remark,blocknum,"
      "createTimeStamp,tradeType,toBalance)values(?,?,?,?,?,?,?,?,?,?,?,?)",
      c.hash, payer, to, token, amount, "1", now, remark, c.height, c.blockTime, "delegate-reward",
      c.Balance(to));
  if (!r) SOFT_OR_RETURN(r.error(), tradeText);
  auto d = c.bl.Exec(
      "insert into delegation_reward(validatorAddress,delegatorAddress,token,amount,status,"
      "widthDrawTime,blocknum,txhash,createTimeStamp) values(?,?,?,?,?,?,?,?,?)",
      payer, to, token, amount, "1", now, c.height, c.hash, c.blockTime);
  if (!d) SOFT_OR_RETURN(d.error(), rewardText);
  return {};
}

Result<void> delegateRewardLogic(Ctx& c) {
  return RewardLogic(c, c.A("from"), "委托", "领取委托奖励失败", "领取委托奖励入库失败");
}

Result<void> validatorCommissionRewardLogic(Ctx& c) {
  return RewardLogic(c, c.A("validator"), "佣金", "领取验证者奖励失败", "领取验证者奖励入库失败");
}

Result<void> createValidatorLogic(Ctx& c) {
  if (c.result != 1) return {};
  std::string now = c.Now(), validator = c.A("validator"), delegator = c.A("delegator");
  std::string token = c.A("token"), amount = c.A("amount");
  std::string balance = c.Balance(delegator);
  Delegation d = DelegationRow(c, validator, delegator, token, amount, c.A("shares"), now);
  if (auto id = sql::Insert(c.bl, d); !id) SOFT_OR_RETURN(id.error(), "委托保存记录失败");
  auto r = c.bl.Exec(
      "insert into trade_infor(blocknum,facc,tacc,token,amount,time,remark,txhash,status,"
      "createTimeStamp,tradeType,fromBalance) values(?,?,?,?,?,?,?,?,?,?,?,?)",
      c.height, delegator, validator, token, amount, now, "", c.hash, "1", c.blockTime, "bonded",
      balance);
  if (!r) SOFT_OR_RETURN(r.error(), "保存交易记录失败");
  return {};
}

struct Entry {
  std::string_view type;
  Writer writer;
};

const Entry kWriters[] = {
    {"copyright-create", copyrightCreateLogic},
    {"copyright-editor", copyrightEditorLogic},
    {"copyright-delete", copyrightDeleteLogic},
    {"copyright-down", copyrightDownLogic},
    {"copyright-bonus", copyrightBonusLogic},
    {"copyright-down-bonus-offer", copyrightDownAndBonusLogic},
    {"copyright-size-offer", copyrightSizeShareLogic},
    {"copyright-down-mortg", copyrightDownMortgLogic},
    {"bind-account", bindAccountLogic},
    {"bind-pay", bindPayLogic},
    {"coin-transfer", transferLogic},
    {"copyright-delegate", delegateLogic},
    {"delegator-unbonded", unDelegateLogic},
    {"delegator-reward", delegateRewardLogic},
    {"validator-reward", validatorCommissionRewardLogic},
    {"copyright-complain", copyrightComplainLogic},
    {"copyright-complain-response", copyrightComplainResponseLogic},
    {"copyright-complain-vote", copyrightComplainVoteLogic},
    {"validator_create", createValidatorLogic},
    {"mortgage-for-copyright", copyrightMortg},
    {"mortgage-for-copyright-award", miningAwardLogic},
    {"mortgage-for-copyright-mortg", miningMortgLogic},
    {"mortgage-for-copyright-mortg-status", miningMortgStatusLogic},
    {"mortgage-for-account-redeem", mortgRedeem},
    {"copyright-authorzie-active", authorzieActive},
    {"withdraw-community-reward", nullptr},
};

}  // namespace

Result<void> calculation(Ctx& c, const std::string& account) {
  auto rows = c.bl.Query("select  AVG(chargeRate)  from copyright where creator =? and status=1", account);
  if (!rows) {
    SOFT_OR_RETURN(rows.error(), "获取版权发布方平均佣金失败");
    return {};
  }
  if (rows->empty() || sql::IsNull(rows->rows[0][0])) return {};
  auto avg = sql::detail::ReadDouble(rows->rows[0][0]);
  if (!avg) {
    SOFT_OR_RETURN(avg.error(), "获取版权发布方平均佣金失败");
    return {};
  }
  auto r = c.bl.Exec("update bindinfo set rateAverage=? where creator =?",
                     platform::gotext::FormatFloat(*avg, 'g', -1), account);
  if (!r) SOFT_OR_RETURN(r.error(), "更新版权方平均佣金失败");
  return {};
}

void CalculationDue(Ctx& c, const std::string& account) {
  if (!c.rateDue) {
    (void)calculation(c, account);
    return;
  }
  if (std::find(c.rateDue->begin(), c.rateDue->end(), account) == c.rateDue->end()) {
    c.rateDue->push_back(account);
  }
}

Writer Find(std::string_view type) {
  for (const auto& e : kWriters) {
    if (e.type == type) return e.writer;
  }
  return nullptr;
}

bool Known(std::string_view type) {
  for (const auto& e : kWriters) {
    if (e.type == type) return true;
  }
  return false;
}

}  // namespace chain::db::blockchain::writers
