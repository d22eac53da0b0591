// Until the key kinds and the Merkle tree are linked in, the operations that need them raise;
// records without keys (the priority arithmetic, lookups) work fully.
#include "engine/types/key_ops.h"

#include "platform/error.h"

namespace engine::types {

platform::Bytes KeyAddress(const crypto::PubKey&) {
  throw platform::Panic("public key operations are not linked in");
}

std::string KeyText(const crypto::PubKey* key) {
  if (key == nullptr) return "<nil>";
  throw platform::Panic("public key operations are not linked in");
}

platform::Bytes ValidatorHashInput(const crypto::PubKey*, int64_t) {
  throw platform::Panic("public key operations are not linked in");
}

platform::Bytes MerkleRoot(const std::vector<platform::Bytes>& items) {
  if (items.empty()) return {};
  throw platform::Panic("merkle tree is not linked in");
}

}  // namespace engine::types
