#include "framework/store/rootmulti/commit_info.h"

#include <fmt/format.h>

#include <map>

#include "engine/crypto/merkle/simple_tree.h"
#include "platform/amino/amino.h"

namespace framework::store::rootmulti {

const platform::amino::Codec& Codec() {
  static const platform::amino::Codec* cdc = [] {
    auto* c = new platform::amino::Codec();  // lives for the whole process
    c->Seal();
    return c;
  }();
  return *cdc;
}

Bytes SimpleHashFromByteSlices(const std::vector<Bytes>& items) {
  return engine::crypto::merkle::SimpleHashFromByteSlices(items);
}

platform::Result<Bytes> StoreInfosHash(const std::vector<StoreInfo>& infos) {
  std::map<std::string, Bytes> m;
  for (const auto& si : infos) {
    if (!m.emplace(si.Name, si.CommitID.Hash).second) {
      return platform::Err(fmt::format("duplicate store name {}", si.Name));
    }
  }
  return engine::crypto::merkle::SimpleHashFromMap(m);
}

Bytes CommitInfo::Hash() const {
  // Names are unique here: the multistore refuses to mount two stores under one name.
  std::map<std::string, Bytes> m;
  for (const auto& si : StoreInfos) m[si.Name] = si.CommitID.Hash;
  return engine::crypto::merkle::SimpleHashFromMap(m);
}

Bytes CommitInfo::Encode() const { return Codec().MustMarshalBinaryBare(*this); }

platform::Result<CommitInfo> CommitInfo::Decode(ByteView data) {
  CommitInfo ci;
  if (auto r = Codec().UnmarshalBinaryBare(data, ci); !r) return std::unexpected(r.error());
  return ci;
}

}  // namespace framework::store::rootmulti
