// Range helpers over store keys. Pure functions, safe from any thread.
#pragma once

#include <memory>

#include "framework/store/types/store.h"

namespace framework::store::types {

// The smallest byte string above every string that starts with `prefix`: the prefix without its
// trailing 0xFF bytes, its last byte increased by one. Empty (no upper bound) when the prefix is
// empty or made only of 0xFF bytes.
Bytes PrefixEndBytes(ByteView prefix);
// `bytes` followed by one zero byte: the smallest string above `bytes`, making an inclusive end.
Bytes InclusiveEndBytes(ByteView bytes);

// Every key of `store` that starts with `prefix`, ascending (descending).
std::unique_ptr<Iterator> KVStorePrefixIterator(KVStore& store, ByteView prefix);
std::unique_ptr<Iterator> KVStoreReversePrefixIterator(KVStore& store, ByteView prefix);

}  // namespace framework::store::types
