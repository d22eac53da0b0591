// Peer addresses: a node ID with an IP and a TCP port, the parser of the text form
// "ID@host:port", and the validity and routability rules with the special IP ranges.
//
// `IP` is a plain value of 0 (absent), 4 or 16 bytes; an IPv4 address may be held in its
// 16-byte IPv4-mapped form and compares equal to the 4-byte form. `NetAddress` is built once
// and then shared read-only between threads (`NetAddressPtr`); its text is computed on first
// use under a lock, so several threads may print one address at the same time. A caller
// may still change `Port` before the address is first printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/p2p/conn/net_conn.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace engine::p2p {

// The node ID: 40 lower-case hexadecimal digits in normal use (see ValidateID).
using ID = std::string;

class IP {
 public:
  IP() = default;
  explicit IP(platform::Bytes b) : b_(std::move(b)) {}
  // Parses an IPv4 dotted or IPv6 literal; none for anything else (host names included).
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP(platform::Bytes{a, b, c, d}); }

  bool Empty() const { return b_.empty(); }
  const platform::Bytes& Bytes() const { return b_; }
  // The 4-byte form of an IPv4 address (also of a 16-byte IPv4-mapped one); none otherwise.
  std::optional<platform::Bytes> To4() const;
  // The 16-byte form; empty for an absent or malformed IP.
  platform::Bytes To16() const;
  bool IsV4() const { return To4().has_value(); }
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // Dotted decimal for IPv4 (either form), compressed lower-case IPv6, "<nil>" when absent.
  std::string String() const;
  // IPv4 equals its IPv4-mapped form.
  friend bool operator==(const IP& a, const IP& b);

  // In the binary form an IP is its bytes as they are.
  platform::Bytes MarshalAmino() const { return b_; }
  platform::Result<void> UnmarshalAmino(platform::Bytes b) {
    b_ = std::move(b);
    return {};
  }

 private:
  platform::Bytes b_;
};

// A network prefix; an IPv4 range matches IPv4 addresses in either form, an IPv6 range only
// addresses that are not IPv4.
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& a) const;
};

// Resolves a host name or IP text to its addresses (the first is used by the parser).
platform::Result<std::vector<IP>> LookupIP(const std::string& host);

// Go-compatible host/port splitting: "[v6]:port", "host:port"; errors read
// "address X: missing port in address" and similar.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

class NetAddress;
using NetAddressPtr = std::shared_ptr<NetAddress>;

class NetAddress {
 public:
  NetAddress() = default;
  NetAddress(p2p::ID id, p2p::IP ip, uint16_t port) : ID(std::move(id)), IP(std::move(ip)), Port(port) {}
  NetAddress(const NetAddress& o) : ID(o.ID), IP(o.IP), Port(o.Port) {}
  // Assignment also forgets the cached text.
  NetAddress& operator=(const NetAddress& o);

  p2p::ID ID;
  p2p::IP IP;
  uint16_t Port = 0;

  // The form inside peer-exchange messages.
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("p2p.NetAddress", a::Field(1, "id", &NetAddress::ID), a::Field(2, "ip", &NetAddress::IP),
                     a::Field(3, "port", &NetAddress::Port));
  }

  // ID "@" DialString, or DialString alone without an ID. Cached on first use.
  std::string String() const;
  // IP ":" port ("[v6]:port" for IPv6).
  std::string DialString() const;
  bool Equals(const NetAddress& other) const { return String() == other.String(); }
  // Equal dial strings, or the same non-empty ID.
  bool Same(const NetAddress& other) const;
  bool HasID() const { return !ID.empty(); }

  // Checks the ID and the IP (never the port): "invalid ID: ...", "no IP", "invalid IP".
  std::optional<platform::Error> Valid() const;
  bool Routable() const;
  bool Local() const;
  // 0 unreachable, 1 default, 2 Teredo, 3 weak IPv6, 4 IPv4, 5 strong IPv6.
  int ReachabilityTo(const NetAddress& other) const;

  bool RFC1918() const;
  bool RFC3849() const;
  bool RFC3927() const;
  bool RFC3964() const;
  bool RFC4193() const;
  bool RFC4380() const;
  bool RFC4843() const;
  bool RFC4862() const;
  bool RFC6052() const;
  bool RFC6145() const;

  // A TCP connection to the dial string.
  platform::Result<conn::NetConnPtr> DialTimeout(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex strMu_;
  mutable std::optional<std::string> str_;
};

// "<nil-NetAddress>" for null, else the address's String.
std::string NetAddressString(const NetAddress* a);

// The three parse failures as error values: their Message is the whole text and
// Codespace carries the kind, so callers can tell them apart with IsErrNetAddressLookup.
platform::Error ErrNetAddressNoID(std::string_view addr);
platform::Error ErrNetAddressInvalid(std::string_view addr, const platform::Error& err);
platform::Error ErrNetAddressLookup(std::string_view addr, const platform::Error& err);
bool IsErrNetAddressLookup(const platform::Error& e);

// The piece between the first "://" and the next one (or the end); the text unchanged
// without "://".
std::string RemoveProtocolIfDefined(std::string_view addr);
// "id@host:port" with a protocol prefix of the second argument removed.
std::string IDAddressString(const ID& id, std::string_view protocolHostPort);
// "no ID", the hex decoder's error, or "invalid hex length - got %d, expected %d".
std::optional<platform::Error> ValidateID(const ID& id);

platform::Result<NetAddressPtr> NewNetAddressString(std::string_view addr);
// Successes and failures, each in input order.
std::pair<std::vector<NetAddressPtr>, std::vector<platform::Error>> NewNetAddressStrings(
    const std::vector<std::string>& addrs);
// From the IP and port of a TCP socket address; the ID must be valid (raises otherwise).
NetAddressPtr NewNetAddress(const ID& id, const IP& ip, uint16_t port);
// The IP and port of an "ip:port" text such as a connection's remote address.
platform::Result<std::pair<IP, uint16_t>> ParseEndpoint(std::string_view hostPort);

}  // namespace engine::p2p
