#include "p2p/record/validator.h"

#include "p2p/core/crypto/key.h"
#include "p2p/core/peer/peer.h"

namespace p2p::record {

namespace peer = p2p::core::peer;

Result<std::pair<std::string_view, std::string_view>> SplitKey(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return platform::Err("invalid record keytype");
  auto slash = key.find('/', 1);
  if (slash == std::string_view::npos || slash == 1) return platform::Err("invalid record keytype");
  return std::pair{key.substr(1, slash - 1), key.substr(slash + 1)};
}

Result<void> PublicKeyValidator::Validate(std::string_view key, platform::ByteView value) {
  auto parts = SplitKey(key);
  if (!parts || parts->first != "pk") return platform::Err("key was not prefixed with /pk/");
  auto pk = p2p::core::crypto::UnmarshalPublicKey(value);
  if (!pk) return std::unexpected(pk.error());
  auto id = peer::IDFromPublicKey(**pk);
  if (!id) return std::unexpected(id.error());
  if (id->raw() != parts->second) return platform::Err("public key does not match storage key");
  return {};
}

Result<void> NamespacedValidator::Validate(std::string_view key, platform::ByteView value) {
  auto parts = SplitKey(key);
  if (!parts) return std::unexpected(parts.error());
  auto it = namespaces.find(parts->first);
  if (it == namespaces.end()) return platform::Err("invalid record keytype");
  return it->second->Validate(key, value);
}

Result<int> NamespacedValidator::Select(std::string_view key, const std::vector<platform::Bytes>& values) {
  auto parts = SplitKey(key);
  if (!parts) return std::unexpected(parts.error());
  auto it = namespaces.find(parts->first);
  if (it == namespaces.end()) return platform::Err("invalid record keytype");
  return it->second->Select(key, values);
}

}  // namespace p2p::record
