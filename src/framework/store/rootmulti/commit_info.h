// What a root multistore records for each committed version: the version and the commit id of
// every persistent store by name. Its hash, the application hash, is the simple Merkle hash of
// the map from store name to the store's commit hash: leaves are the name and the SHA-256 of the
// hash, each length-prefixed, sorted by name; leaf hash SHA-256(0x00 | leaf), inner hash
// SHA-256(0x01 | left | right), split at the largest power of two below the count.
#pragma once

#include <string>
#include <vector>

#include "framework/store/types/store.h"

namespace framework::store::rootmulti {

using types::Bytes;
using types::ByteView;

struct StoreInfo {
  std::string Name;
  types::CommitID CommitID;
};

struct CommitInfo {
  int64_t Version = 0;
  std::vector<StoreInfo> StoreInfos;

  Bytes Hash() const;
  types::CommitID CommitID() const { return types::CommitID{Version, Hash()}; }
  // The stored form (Amino binary layout of {Version, StoreInfos{Name, Core{CommitID}}}).
  Bytes Encode() const;
  static platform::Result<CommitInfo> Decode(ByteView data);
};

// The simple Merkle root of `items` (empty for none), as the engine computes it.
Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items);

}  // namespace framework::store::rootmulti
