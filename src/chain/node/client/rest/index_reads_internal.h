// What the index-reading routes share among their source files: the read access to the chain
// event index and the reading of a request body.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "chain/node/client/rest/common.h"
#include "platform/sql/database.h"
#include "platform/sql/read_pool.h"

namespace chain::node::client::rest {

// A read-only connection of the chain event index's read pool; keep it for the request only.
platform::Result<platform::sql::Reader> IndexReader(const Services& s);
// The rows of `stmt` as chain::db::FormatRows writes them.
platform::Result<std::string> ReadFormatted(const Services& s, const platform::sql::SqlText& stmt);
// The first value of the first row of `stmt` as an integer (0 for no row or NULL).
platform::Result<int64_t> ReadCount(const Services& s, const platform::sql::SqlText& stmt);
// ReadCount kept per state of `tables`, the tables `stmt` reads (see chain/db/read_cache.h).
platform::Result<int64_t> CachedCount(const Services& s, const platform::sql::SqlText& stmt,
                                      std::initializer_list<std::string_view> tables);
// A refusal record that keeps the data already read.
void WriteRecordFailWithData(ResponseWriter& w, const CLIContext& ctx, int httpStatus, std::string_view message,
                             std::string data);

// Decodes the body as Amino JSON into `req`; false when the decoding step answered.
template <class T>
bool DecodeBody(ResponseWriter& w, Request& r, const CLIContext& ctx, T& req) {
  std::string body;
  return ReadBodyAndDecode(w, r, ctx, body, [&](const std::string& b) { return ctx.Codec->UnmarshalJSON(b, req); });
}

}  // namespace chain::node::client::rest
