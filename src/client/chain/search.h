// Chain calls of search, publishers and their bindings, and the sensitive-word lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/chain/bridge.h"
#include "client/chain/records.h"

namespace client::chain {

template <class T>
struct SearchPage {
  int64_t total = 0;
  std::vector<T> rows;
  std::vector<std::string> words;
};

// POST copyright/queryCopyrightAuthorList (`HttpCall`).
platform::Result<SearchPage<AuthorRes>> SearchAuthor(const Bridge& b, const std::string& name,
                                                     const std::string& sort_type, const std::string& page,
                                                     const std::string& page_size);
// POST copyright/queryCopyrightListByName (`HttpCall`).
platform::Result<SearchPage<SearchByNameRes>> SearchSourceByName(const Bridge& b, const std::string& name,
                                                                 const std::string& ex_type,
                                                                 const std::string& sort_type,
                                                                 const std::string& page,
                                                                 const std::string& page_size);

struct ResourcesPage {
  int64_t total = 0;
  ResourcesResponse res;
};
// POST copyright/queryResource (`HttpCall`): the envelope's data read with `UnmarshalData`.
platform::Result<ResourcesPage> Resources(const Bridge& b, const std::string& name, const std::string& sort_type,
                                          const std::string& page, const std::string& page_size);

// POST copyright/queryBindInfo/{address} (direct): the decoded answer, whose id is empty when
// the address is bound to no publisher.
platform::Result<Publisher> BoundPublisher(const Bridge& b, const std::string& address);
// BoundPublisher, an empty id being `PublisherNotFoundErr`.
platform::Result<Publisher> GetPublisher(const Bridge& b, const std::string& address);
// POST copyright/bindAccount (direct): the transaction hash.
platform::Result<std::string> BindAccountSign(const Bridge& b, const std::string& account, const std::string& id,
                                              const std::string& intro, const std::string& key_name,
                                              const std::string& password);
// GET copyright/queryBindInfoByIdOrItro/{text} (direct).
platform::Result<std::vector<BindInfo>> QueryBindInfor(const Bridge& b, const std::string& text);

struct TopPublisherPage {
  std::vector<TopPublisher> rows;
  int64_t total = 0;
};
// POST copyright/queryCopyrightListById (`HttpCall`).
platform::Result<TopPublisherPage> QueryCopyrightListById(const Bridge& b, const std::string& id,
                                                          const std::string& name, const std::string& page,
                                                          const std::string& page_size);
// GET copyright/queryTopCopyrightList/{count} (direct).
platform::Result<std::vector<TopPublisher>> QueryTopCopyrightList(const Bridge& b, const std::string& count);
// GET copyright/queryTopCopyrightListById/{count}/{id} (direct).
platform::Result<std::vector<TopPublisher>> QueryTopCopyrightListById(const Bridge& b, const std::string& id,
                                                                      const std::string& count);
// POST copyright/queryCopyrightListByIdOrAccount/{count}/{value} (direct).
platform::Result<std::vector<TopPublisher>> QueryCopyrightListByIdOrAccount(const Bridge& b,
                                                                            const std::string& count,
                                                                            const std::string& value);

// POST copyright/sensitive/query (`HttpCall`).
platform::Result<SensitiveRecord> GetSensitive(const Bridge& b);
// POST copyright/sensitive/save (`HttpCall`).
platform::Result<RouteRecord> UpdateSensitive(const Bridge& b, const std::string& words, const std::string& status);

}  // namespace client::chain
