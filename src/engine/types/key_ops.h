// The few operations of public keys and Merkle trees that the engine records use, gathered in
// one place so that the records reach the key kinds and the tree hash through one narrow seam.
#pragma once

#include <string>
#include <vector>

#include "platform/bytes.h"

namespace engine::crypto {
class PubKey;
}  // namespace engine::crypto

namespace engine::types {

// The 20-byte address of a key.
platform::Bytes KeyAddress(const crypto::PubKey& key);
// The key's text form; "<nil>" for no key.
std::string KeyText(const crypto::PubKey* key);
// The bare Amino encoding of {1: key (with its registered prefix), 2: power}.
platform::Bytes ValidatorHashInput(const crypto::PubKey* key, int64_t power);
// The simple Merkle root of a list of byte strings (empty for an empty list).
platform::Bytes MerkleRoot(const std::vector<platform::Bytes>& items);

}  // namespace engine::types
