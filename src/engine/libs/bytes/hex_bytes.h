// HexBytes: a byte string whose text and JSON forms are upper-case hexadecimal; the type of
// addresses and hashes in the engine's records. In the Amino binary form it is a plain byte
// string. A value type; any thread may use its own copy.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::libs::bytes {

class HexBytes : public platform::Bytes {
 public:
  using platform::Bytes::Bytes;
  HexBytes() = default;
  HexBytes(platform::Bytes b) : platform::Bytes(std::move(b)) {}  // NOLINT: implicit by design
  explicit HexBytes(platform::ByteView b) : platform::Bytes(b.begin(), b.end()) {}

  // The bytes unchanged; never fails.
  platform::Result<platform::Bytes> Marshal() const { return platform::Bytes(*this); }
  platform::Result<void> Unmarshal(platform::ByteView b) {
    assign(b.begin(), b.end());
    return {};
  }
  // Upper-case hexadecimal in double quotes ("" for the empty value).
  platform::Result<std::string> MarshalJSON() const;
  // Accepts a quoted hexadecimal text of either case; anything else fails with
  // "invalid hex string: <text>", a bad digit with the hexadecimal decoder's error.
  platform::Result<void> UnmarshalJSON(std::string_view text);
  const platform::Bytes& Bytes() const { return *this; }
  // Upper-case hexadecimal.
  std::string String() const;

  // Amino representation: a plain byte string.
  platform::Bytes MarshalAmino() const { return *this; }
  platform::Result<void> UnmarshalAmino(platform::Bytes b) {
    platform::Bytes::operator=(std::move(b));
    return {};
  }
};

}  // namespace engine::libs::bytes
