#include "engine/p2p/netaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/encoding/hex.h"
#include "platform/net/hostport.h"
#include "platform/gotext/strconv.h"

namespace engine::p2p {

using platform::Bytes;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPNet MustCIDR(std::string_view ip, int bits) { return IPNet{*IP::Parse(ip), bits}; }

// The special ranges, built once.
struct Ranges {
  IPNet rfc1918_10 = MustCIDR("10.0.0.0", 8);
  IPNet rfc1918_192 = MustCIDR("192.168.0.0", 16);
  IPNet rfc1918_172 = MustCIDR("172.16.0.0", 12);
  IPNet rfc3849 = MustCIDR("2001:0DB8::", 32);
  IPNet rfc3927 = MustCIDR("169.254.0.0", 16);
  IPNet rfc3964 = MustCIDR("2002::", 16);
  IPNet rfc4193 = MustCIDR("FC00::", 7);
  IPNet rfc4380 = MustCIDR("2001::", 32);
  IPNet rfc4843 = MustCIDR("2001:10::", 28);
  IPNet rfc4862 = MustCIDR("FE80::", 64);
  IPNet rfc6052 = MustCIDR("64:FF9B::", 96);
  IPNet rfc6145 = MustCIDR("::FFFF:0:0:0", 96);
  IPNet zero4 = MustCIDR("0.0.0.0", 8);
};

const Ranges& R() {
  static const Ranges r;
  return r;
}

constexpr const char* kNetAddrCodespace = "p2p/netaddress";
enum : uint32_t { kNoID = 1, kInvalid = 2, kLookup = 3 };

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
      const auto* p = reinterpret_cast<const uint8_t*>(&a4);
      return IP(platform::Bytes(p, p + 4));
    }
    return std::nullopt;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a6);
    return IP(platform::Bytes(p, p + 16));
  }
  return std::nullopt;
}

std::optional<Bytes> IP::To4() const {
  if (b_.size() == 4) return b_;
  if (b_.size() == 16 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0) {
    return platform::Bytes(b_.begin() + 12, b_.end());
  }
  return std::nullopt;
}

Bytes IP::To16() const {
  if (b_.size() == 16) return b_;
  if (b_.size() == 4) {
    platform::Bytes out(kMappedPrefix, kMappedPrefix + 12);
    platform::Append(out, b_);
    return out;
  }
  return {};
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  if (b_.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  if (b_.size() != 16) return false;
  for (uint8_t c : b_) {
    if (c != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  if (b_.empty()) return "<nil>";
  if (auto v4 = To4()) {
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) +
           "." + std::to_string((*v4)[3]);
  }
  if (b_.size() != 16) return "?" + platform::encoding::HexEncode(b_);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int e0 = -1, e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b_[j] == 0 && b_[j + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0 && j - i >= 4) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      out += "::";
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      out += ':';
    }
    unsigned v = (unsigned(b_[i]) << 8) | b_[i + 1];
    bool started = false;
    for (int sh = 12; sh >= 0; sh -= 4) {
      unsigned d = (v >> sh) & 0xf;
      if (d != 0 || started || sh == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

bool operator==(const IP& a, const IP& b) {
  if (a.b_.size() == b.b_.size()) return a.b_ == b.b_;
  auto a16 = a.To16();
  return !a16.empty() && a16 == b.To16();
}

bool IPNet::Contains(const IP& a) const {
  Bytes net = ip.To4() ? *ip.To4() : ip.Bytes();
  Bytes x = a.To4() ? *a.To4() : a.Bytes();
  if (x.size() != net.size()) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (x[i] != net[i]) return false;
  }
  if (int rem = bits % 8; rem != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
    if ((x[full] & mask) != (net[full] & mask)) return false;
  }
  return true;
}

Result<std::vector<IP>> LookupIP(const std::string& host) {
  if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Err("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<IP> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
      out.emplace_back(Bytes(p, p + 4));
    } else if (ai->ai_family == AF_INET6) {
      const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      out.emplace_back(Bytes(p, p + 16));
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Err("lookup " + host + ": no such host");
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  return platform::net::SplitHostPort(hp);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

NetAddress& NetAddress::operator=(const NetAddress& o) {
  if (this == &o) return *this;
  ID = o.ID;
  IP = o.IP;
  Port = o.Port;
  std::lock_guard<std::mutex> l(strMu_);
  str_.reset();
  return *this;
}

std::string NetAddress::String() const {
  std::lock_guard<std::mutex> l(strMu_);
  if (!str_) str_ = ID.empty() ? DialString() : ID + "@" + DialString();
  return *str_;
}

std::string NetAddress::DialString() const { return JoinHostPort(IP.String(), std::to_string(Port)); }

bool NetAddress::Same(const NetAddress& other) const {
  if (DialString() == other.DialString()) return true;
  return !ID.empty() && ID == other.ID;
}

std::optional<Error> NetAddress::Valid() const {
  if (auto e = ValidateID(ID)) return Error::Wrap(*e, "invalid ID");
  if (IP.Empty()) return Error("no IP");
  if (IP.IsUnspecified() || RFC3849() || IP == IP::V4(255, 255, 255, 255)) return Error("invalid IP");
  return std::nullopt;
}

bool NetAddress::Local() const { return IP.IsLoopback() || R().zero4.Contains(IP); }

bool NetAddress::Routable() const {
  if (Valid()) return false;
  return !(RFC1918() || RFC3927() || RFC4862() || RFC4193() || RFC4843() || Local());
}

bool NetAddress::RFC1918() const {
  return R().rfc1918_10.Contains(IP) || R().rfc1918_192.Contains(IP) || R().rfc1918_172.Contains(IP);
}
bool NetAddress::RFC3849() const { return R().rfc3849.Contains(IP); }
bool NetAddress::RFC3927() const { return R().rfc3927.Contains(IP); }
bool NetAddress::RFC3964() const { return R().rfc3964.Contains(IP); }
bool NetAddress::RFC4193() const { return R().rfc4193.Contains(IP); }
bool NetAddress::RFC4380() const { return R().rfc4380.Contains(IP); }
bool NetAddress::RFC4843() const { return R().rfc4843.Contains(IP); }
bool NetAddress::RFC4862() const { return R().rfc4862.Contains(IP); }
bool NetAddress::RFC6052() const { return R().rfc6052.Contains(IP); }
bool NetAddress::RFC6145() const { return R().rfc6145.Contains(IP); }

int NetAddress::ReachabilityTo(const NetAddress& o) const {
  enum { Unreachable = 0, Default, Teredo, Ipv6Weak, Ipv4, Ipv6Strong };
  if (!Routable()) return Unreachable;
  if (RFC4380()) {
    if (!o.Routable()) return Default;
    if (o.RFC4380()) return Teredo;
    if (o.IP.IsV4()) return Ipv4;
    return Ipv6Weak;
  }
  if (IP.IsV4()) {
    if (o.Routable() && o.IP.IsV4()) return Ipv4;
    return Default;
  }
  if (!o.Routable()) return Default;
  if (o.RFC4380()) return Teredo;
  if (o.IP.IsV4()) return Ipv4;
  if (o.RFC3964() || o.RFC6052() || o.RFC6145()) return Ipv6Weak;
  return Ipv6Strong;
}

Result<conn::NetConnPtr> NetAddress::DialTimeout(std::chrono::milliseconds timeout) const {
  return conn::DialTcp(DialString(), timeout);
}

std::string NetAddressString(const NetAddress* a) { return a ? a->String() : "<nil-NetAddress>"; }

Error ErrNetAddressNoID(std::string_view addr) {
  return Error(kNetAddrCodespace, kNoID, "address (" + std::string(addr) + ") does not contain ID");
}
Error ErrNetAddressInvalid(std::string_view addr, const Error& err) {
  return Error(kNetAddrCodespace, kInvalid, "invalid address (" + std::string(addr) + "): " + err.Text());
}
Error ErrNetAddressLookup(std::string_view addr, const Error& err) {
  return Error(kNetAddrCodespace, kLookup, "error looking up host (" + std::string(addr) + "): " + err.Text());
}
bool IsErrNetAddressLookup(const Error& e) { return e.Codespace() == kNetAddrCodespace && e.Code() == kLookup; }

std::string RemoveProtocolIfDefined(std::string_view addr) {
  auto p = addr.find("://");
  if (p == std::string_view::npos) return std::string(addr);
  auto rest = addr.substr(p + 3);
  auto q = rest.find("://");
  return std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
}

std::string IDAddressString(const ID& id, std::string_view protocolHostPort) {
  return id + "@" + RemoveProtocolIfDefined(protocolHostPort);
}

std::optional<Error> ValidateID(const ID& id) {
  if (id.empty()) return Error("no ID");
  auto bz = platform::encoding::HexDecode(id);
  if (!bz) return bz.error();
  if (bz->size() != 20) {
    return Error("invalid hex length - got " + std::to_string(bz->size()) + ", expected 20");
  }
  return std::nullopt;
}

Result<NetAddressPtr> NewNetAddressString(std::string_view addr) {
  std::string bare = RemoveProtocolIfDefined(addr);
  std::vector<std::string_view> spl;
  for (size_t start = 0;;) {
    auto at = bare.find('@', start);
    spl.push_back(std::string_view(bare).substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (spl.size() != 2) return Err(ErrNetAddressNoID(addr));
  ID id(spl[0]);
  if (auto e = ValidateID(id)) return Err(ErrNetAddressInvalid(bare, *e));
  std::string hostPort(spl[1]);
  auto hp = SplitHostPort(hostPort);
  if (!hp) return Err(ErrNetAddressInvalid(hostPort, hp.error()));
  auto& [host, portText] = *hp;
  if (host.empty()) return Err(ErrNetAddressInvalid(hostPort, Error("host is empty")));
  IP ip;
  if (auto lit = IP::Parse(host)) {
    ip = *lit;
  } else {
    auto ips = LookupIP(host);
    if (!ips) return Err(ErrNetAddressLookup(host, ips.error()));
    ip = (*ips)[0];
  }
  auto port = platform::gotext::ParseUint(portText, 10, 16);
  if (!port) return Err(ErrNetAddressInvalid(portText, port.error()));
  return std::make_shared<NetAddress>(id, ip, static_cast<uint16_t>(*port));
}

std::pair<std::vector<NetAddressPtr>, std::vector<Error>> NewNetAddressStrings(
    const std::vector<std::string>& addrs) {
  std::pair<std::vector<NetAddressPtr>, std::vector<Error>> out;
  for (const auto& a : addrs) {
    auto r = NewNetAddressString(a);
    if (r) {
      out.first.push_back(*r);
    } else {
      out.second.push_back(r.error());
    }
  }
  return out;
}

NetAddressPtr NewNetAddress(const ID& id, const IP& ip, uint16_t port) {
  if (auto e = ValidateID(id)) {
    throw platform::Panic("Invalid ID " + id + ": " + e->Text() + " (addr: " + JoinHostPort(ip.String(), std::to_string(port)) + ")");
  }
  return std::make_shared<NetAddress>(id, ip, port);
}

Result<std::pair<IP, uint16_t>> ParseEndpoint(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return std::unexpected(hp.error());
  auto ip = IP::Parse(hp->first);
  if (!ip) return Err("not an IP address: " + hp->first);
  auto port = platform::gotext::ParseUint(hp->second, 10, 16);
  if (!port) return std::unexpected(port.error());
  return std::pair{*ip, static_cast<uint16_t>(*port)};
}

}  // namespace engine::p2p
