#include "engine/types/protobuf.h"

#include <algorithm>
#include <typeinfo>

#include <fmt/format.h>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/sr25519/sr25519.h"

namespace engine::types {

namespace {

platform::proto::Time ProtoTime(const platform::gotext::Time& t) {
  return platform::proto::Time::Unix(t.UnixSeconds(), t.Nanosecond());
}

template <size_t N>
platform::Bytes Raw(const std::array<uint8_t, N>& a) {
  return platform::Bytes(a.begin(), a.end());
}

template <class K, size_t N>
platform::Result<crypto::PubKeyPtr> KeyOfSize(const platform::Bytes& data, std::string_view name) {
  if (data.size() != N) {
    return platform::Err(fmt::format("invalid size for {}. Got {}, expected {}", name, data.size(), N));
  }
  auto k = std::make_shared<K>();
  std::copy(data.begin(), data.end(), k->key.begin());
  return crypto::PubKeyPtr(std::move(k));
}

}  // namespace

namespace tm2pb {

abci::types::BlockID BlockID(const types::BlockID& id) {
  abci::types::BlockID out;
  out.Hash = id.Hash;
  out.PartsHeader.Total = static_cast<int32_t>(id.PartsHeader.Total);
  out.PartsHeader.Hash = id.PartsHeader.Hash;
  return out;
}

abci::types::Header Header(const types::Header& h) {
  abci::types::Header out;
  out.Version.Block = h.Version.Block;
  out.Version.App = h.Version.App;
  out.ChainID = h.ChainID;
  out.Height = h.Height;
  out.Time = ProtoTime(h.Time);
  out.LastBlockId = BlockID(h.LastBlockID);
  out.LastCommitHash = h.LastCommitHash;
  out.DataHash = h.DataHash;
  out.ValidatorsHash = h.ValidatorsHash;
  out.NextValidatorsHash = h.NextValidatorsHash;
  out.ConsensusHash = h.ConsensusHash;
  out.AppHash = h.AppHash;
  out.LastResultsHash = h.LastResultsHash;
  out.EvidenceHash = h.EvidenceHash;
  out.ProposerAddress = h.ProposerAddress;
  return out;
}

abci::types::PubKey PubKey(const crypto::PubKey& key) {
  abci::types::PubKey out;
  if (const auto* k = dynamic_cast<const crypto::ed25519::PubKeyEd25519*>(&key)) {
    out.Type = kABCIPubKeyTypeEd25519;
    out.Data = Raw(k->key);
  } else if (const auto* k = dynamic_cast<const crypto::sr25519::PubKeySr25519*>(&key)) {
    out.Type = kABCIPubKeyTypeSr25519;
    out.Data = Raw(k->key);
  } else if (const auto* k = dynamic_cast<const crypto::secp256k1::PubKeySecp256k1*>(&key)) {
    out.Type = kABCIPubKeyTypeSecp256k1;
    out.Data = Raw(k->key);
  } else {
    throw platform::Panic(fmt::format("unknown pubkey type: {} {}", key.String(), typeid(key).name()));
  }
  return out;
}

abci::types::Validator Validator(const types::Validator& v) {
  abci::types::Validator out;
  out.Address = v.PubKey->Address();
  out.Power = v.VotingPower;
  return out;
}

abci::types::ValidatorUpdate ValidatorUpdate(const types::Validator& v) {
  abci::types::ValidatorUpdate out;
  out.PubKey = PubKey(*v.PubKey);
  out.Power = v.VotingPower;
  return out;
}

std::vector<abci::types::ValidatorUpdate> ValidatorUpdates(const ValidatorSet& vals) {
  std::vector<abci::types::ValidatorUpdate> out;
  out.reserve(vals.Validators.size());
  for (const auto& v : vals.Validators) out.push_back(ValidatorUpdate(*v));
  return out;
}

abci::types::ConsensusParams ConsensusParams(const types::ConsensusParams& p) {
  abci::types::ConsensusParams out;
  out.Block.emplace();
  out.Block->MaxBytes = p.Block.MaxBytes;
  out.Block->MaxGas = p.Block.MaxGas;
  out.Evidence.emplace();
  out.Evidence->MaxAgeNumBlocks = p.Evidence.MaxAgeNumBlocks;
  out.Evidence->MaxAgeDuration = std::chrono::nanoseconds(p.Evidence.MaxAgeDuration);
  out.Validator.emplace();
  out.Validator->PubKeyTypes = p.Validator.PubKeyTypes;
  return out;
}

abci::types::Evidence Evidence(const types::Evidence& ev, ValidatorSet& vals,
                               const platform::gotext::Time& evTime) {
  auto [idx, val] = vals.GetByAddress(ev.Address());
  if (!val) {
    throw platform::Panic(fmt::format("evidence validator {} is not in the validator set",
                                      libs::bytes::HexBytes(ev.Address()).String()));
  }
  abci::types::Evidence out;
  if (dynamic_cast<const DuplicateVoteEvidence*>(&ev)) {
    out.Type = kABCIEvidenceTypeDuplicateVote;
  } else if (dynamic_cast<const MockEvidence*>(&ev)) {
    out.Type = kABCIEvidenceTypeMock;
  } else {
    throw platform::Panic(fmt::format("Unknown evidence type: {} {}", ev.String(), typeid(ev).name()));
  }
  out.Validator = Validator(*val);
  out.Height = ev.Height();
  out.Time = ProtoTime(evTime);
  out.TotalVotingPower = vals.TotalVotingPower();
  return out;
}

}  // namespace tm2pb

namespace pb2tm {

platform::Result<crypto::PubKeyPtr> PubKey(const abci::types::PubKey& pk) {
  if (pk.Type == kABCIPubKeyTypeEd25519) {
    return KeyOfSize<crypto::ed25519::PubKeyEd25519, 32>(pk.Data, "PubKeyEd25519");
  }
  if (pk.Type == kABCIPubKeyTypeSr25519) {
    return KeyOfSize<crypto::sr25519::PubKeySr25519, 32>(pk.Data, "PubKeySr25519");
  }
  if (pk.Type == kABCIPubKeyTypeSecp256k1) {
    return KeyOfSize<crypto::secp256k1::PubKeySecp256k1, 33>(pk.Data, "PubKeySecp256k1");
  }
  return platform::Err(fmt::format("unknown pubkey type {}", pk.Type));
}

platform::Result<std::vector<ValidatorPtr>> ValidatorUpdates(
    const std::vector<abci::types::ValidatorUpdate>& updates) {
  std::vector<ValidatorPtr> out;
  out.reserve(updates.size());
  for (const auto& u : updates) {
    auto key = PubKey(u.PubKey);
    if (!key) return std::unexpected(key.error());
    out.push_back(Validator::New(*key, u.Power));
  }
  return out;
}

}  // namespace pb2tm

}  // namespace engine::types
