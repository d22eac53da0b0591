// Transaction searches on arbitrary query text (what the "tx_search" route passes on) over a
// small index whose keys include awkward ones: every query that parses must give a list or an
// error, never a crash, and a list must be in height, then index order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/libs/pubsub/query/query.h"
#include "engine/state/txindex/kv/kv.h"
#include "platform/kv/mem_db.h"

namespace {

std::shared_ptr<engine::state::txindex::kv::TxIndex> Index() {
  auto db = platform::kv::NewMemDB();
  const platform::Bytes hash(32, 0xAB);
  for (const char* key :
       {"tx.height/1/1/0", "tx.height/2/2/0", "tx.height/x/1/0", "tx.height/9223372036854775807/1/1",
        "tx.height/-5/3/0", "transfer.recipient/a1/1/0", "transfer.recipient/a/b/1/0",
        "transfer.recipient//1/0", "transfer.recipient/ba/2/0", "a.b/c/d/e", "a.b/", "/", "///"}) {
    (void)db->Set(platform::AsBytes(key), hash);
  }
  (void)db->Set(hash, platform::Bytes{0xFF, 0x01});  // a result record that does not decode
  return engine::state::txindex::kv::NewTxIndex(db, {engine::state::txindex::kv::IndexAllEvents()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto idx = Index();
  std::string text(reinterpret_cast<const char*>(data), size);
  auto q = engine::libs::pubsub::query::Query::New(text);
  if (!q) return 0;
  auto found = idx->Search(**q);
  if (!found) return 0;
  for (size_t i = 1; i < found->size(); ++i) {
    const auto& a = (*found)[i - 1];
    const auto& b = (*found)[i];
    if (a->Height > b->Height || (a->Height == b->Height && a->Index > b->Index)) std::abort();
  }
  return 0;
}
