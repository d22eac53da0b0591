// The store layer's vocabulary under the framework types' own names: the very same types and
// operations, so that modules name stores, keys and gas meters through one header.
#pragma once

#include "framework/store/types/gas.h"
#include "framework/store/types/store.h"
#include "framework/store/types/store_key.h"
#include "framework/store/types/utils.h"

namespace framework::types {

using store::types::CacheMultiStore;
using store::types::GasMeter;
using store::types::KVStore;
using store::types::KVStoreKey;
using store::types::MultiStore;
using store::types::StoreKey;
using store::types::TransientStoreKey;

using store::types::InclusiveEndBytes;
using store::types::KVStorePrefixIterator;
using store::types::KVStoreReversePrefixIterator;
using store::types::NewGasMeter;
using store::types::NewInfiniteGasMeter;
using store::types::NewKVStoreKey;
using store::types::NewKVStoreKeys;
using store::types::NewTransientStoreKey;
using store::types::NewTransientStoreKeys;

}  // namespace framework::types
