#include "engine/types/tx.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/crypto/tmhash/tmhash.h"
#include "platform/encoding/hex.h"

namespace engine::types {

namespace {
std::vector<platform::Bytes> Hashes(const Txs& txs) {
  std::vector<platform::Bytes> out;
  out.reserve(txs.size());
  for (const auto& tx : txs) out.push_back(TxHash(tx));
  return out;
}
}  // namespace

platform::Bytes TxHash(platform::ByteView tx) { return crypto::tmhash::Sum(tx); }

std::string TxString(platform::ByteView tx) {
  return fmt::format("Tx{{{}}}", platform::encoding::HexEncodeUpper(tx));
}

platform::Bytes TxsHash(const Txs& txs) {
  return crypto::merkle::SimpleHashFromByteSlices(Hashes(txs));
}

int64_t TxsIndex(const Txs& txs, platform::ByteView tx) {
  for (size_t i = 0; i < txs.size(); ++i) {
    if (std::ranges::equal(txs[i], tx)) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t TxsIndexByHash(const Txs& txs, platform::ByteView hash) {
  for (size_t i = 0; i < txs.size(); ++i) {
    if (std::ranges::equal(TxHash(txs[i]), hash)) return static_cast<int64_t>(i);
  }
  return -1;
}

TxProof TxsProof(const Txs& txs, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(txs.size())) {
    throw platform::Panic(fmt::format("tx index {} out of range for {} txs", i, txs.size()));
  }
  auto proofs = crypto::merkle::SimpleProofsFromByteSlices(Hashes(txs));
  TxProof p;
  p.RootHash = proofs.rootHash;
  p.Data = txs[static_cast<size_t>(i)];
  p.Proof = std::move(proofs.proofs[static_cast<size_t>(i)]);
  return p;
}

platform::Bytes TxProof::Leaf() const { return TxHash(Data); }

platform::Result<void> TxProof::Validate(platform::ByteView dataHash) const {
  if (!std::ranges::equal(dataHash, RootHash)) {
    return platform::Err("proof matches different data hash");
  }
  if (Proof.Index < 0) return platform::Err("proof index cannot be negative");
  if (Proof.Total <= 0) return platform::Err("proof total must be positive");
  if (!Proof.Verify(RootHash, Leaf())) return platform::Err("proof is not internally consistent");
  return {};
}

}  // namespace engine::types
