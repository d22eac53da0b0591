// How many peers the torrent DHT crawler has seen for each of a list of info hashes: the hashes
// are handed to the crawler, the request waits for it (five seconds unless the services say
// otherwise), then reads what it found.

#include <chrono>
#include <thread>

#include "chain/db/dht/search.h"
#include "chain/node/client/rest/common.h"
#include "chain/node/client/rest/index_reads.h"
#include "chain/node/client/rest/index_reads_internal.h"
#include "platform/json/writer.h"

namespace chain::node::client::rest {

namespace {

struct dhtRequestStruct {
  std::vector<std::string> HashArray;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rest.dhtRequestStruct", a::Field(1, "hash_array", &dhtRequestStruct::HashArray));
  }
};

}  // namespace

Handler queryDhtNodeInfor(CLIContext ctx, ServicesPtr s) {
  const std::chrono::milliseconds wait = s->crawlerWait;
  return [ctx, wait](Request& r, ResponseWriter& w) {
    dhtRequestStruct req;
    if (!DecodeBody(w, r, ctx, req)) return;
    chain::db::dht::SeachHash(req.HashArray);
    // The request's own thread waits; the server serves other connections meanwhile.
    if (wait > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(wait);
    const auto counts = chain::db::dht::QueryHashSearchInfor(req.HashArray);
    platform::json::Writer jw;
    jw.BeginObject();
    for (const auto& [hash, n] : counts) {
      jw.Key(hash);
      jw.Int(n);
    }
    jw.EndObject();
    auto data = jw.Finish();
    if (!data) return WriteSensitiveRecordFail(w, ctx, 400, MarshalError);
    framework::types::rest::PostProcessResponseBare(w, ctx, querySensitive{1, "", std::move(*data)});
  };
}

}  // namespace chain::node::client::rest
