#include "framework/store/types/utils.h"

#include "platform/encoding/hex.h"
#include "platform/kv/prefix_db.h"

namespace framework::store::types {

Bytes PrefixEndBytes(ByteView prefix) { return platform::kv::PrefixEnd(prefix); }

Bytes InclusiveEndBytes(ByteView bytes) {
  Bytes out(bytes.begin(), bytes.end());
  out.push_back(0);
  return out;
}

std::unique_ptr<Iterator> KVStorePrefixIterator(KVStore& store, ByteView prefix) {
  return store.Iterator(prefix, PrefixEndBytes(prefix));
}

std::unique_ptr<Iterator> KVStoreReversePrefixIterator(KVStore& store, ByteView prefix) {
  return store.ReverseIterator(prefix, PrefixEndBytes(prefix));
}

std::string CommitID::String() const {
  return "CommitID{" + std::to_string(Version) + ":" + platform::encoding::HexEncodeUpper(Hash) + "}";
}

}  // namespace framework::store::types
