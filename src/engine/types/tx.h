// Transactions and their inclusion proofs. A transaction is an opaque byte string; the list's
// hash (a block's data hash) is the Merkle root over the transactions' SHA-256 digests.
// Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::types {

using Tx = platform::Bytes;
using Txs = std::vector<Tx>;

// SHA-256 of the transaction.
platform::Bytes TxHash(platform::ByteView tx);
// "Tx{HEX}".
std::string TxString(platform::ByteView tx);

// Merkle root over the transactions' hashes; empty for no transactions.
platform::Bytes TxsHash(const Txs& txs);
// Position of the first transaction equal to tx, or -1.
int64_t TxsIndex(const Txs& txs, platform::ByteView tx);
// Position of the first transaction whose SHA-256 equals hash, or -1.
int64_t TxsIndexByHash(const Txs& txs, platform::ByteView hash);

struct TxProof {
  libs::bytes::HexBytes RootHash;
  Tx Data;
  crypto::merkle::SimpleProof Proof;

  // SHA-256 of Data.
  platform::Bytes Leaf() const;
  // Checks the proof against a block's data hash.
  platform::Result<void> Validate(platform::ByteView dataHash) const;
};

// The inclusion proof of transaction i; the list must not be empty and i must be a position in
// it (raises platform::Panic otherwise).
TxProof TxsProof(const Txs& txs, int64_t i);

}  // namespace engine::types
