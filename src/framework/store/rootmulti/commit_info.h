// What a root multistore records for each committed version: the version and the commit id of
// every persistent store by name. Its hash, the application hash, is the simple Merkle hash of
// the map from store name to the store's commit hash: leaves are the name and the SHA-256 of the
// hash, each length-prefixed, sorted by name; leaf hash SHA-256(0x00 | leaf), inner hash
// SHA-256(0x01 | left | right), split at the largest power of two below the count.
//
// Stored form: the bare Amino encoding of {1: Version, 2: StoreInfos} with each store info
// {1: Name, 2: Core {1: CommitID {1: Version, 2: Hash}}}. Values; any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/store/types/store.h"

namespace platform::amino {
class Codec;
}

namespace framework::store::rootmulti {

using types::Bytes;
using types::ByteView;

// The store-info layout as stored: the commit id sits inside a core record.
struct StoreCore {
  types::CommitID CommitID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rootmulti.storeCore", a::Field(1, "commit_id", &StoreCore::CommitID));
  }
};
struct StoreInfoForm {
  std::string Name;
  StoreCore Core;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rootmulti.storeInfo", a::Field(1, "name", &StoreInfoForm::Name),
                     a::Field(2, "core", &StoreInfoForm::Core));
  }
};

struct StoreInfo {
  std::string Name;
  types::CommitID CommitID;

  // Encoded as its stored layout.
  StoreInfoForm MarshalAmino() const { return StoreInfoForm{Name, StoreCore{CommitID}}; }
  platform::Result<void> UnmarshalAmino(StoreInfoForm f) {
    Name = std::move(f.Name);
    CommitID = std::move(f.Core.CommitID);
    return {};
  }
  friend bool operator==(const StoreInfo&, const StoreInfo&) = default;
};

struct CommitInfo {
  int64_t Version = 0;
  std::vector<StoreInfo> StoreInfos;

  Bytes Hash() const;
  types::CommitID CommitID() const { return types::CommitID{Version, Hash()}; }
  Bytes Encode() const;
  static platform::Result<CommitInfo> Decode(ByteView data);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("rootmulti.commitInfo", a::Field(1, "version", &CommitInfo::Version),
                     a::Field(2, "store_infos", &CommitInfo::StoreInfos));
  }
};

// The simple Merkle root of `items` (empty for none), as the engine computes it.
Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items);
// The simple Merkle hash of the store infos by name (the application hash); an error when two
// infos share a name (the map would hide one of them).
platform::Result<Bytes> StoreInfosHash(const std::vector<StoreInfo>& infos);

// The Amino codec of the multistore's records: nothing registered; read-only.
const platform::amino::Codec& Codec();

}  // namespace framework::store::rootmulti
