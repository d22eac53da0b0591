// HexBytes: a byte string whose text and JSON forms are upper-case hexadecimal; the type of
// addresses and hashes in the engine's records. In the Amino binary form it is a plain byte
// string. A value type; any thread may use its own copy. Formatted with fmt, the presentation
// `p` prints the address of the bytes as a pointer would; every other one ({}, {:x}, {:s}, ...)
// prints the upper-case hexadecimal, so a lower-case x still gives capitals.
#pragma once

#include <fmt/core.h>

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

  // Amino representation: a plain byte string (the value itself, so encoding copies nothing).
  const platform::Bytes& MarshalAmino() const { return *this; }
  platform::Result<void> UnmarshalAmino(platform::Bytes b) {
    platform::Bytes::operator=(std::move(b));
    return {};
  }
};

}  // namespace engine::libs::bytes

template <>
struct fmt::formatter<engine::libs::bytes::HexBytes> {
  bool pointer = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) pointer = *it == 'p';
    return it;
  }
  template <class FormatContext>
  auto format(const engine::libs::bytes::HexBytes& h, FormatContext& ctx) const {
    if (pointer) return fmt::format_to(ctx.out(), "{}", static_cast<const void*>(h.data()));
    return fmt::format_to(ctx.out(), "{}", h.String());
  }
};
