// Transaction identity helpers, here until the module's router lands beside them.
#include "chain/node/handler.h"
#include "engine/libs/bech32/bech32.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace chain::node {

std::string formatTxHash(platform::ByteView txBytes) {
  const auto h = platform::crypto::Sha256(txBytes);
  return platform::encoding::HexEncodeUpper(platform::ByteView(h.data(), h.size()));
}

platform::Result<std::string> GetTxHashAccount(std::string_view text) {
  const auto h = platform::crypto::Sha256(platform::AsBytes(text));
  return engine::libs::bech32::ConvertAndEncode("zuln", platform::ByteView(h.data(), 20));
}

}  // namespace chain::node
