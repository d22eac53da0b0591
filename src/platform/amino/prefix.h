// Prefix bytes of registered Amino names. A registered name maps to 3 disambiguation bytes and 4
// prefix bytes taken from its SHA-256 digest: leading zero bytes are skipped, the next 3 bytes
// are the disambiguation bytes, zero bytes are skipped again, and the next 4 bytes are the
// prefix. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::amino {

using PrefixBytes = std::array<uint8_t, 4>;
using DisambBytes = std::array<uint8_t, 3>;

struct Disfix {
  DisambBytes disamb;
  PrefixBytes prefix;
};

Disfix NameToDisfix(std::string_view name);

}  // namespace platform::amino
