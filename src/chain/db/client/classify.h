// The user's resource folders in `.cl`: one tree of folders for own resources and one for
// bought resources (is_buy) per account, with the placement of resources in folders.
//
// Look-ups that find no row answer success with an empty row (uid 0); callers test uid > 0.
// Rename, delete and move act for a requesting account: another account's folder or placement
// reads as absent, so no request can change someone else's tree. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/db/blockchain/queries.h"
#include "chain/db/client/tables.h"
#include "platform/error.h"
#include "platform/sql/database.h"

namespace chain::db::client {

// The row `id` (any account), or uid 0. Failures other than "no row" are logged
// ("依据分类id查询失败") and returned.
platform::Result<CopyrightyClassify> QueryClassifyById(platform::sql::Database& cl, int64_t id);
// The row `id` when it belongs to `account`, else uid 0.
platform::Result<CopyrightyClassify> QueryClassifyByIdOf(platform::sql::Database& cl, int64_t id,
                                                         std::string_view account);
// The row of that account, name, parent and tree (any is_dir), or uid 0.
platform::Result<CopyrightyClassify> QueryClassifyByName(platform::sql::Database& cl,
                                                         std::string_view account,
                                                         std::string_view name, int64_t parentId,
                                                         int64_t isBuy);
// The placement row with that parent and resource (any account), or uid 0.
platform::Result<CopyrightyClassify> QueryClassifyByIdAndCopyrightId(platform::sql::Database& cl,
                                                                     int64_t parentId,
                                                                     int64_t copyrightUid);
// The same, among one account's rows only.
platform::Result<CopyrightyClassify> QueryClassifyByIdAndCopyrightId(platform::sql::Database& cl, int64_t parentId,
                                                                     int64_t copyrightUid, const std::string& account);
// True when row `otherId` is a direct child of folder `folderId`; false when it is not or
// does not exist.
platform::Result<bool> QueryClassifyListByParent(platform::sql::Database& cl, int64_t folderId,
                                                 int64_t otherId);
// The folder rows (is_dir 1) of that account, parent and tree.
platform::Result<std::vector<CopyrightyClassify>> QueryClassifyListByParentId(
    platform::sql::Database& cl, std::string_view account, int64_t parentId, int64_t isBuy);

// Inserts a folder row and answers its uid; a second folder of the same name under the same
// parent in the same tree fails on the table's uniqueness.
platform::Result<int64_t> ClassifyMkdir(platform::sql::Database& cl, std::string_view name,
                                        std::string_view account, int64_t parentId, int64_t isBuy,
                                        int64_t now);
// Renames the account's folder `id` and refreshes its time; fails when the account has no row
// `id`.
platform::Result<void> ClassifyMkdirModify(platform::sql::Database& cl, std::string_view name,
                                           int64_t id, std::string_view account, int64_t now);
// Deletes the account's folder `id` with every sub-folder and placement below it, whoever
// filed them there (the resources themselves stay); another account's folder is left alone. Each folder is visited once, so a stored loop ends the walk. A
// failed read of sub-folders is logged ("查询版权分类信息失败") and the deletion goes on; the
// error of the last delete statement is answered.
platform::Result<void> ClassifyDelete(platform::sql::Database& cl, int64_t id,
                                      std::string_view account);
// Places a resource in the account's folder `targetId` (0 the top level): with placementId < 1
// a placement row is inserted, otherwise the account's placement row placementId gets the new
// parent. Another account's target folder or placement row fails with kClassifyNotExist.
inline constexpr std::string_view kClassifyNotExist = "classify not exist";
platform::Result<void> MoveCopyright(platform::sql::Database& cl, int64_t targetId,
                                     int64_t placementId, int64_t copyrightUid,
                                     std::string_view account, int64_t isBuy, int64_t now);

// The resources of the account's tree that stand in some folder (parent_id != 0).
platform::Result<std::vector<int64_t>> QueryHasClassifyCopyright(platform::sql::Database& cl,
                                                                 std::string_view account,
                                                                 int64_t isBuy);
// The resources placed in folder `id`.
platform::Result<std::vector<int64_t>> QueryHasClassifyCopyrightByClassifyId(
    platform::sql::Database& cl, int64_t id);
// The number of placement rows of folder `id`.
platform::Result<int64_t> CountClassifyPlacements(platform::sql::Database& cl, int64_t id);

// Folder listings, across the two files: the placements come from `.cl`, the resources from
// `.bl`.
// One page of the on-chain resources placed in folder `id` (the account's own unless
// isBuy is 1); total is the folder's number of placement rows.
platform::Result<blockchain::CopyrightPage> QueryCopyrightByClassify(
    platform::sql::Database& cl, platform::sql::Database& bl, std::string_view account,
    blockchain::ResourceOrder order, int64_t id, blockchain::Page page, int64_t isBuy);
// The account's own on-chain resources in no folder.
platform::Result<blockchain::CopyrightPage> QueryCopyrightNotInClassify(
    platform::sql::Database& cl, platform::sql::Database& bl, std::string_view account,
    blockchain::ResourceOrder order, blockchain::Page page, int64_t isBuy);
// The account's bought on-chain resources in no folder.
platform::Result<blockchain::CopyrightPage> QueryBuyCopyrightNotInClassify(
    platform::sql::Database& cl, platform::sql::Database& bl, std::string_view account,
    blockchain::ResourceOrder order, blockchain::Page page, int64_t isBuy);

}  // namespace chain::db::client
