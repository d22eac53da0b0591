// Chain calls of copyright resources: registration, look-ups, editing, buying and deleting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/chain/bridge.h"
#include "client/chain/records.h"

namespace client::chain {

// POST copyright/copyrightOriginHash/{hash} (`HttpCall`).
platform::Result<RouteRecord> GetCopyrightByRawDataHash(const Bridge& b, const std::string& raw_hash);

struct PublishCount {
  std::string date_str;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    return pj::Fields("copyright.PublishCount", pj::Field("date_str", &PublishCount::date_str),
                      pj::Field("count", &PublishCount::count));
  }
};
// POST copyright/publishCount (`HttpCall`): the day's date and publication count.
platform::Result<PublishCount> GetCopyrightSpace(const Bridge& b);

// GET copyright/query/{hash} (direct): the first copyright record, its files decoded.
platform::Result<CPQuery> CopyrightQuery(const Bridge& b, const std::string& hash);

struct SellPage {
  std::vector<SellList> rows;
  int64_t total = 0;
};
// POST copyright/sellList (direct).
platform::Result<SellPage> QueryCopyrightSellList(const Bridge& b, const std::string& hash, int page, int page_size);

// POST copyright/queryCopyrightByDataHashAndCreator (`HttpCall`).
platform::Result<FormatInfo> InfoWithCreator(const Bridge& b, const std::string& creator, const std::string& hash);

struct SharedSourcePage {
  int64_t total = 0;
  std::vector<SharedSourceRes> rows;
};
// POST copyright/copyrightAndShareList (`HttpCall`): "1" registered, "2" bought, "0" both.
platform::Result<SharedSourcePage> MySource(const Bridge& b, const std::string& account, const std::string& selection,
                                            const std::string& page, const std::string& page_size);

struct EditSourceReq {
  std::string account, key_name, password, data_hash, coin, title, charge_rate, finish_time, publish_time, author;
};
// POST copyright/editorCopyright (`HttpCall`): the transaction hash.
platform::Result<std::string> EditSource(const Bridge& b, const EditSourceReq& req);

// POST copyright/downAndBonusCopyright (`HttpCall`).
platform::Result<TxReply> RewardBuy(const Bridge& b, const std::string& hash, const std::string& account,
                                    const std::string& key_name, const std::string& password,
                                    const std::string& contribution);

// POST copyright/deleteCopyright (direct).
platform::Result<TxReply> DeleteCopyRightSign(const Bridge& b, const std::string& account, const std::string& hash,
                                              const std::string& coin, const std::string& key_name,
                                              const std::string& password);

// POST copyright/queryResourceAndAccountRelation/{address}/{hash} (direct, 3 s): 2 author,
// 1 purchaser, 0 neither.
platform::Result<int> RelationCopyrightWithAccount(const Bridge& b, const std::string& address,
                                                   const std::string& hash);

// POST copyright/queryResourceByDataHash/{hash} (`HttpCall`).
platform::Result<ResourceByHash> QueryResourceByDataHash(const Bridge& b, const std::string& hash);

// The registration of a resource.
struct CreateCopyrightReq {
  std::string account, key_name, password;
  std::string data_hash, pre_hash, resource_type, coin, name;
  util::files::Files files;
  int64_t size = 0;
  int64_t create_time = 0;
  std::string res_password;  // the resource's 64-character password group
  std::string charge_rate;
  int64_t finish_time = 0;
  int64_t publish_time = 0;
  std::string author, origin_data_hash;
  int64_t classify_uid = 0;
  std::string ext, publish_price;
};
// POST copyright/createCopyright (`HttpCall`, transaction).
platform::Result<TxReply> CreateCopyright(const Bridge& b, const CreateCopyrightReq& req);

}  // namespace client::chain
