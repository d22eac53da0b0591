#include "engine/p2p/key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/codec.h"
#include "engine/privval/write_file_atomic.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace engine::p2p {

using platform::Err;
using platform::Result;

p2p::ID PubKeyToID(const crypto::PubKey& key) { return platform::encoding::HexEncode(key.Address()); }

p2p::ID NodeKey::ID() const { return PubKeyToID(*PubKey()); }

crypto::PubKeyPtr NodeKey::PubKey() const { return PrivKey->PubKey(); }

Result<NodeKey> LoadNodeKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err("read " + path + ": " + std::strerror(errno));
  NodeKey key;
  if (auto r = Cdc().UnmarshalJSON(ss.str(), key); !r) {
    return Err("error reading NodeKey from " + path + ": " + r.error().Text());
  }
  if (!key.PrivKey) return Err("error reading NodeKey from " + path + ": no private key");
  // Every user of the key asks for its ID, which comes from the public key: a key that has none
  // (an ed25519 key without its public half, a secp256k1 number out of range) is refused here,
  // as a file that does not decode, rather than raised later where the node starts.
  try {
    (void)key.PrivKey->PubKey();
  } catch (const platform::Panic& e) {
    return Err("error reading NodeKey from " + path + ": " + e.what());
  }
  return key;
}

Result<NodeKey> LoadOrGenNodeKey(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return LoadNodeKey(path);
  NodeKey key{std::make_shared<crypto::ed25519::PrivKeyEd25519>(crypto::ed25519::GenPrivKey())};
  auto json = Cdc().MarshalJSON(key);
  if (!json) return std::unexpected(json.error());
  if (auto w = privval::WriteFileAtomic(path, platform::AsBytes(*json), 0600); !w) {
    return std::unexpected(w.error());
  }
  return key;
}

}  // namespace engine::p2p
