// IP addresses and networks as multiaddresses carry them: an address is its 4-byte (IPv4) or
// 16-byte (IPv6, IPv4 as IPv4-mapped) form; a network is an address and a mask of the same
// length. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace multiaddr::net {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

// A dotted IPv4 or an IPv6 text (no zone) in its 16-byte form, IPv4 as IPv4-mapped.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view s);
// True for a 16-byte address of the form ::ffff:a.b.c.d.
bool IsV4Mapped(ByteView ip16);
// The IPv4 part of a 4-byte address or of an IPv4-mapped 16-byte one; empty otherwise.
Bytes To4(ByteView ip);
// "a.b.c.d" for four bytes.
std::string Dotted(ByteView ip4);
// The compressed IPv6 text of 16 bytes: the longest run of two or more zero groups (the first
// of equal runs) becomes "::", groups in lower-case hexadecimal without leading zeros.
std::string IPv6Text(ByteView ip16);
// Dotted for IPv4 and IPv4-mapped addresses, IPv6Text for other 16-byte ones; "?" otherwise.
std::string IPString(ByteView ip);

struct IPNet {
  Bytes IP;    // the network's first address (masked), 4 or 16 bytes
  Bytes Mask;  // as long as IP

  // True when `ip` lies in the network. An IPv4-mapped address counts as its IPv4 form, so
  // an IPv4 network holds ::ffff:a.b.c.d as well as a.b.c.d; an IPv6 network holds only
  // 16-byte addresses that are not IPv4-mapped.
  bool Contains(ByteView ip) const;
  // The prefix length; -1 when the mask is not a prefix.
  int Ones() const;
  // "10.0.0.0/8", "fe80::/10".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// Parses "address/prefix-length"; the address is masked. Errors: "invalid CIDR address: %s".
Result<IPNet> ParseCIDR(std::string_view s);
// The network of `prefix` leading bits in an address of `bits` (32 or 128) bits.
IPNet MakeNet(ByteView ip, int prefix);

}  // namespace multiaddr::net
