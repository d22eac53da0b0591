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
  core::crypto::PubKeyPtr key_ = *pk;
  if (!key_) {
    if (auto inl = core::peer::ExtractPublicKey(*id)) key_ = *inl;
  }
  if (!key_ && keys_) {
    key_ = keys_(*id);
    if (key_ && !core::peer::MatchesPublicKey(*id, *key_)) return std::unexpected(ErrPublicKeyMismatch());
  }
  if (!key_) return std::unexpected(ErrPublicKeyNotFound());
  return ipns::Validate(*key_, e);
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
