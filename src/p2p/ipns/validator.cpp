#include "p2p/ipns/validator.h"

namespace p2p::ipns {

namespace {

// The record's name: the peer ID whose raw bytes follow "/ipns/".
Result<core::peer::ID> NameOfKey(std::string_view key) {
  auto split = p2p::record::SplitKey(key);
  if (!split || split->first != "ipns") return std::unexpected(ErrKeyFormat());
  auto id = core::peer::IDFromBytes(platform::AsBytes(split->second));
  if (!id) return std::unexpected(ErrKeyFormat());
  return *id;
}

}  // namespace

Result<void> Validator::Validate(std::string_view key, platform::ByteView value) {
  IpnsEntry e;
  if (value.size() > kMaxRecordSize) return std::unexpected(ErrRecordSize());
  if (!e.Unmarshal(value)) return std::unexpected(ErrBadRecord());
  auto id = NameOfKey(key);
  if (!id) return std::unexpected(id.error());
  auto pk = ExtractPublicKey(*id, e);
  if (!pk) return std::unexpected(pk.error());
  // The key: embedded in the record, else inlined in the name, else known to the peer store.
  core::crypto::PubKeyPtr pub = *pk;
  if (!pub) {
    if (auto inl = core::peer::ExtractPublicKey(*id)) pub = *inl;
  }
  if (!pub && keys_) {
    pub = keys_(*id);
    if (pub && !core::peer::MatchesPublicKey(*id, *pub)) return std::unexpected(ErrPublicKeyMismatch());
  }
  if (!pub) return std::unexpected(ErrPublicKeyNotFound());
  return ipns::Validate(*pub, e);
}

Result<int> Validator::Select(std::string_view, const std::vector<platform::Bytes>& values) {
  int best = -1;
  IpnsEntry bestRec;
  for (size_t i = 0; i < values.size(); ++i) {
    IpnsEntry e;
    if (!e.Unmarshal(values[i])) continue;
    if (!GetEOL(e)) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      bestRec = std::move(e);
      continue;
    }
    auto c = Compare(e, bestRec);
    if (c && *c > 0) {
      best = static_cast<int>(i);
      bestRec = std::move(e);
    }
  }
  if (best < 0) return platform::Err("no usable records in given set");
  return best;
}

}  // namespace p2p::ipns
