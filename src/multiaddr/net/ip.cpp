#include "multiaddr/net/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>


namespace multiaddr::net {

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view s) {
  if (s.size() > 64) return std::nullopt;
  std::string text(s);
  std::array<uint8_t, 16> out{};
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsV4Mapped(ByteView b) {
  if (b.size() != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

Bytes To4(ByteView ip) {
  if (ip.size() == 4) return Bytes(ip.begin(), ip.end());
  if (IsV4Mapped(ip)) return Bytes(ip.begin() + 12, ip.end());
  return {};
}

std::string Dotted(ByteView b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string IPv6Text(ByteView b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string IPString(ByteView ip) {
  if (auto v4 = To4(ip); !v4.empty()) return Dotted(v4);
  if (ip.size() == 16) return IPv6Text(ip);
  return "?";
}

bool IPNet::Contains(ByteView ip) const {
  Bytes addr;
  if (IP.size() == 4) {
    addr = To4(ip);
  } else if (ip.size() == 16 && !IsV4Mapped(ip)) {
    addr.assign(ip.begin(), ip.end());
  }
  if (addr.size() != IP.size() || Mask.size() != IP.size()) return false;
  for (size_t i = 0; i < addr.size(); ++i) {
    if ((addr[i] & Mask[i]) != IP[i]) return false;
  }
  return true;
}

int IPNet::Ones() const {
  int ones = 0;
  size_t i = 0;
  for (; i < Mask.size() && Mask[i] == 0xff; ++i) ones += 8;
  if (i < Mask.size()) {
    uint8_t m = Mask[i];
    while (m & 0x80) {
      ++ones;
      m = uint8_t(m << 1);
    }
    if (m != 0) return -1;
    for (++i; i < Mask.size(); ++i)
      if (Mask[i] != 0) return -1;
  }
  return ones;
}

std::string IPNet::String() const {
  int ones = Ones();
  return IPString(IP) + "/" + (ones >= 0 ? std::to_string(ones) : "?");
}

IPNet MakeNet(ByteView ip, int prefix) {
  IPNet n;
  n.IP.assign(ip.begin(), ip.end());
  n.Mask.assign(ip.size(), 0);
  for (size_t i = 0; i < n.Mask.size(); ++i) {
    int bits = std::clamp(prefix - int(i) * 8, 0, 8);
    n.Mask[i] = uint8_t(0xff00 >> bits);
    n.IP[i] &= n.Mask[i];
  }
  return n;
}

Result<IPNet> ParseCIDR(std::string_view s) {
  auto bad = [s] { return platform::Err(fmt::format("invalid CIDR address: {}", s)); };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = s.substr(0, slash);
  auto len = s.substr(slash + 1);
  auto ip = ParseIP(addr);
  if (!ip) return bad();
  // A dotted address gives an IPv4 network, anything with a colon an IPv6 one.
  const bool v4 = addr.find(':') == std::string_view::npos;
  const int bits = v4 ? 32 : 128;
  if (len.empty() || len.size() > 3) return bad();
  int prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > bits) return bad();
  ByteView raw(ip->data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  return MakeNet(raw, prefix);
}

}  // namespace multiaddr::net
