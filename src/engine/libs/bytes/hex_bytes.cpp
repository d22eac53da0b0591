#include "engine/libs/bytes/hex_bytes.h"

#include "platform/encoding/hex.h"

namespace engine::libs::bytes {

platform::Result<std::string> HexBytes::MarshalJSON() const {
  return "\"" + String() + "\"";
}

platform::Result<void> HexBytes::UnmarshalJSON(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    return platform::Err("invalid hex string: " + std::string(text));
  }
  auto b = platform::encoding::HexDecode(text.substr(1, text.size() - 2));
  if (!b) return std::unexpected(b.error());
  platform::Bytes::operator=(std::move(*b));
  return {};
}

std::string HexBytes::String() const { return platform::encoding::HexEncodeUpper(*this); }

}  // namespace engine::libs::bytes
