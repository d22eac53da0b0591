#include "framework/store/types/utils.h"

#include "platform/encoding/hex.h"

namespace framework::store::types {

Bytes PrefixEndBytes(ByteView prefix) {
  Bytes end(prefix.begin(), prefix.end());
  while (!end.empty()) {
    if (end.back() != 0xFF) {
      ++end.back();
      return end;
    }
    end.pop_back();
  }
  return end;
}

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
