#include "chain/db/client/classify.h"

#include <set>

#include "chain/db/log.h"
#include "platform/sql/orm.h"

namespace chain::db::client {

namespace sql = platform::sql;
using platform::Err;
using platform::Result;

namespace {

Result<CopyrightyClassify> OneOrEmpty(sql::Database& cl, const sql::Cond& cond) {
  auto row = sql::Get<CopyrightyClassify>(cl, cond, {sql::Asc("uid")});
  if (!row) {
    IndexLog()->Error("依据分类id查询失败", {"err", row.error().Text()});
    return Err(row.error());
  }
  return *row ? **row : CopyrightyClassify{};
}

Result<std::vector<int64_t>> Uids(sql::Database& cl, const sql::SqlText& q) {
  auto rows = cl.Query(q);
  if (!rows) return Err(rows.error());
  std::vector<int64_t> out;
  for (const auto& r : rows->rows) {
    auto v = sql::detail::ReadInt64(r.at(0));
    if (!v) return Err(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace

Result<CopyrightyClassify> QueryClassifyById(sql::Database& cl, int64_t id) {
  return OneOrEmpty(cl, sql::Where("uid = ?", id));
}

Result<CopyrightyClassify> QueryClassifyByIdOf(sql::Database& cl, int64_t id,
                                               std::string_view account) {
  return OneOrEmpty(cl, sql::Where("uid = ?", id).And("account = ?", account));
}

Result<CopyrightyClassify> QueryClassifyByName(sql::Database& cl, std::string_view account,
                                               std::string_view name, int64_t parentId,
                                               int64_t isBuy) {
  return OneOrEmpty(cl, sql::Where("account = ?", account)
                            .And("classify_name = ?", name)
                            .And("is_buy = ?", isBuy)
                            .And("parent_id = ?", parentId));
}

Result<CopyrightyClassify> QueryClassifyByIdAndCopyrightId(sql::Database& cl, int64_t parentId,
                                                           int64_t copyrightUid) {
  return OneOrEmpty(cl,
                    sql::Where("parent_id = ?", parentId).And("copyright_uid = ?", copyrightUid));
}

Result<CopyrightyClassify> QueryClassifyByIdAndCopyrightId(sql::Database& cl, int64_t parentId,
                                                           int64_t copyrightUid, const std::string& account) {
  return OneOrEmpty(cl, sql::Where("parent_id = ?", parentId)
                            .And("copyright_uid = ?", copyrightUid)
                            .And("account = ?", account));
}

Result<bool> QueryClassifyListByParent(sql::Database& cl, int64_t folderId, int64_t otherId) {
  auto row = OneOrEmpty(cl, sql::Where("uid = ?", otherId).And("parent_id = ?", folderId));
  if (!row) return Err(row.error());
  return row->Uid > 0;
}

Result<std::vector<CopyrightyClassify>> QueryClassifyListByParentId(sql::Database& cl,
                                                                    std::string_view account,
                                                                    int64_t parentId,
                                                                    int64_t isBuy) {
  return sql::Find<CopyrightyClassify>(cl, sql::Where("account = ?", account)
                                               .And("parent_id = ?", parentId)
                                               .And("is_buy = ?", isBuy)
                                               .And("is_dir = 1"));
}

Result<int64_t> ClassifyMkdir(sql::Database& cl, std::string_view name, std::string_view account,
                              int64_t parentId, int64_t isBuy, int64_t now) {
  CopyrightyClassify row;
  row.ParentId = parentId;
  row.ClassifyName = std::string(name);
  row.Account = std::string(account);
  row.CreatetimeStamp = now;
  row.IsDir = 1;
  row.IsBuy = isBuy;
  return sql::Insert(cl, row);
}

Result<void> ClassifyMkdirModify(sql::Database& cl, std::string_view name, int64_t id,
                                 std::string_view account, int64_t now) {
  auto row = QueryClassifyByIdOf(cl, id, account);
  if (!row) return Err(row.error());
  if (row->Uid < 1) return Err("sql: no row found to update: classify " + std::to_string(id));
  row->ClassifyName = std::string(name);
  row->CreatetimeStamp = now;
  auto u = sql::Update(cl, *row);
  if (!u) return Err(u.error());
  return {};
}

Result<void> ClassifyDelete(sql::Database& cl, int64_t id, std::string_view account) {
  auto root = QueryClassifyByIdOf(cl, id, account);
  if (!root) return Err(root.error());
  if (root->Uid < 1) return {};  // nothing of this account to delete
  // Depth-first over the folders below, each visited once; deleting children before parents
  // keeps the order of the recursive form. Once the folder is the account's, everything below
  // it goes, whoever filed it there, so that no row is left under a folder that is gone.
  std::set<int64_t> seen{id};
  std::vector<int64_t> order;
  std::vector<int64_t> stack{id};
  while (!stack.empty()) {
    int64_t cur = stack.back();
    stack.pop_back();
    order.push_back(cur);
    auto subs = sql::Find<CopyrightyClassify>(
        cl, sql::Where("parent_id = ?", cur).And("is_dir = 1"));
    if (!subs) {
      IndexLog()->Error("查询版权分类信息失败", {"err", subs.error().Text()});
      continue;
    }
    for (const auto& s : *subs) {
      if (seen.insert(s.Uid).second) stack.push_back(s.Uid);
    }
  }
  Result<void> last;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto d = cl.Exec("delete from copyright_classify where uid=? or parent_id =?", *it, *it);
    last = d ? Result<void>() : Result<void>(Err(d.error()));
  }
  return last;
}

Result<void> MoveCopyright(sql::Database& cl, int64_t targetId, int64_t placementId,
                           int64_t copyrightUid, std::string_view account, int64_t isBuy,
                           int64_t now) {
  if (targetId > 0) {
    auto target = QueryClassifyByIdOf(cl, targetId, account);
    if (!target) return Err(target.error());
    if (target->Uid < 1 || target->IsDir != 1) return Err(std::string(kClassifyNotExist));
  }
  if (placementId < 1) {
    CopyrightyClassify row;
    row.Account = std::string(account);
    row.ParentId = targetId;
    row.CopyrightUid = copyrightUid;
    row.CreatetimeStamp = now;
    row.IsDir = 0;
    row.IsBuy = isBuy;
    auto id = sql::Insert(cl, row);
    if (!id) return Err(id.error());
    return {};
  }
  auto u = cl.Exec("update copyright_classify set parent_id = ? where uid = ? and account = ?",
                   targetId, placementId, account);
  if (!u) return Err(u.error());
  if (u->rows_affected == 0) return Err(std::string(kClassifyNotExist));
  return {};
}

Result<std::vector<int64_t>> QueryHasClassifyCopyright(sql::Database& cl, std::string_view account,
                                                       int64_t isBuy) {
  return Uids(cl, sql::SqlText("select copyright_uid as uid from copyright_classify where "
                               "account=? and is_dir =0 and is_buy=? and parent_id != 0",
                               account, isBuy));
}

Result<std::vector<int64_t>> QueryHasClassifyCopyrightByClassifyId(sql::Database& cl, int64_t id) {
  return Uids(cl, sql::SqlText("select copyright_uid as uid from copyright_classify where "
                               "parent_id=? and is_dir=0",
                               id));
}

Result<int64_t> CountClassifyPlacements(sql::Database& cl, int64_t id) {
  return sql::Count<CopyrightyClassify>(cl, sql::Where("parent_id = ?", id).And("is_dir = 0"));
}

Result<blockchain::CopyrightPage> QueryCopyrightByClassify(sql::Database& cl, sql::Database& bl,
                                                           std::string_view account,
                                                           blockchain::ResourceOrder order,
                                                           int64_t id, blockchain::Page page,
                                                           int64_t isBuy) {
  auto uids = QueryHasClassifyCopyrightByClassifyId(cl, id);
  if (!uids) return Err(uids.error());
  auto list = isBuy == 1 ? blockchain::QueryCopyrightListFromBuy(bl, *uids, order, page)
                         : blockchain::QueryCopyrightList(bl, *uids, order, account, page);
  if (!list) return Err(list.error());
  auto total = CountClassifyPlacements(cl, id);
  if (!total) return Err(total.error());
  return blockchain::CopyrightPage{*total, std::move(*list)};
}

Result<blockchain::CopyrightPage> QueryCopyrightNotInClassify(sql::Database& cl, sql::Database& bl,
                                                              std::string_view account,
                                                              blockchain::ResourceOrder order,
                                                              blockchain::Page page,
                                                              int64_t isBuy) {
  auto uids = QueryHasClassifyCopyright(cl, account, isBuy);
  if (!uids) return Err(uids.error());
  return blockchain::QueryCopyrightListByPage(bl, account, *uids, order, page);
}

Result<blockchain::CopyrightPage> QueryBuyCopyrightNotInClassify(
    sql::Database& cl, sql::Database& bl, std::string_view account,
    blockchain::ResourceOrder order, blockchain::Page page, int64_t isBuy) {
  auto uids = QueryHasClassifyCopyright(cl, account, isBuy);
  if (!uids) return Err(uids.error());
  return blockchain::QueryBuyCopyrightListByPage(bl, account, *uids, order, page);
}

}  // namespace chain::db::client
