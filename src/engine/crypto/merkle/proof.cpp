#include "engine/crypto/merkle/proof.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/crypto/merkle/proof_key_path.h"

namespace engine::crypto::merkle {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Result;

std::string ByteList(ByteView b) { return fmt::format("[{}]", fmt::join(b, " ")); }

namespace {
std::string AsText(ByteView b) { return std::string(b.begin(), b.end()); }
}  // namespace

Result<void> ProofOperators::Verify(ByteView root, std::string_view keypath,
                                    std::vector<Bytes> args) const {
  auto keys = KeyPathToKeys(keypath);
  if (!keys) return std::unexpected(keys.error());
  for (size_t i = 0; i < size(); ++i) {
    const ProofOperator& op = *(*this)[i];
    const Bytes key = op.GetKey();
    if (!key.empty()) {
      if (keys->empty()) {
        return Err(fmt::format(
            "key path has insufficient # of parts: expected no more keys but got {}", AsText(key)));
      }
      if (keys->back() != key) {
        return Err(fmt::format("key mismatch on operation #{}: expected {} but got {}", i,
                               AsText(keys->back()), AsText(key)));
      }
      keys->pop_back();
    }
    auto next = op.Run(args);
    if (!next) return std::unexpected(next.error());
    args = std::move(*next);
  }
  // A chain that leaves nothing to compare proves nothing.
  if (args.empty()) {
    return Err(fmt::format("calculated root hash is invalid: expected {} but got no value",
                           ByteList(root)));
  }
  if (!std::ranges::equal(root, args[0])) {
    return Err(fmt::format("calculated root hash is invalid: expected {} but got {}",
                           ByteList(root), ByteList(args[0])));
  }
  if (!keys->empty()) return Err("keypath not consumed all");
  return {};
}

Result<void> ProofOperators::VerifyValue(ByteView root, std::string_view keypath,
                                         ByteView value) const {
  return Verify(root, keypath, {Bytes(value.begin(), value.end())});
}

void ProofRuntime::RegisterOpDecoder(const std::string& type, OpDecoder decoder) {
  if (decoders_.contains(type)) throw platform::Panic("already registered for type " + type);
  decoders_.emplace(type, std::move(decoder));
}

Result<ProofOperatorPtr> ProofRuntime::Decode(const ProofOp& pop) const {
  auto it = decoders_.find(pop.Type);
  if (it == decoders_.end()) return Err(fmt::format("unrecognized proof type {}", pop.Type));
  return it->second(pop);
}

Result<ProofOperators> ProofRuntime::DecodeProof(const Proof& proof) const {
  ProofOperators ops;
  ops.reserve(proof.Ops.size());
  for (const ProofOp& pop : proof.Ops) {
    auto op = Decode(pop);
    if (!op) return Err(platform::Error::Wrap(op.error(), "decoding a proof operator"));
    ops.push_back(std::move(*op));
  }
  return ops;
}

Result<void> ProofRuntime::Verify(const Proof& proof, ByteView root, std::string_view keypath,
                                  std::vector<Bytes> args) const {
  auto ops = DecodeProof(proof);
  if (!ops) return Err(platform::Error::Wrap(ops.error(), "decoding proof"));
  return ops->Verify(root, keypath, std::move(args));
}

Result<void> ProofRuntime::VerifyValue(const Proof& proof, ByteView root,
                                       std::string_view keypath, ByteView value) const {
  return Verify(proof, root, keypath, {Bytes(value.begin(), value.end())});
}

Result<void> ProofRuntime::VerifyAbsence(const Proof& proof, ByteView root,
                                         std::string_view keypath) const {
  return Verify(proof, root, keypath, {});
}

}  // namespace engine::crypto::merkle
