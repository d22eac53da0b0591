// Byte strings: the one representation of binary data across the project.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(b.begin(), b.end()); }
inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsStringView(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

inline void Append(Bytes& dst, ByteView src) { dst.insert(dst.end(), src.begin(), src.end()); }

// Lexicographic comparison of byte strings, as unsigned bytes: -1, 0 or 1.
int Compare(ByteView a, ByteView b);

}  // namespace platform
