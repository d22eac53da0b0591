// The node key: the node's long-lived ed25519 identity, kept in `node_key.json`, and the node
// ID derived from its public key (40 lower-case hexadecimal digits of the key's address).
// Keys are immutable values; any thread may use them.
#pragma once

#include <string>

#include "engine/crypto/crypto.h"
#include "engine/p2p/netaddress.h"
#include "platform/amino/fields.h"
#include "platform/error.h"

namespace engine::p2p {

struct NodeKey {
  crypto::PrivKeyPtr PrivKey;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("p2p.NodeKey", a::Field(1, "priv_key", &NodeKey::PrivKey));
  }

  p2p::ID ID() const;
  crypto::PubKeyPtr PubKey() const;
};

// Lower-case hexadecimal of the key's address.
p2p::ID PubKeyToID(const crypto::PubKey& key);

// Loads the file when it exists; otherwise makes a new ed25519 key and writes it (owner-only
// permissions, through a temporary file and a rename). An existing file is never rewritten.
platform::Result<NodeKey> LoadOrGenNodeKey(const std::string& path);
// Reads an existing file: a read error as it comes, a decoding error (a key without a public
// key among them) as "error reading NodeKey from PATH: ...".
platform::Result<NodeKey> LoadNodeKey(const std::string& path);

}  // namespace engine::p2p
