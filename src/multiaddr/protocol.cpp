#include "multiaddr/protocol.h"

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "multiaddr/net/ip.h"

#include "platform/encoding/base32.h"
#include "platform/encoding/base58.h"
#include "platform/encoding/base64.h"
#include "platform/gotext/strconv.h"
#include "platform/multiformats/multihash.h"

namespace multiaddr {

using platform::Bytes;
using platform::ByteView;
using platform::Err;
using platform::Error;
using platform::Result;

namespace {

class FunctionTranscoder final : public Transcoder {
 public:
  FunctionTranscoder(std::function<Result<Bytes>(std::string_view)> to_bytes,
                     std::function<Result<std::string>(ByteView)> to_string,
                     std::function<Result<void>(ByteView)> validate)
      : to_bytes_(std::move(to_bytes)),
        to_string_(std::move(to_string)),
        validate_(std::move(validate)) {}
  Result<std::string> BytesToString(ByteView b) const override { return to_string_(b); }
  Result<Bytes> StringToBytes(std::string_view s) const override { return to_bytes_(s); }
  Result<void> ValidateBytes(ByteView b) const override {
    if (!validate_) return {};
    return validate_(b);
  }

 private:
  std::function<Result<Bytes>(std::string_view)> to_bytes_;
  std::function<Result<std::string>(ByteView)> to_string_;
  std::function<Result<void>(ByteView)> validate_;
};

// --- IP addresses --------------------------------------------------------------------------

using net::Dotted;
using net::IPv6Text;
using net::IsV4Mapped;
using net::ParseIP;

Result<Bytes> IP4ToBytes(std::string_view s) {
  auto ip = ParseIP(s);
  if (!ip || !IsV4Mapped(*ip)) return Err(fmt::format("failed to parse ip4 addr: {}", s));
  return Bytes(ip->begin() + 12, ip->end());
}
Result<std::string> IP4ToString(ByteView b) {
  if (b.size() != 4) return Err(fmt::format("invalid ip4 addr length {}", b.size()));
  return Dotted(b);
}

Result<Bytes> IP6ToBytes(std::string_view s) {
  auto ip = ParseIP(s);
  if (!ip) return Err(fmt::format("failed to parse ip6 addr: {}", s));
  return Bytes(ip->begin(), ip->end());
}
Result<std::string> IP6ToString(ByteView b) {
  if (b.size() != 16) return Err(fmt::format("invalid ip6 addr length {}", b.size()));
  if (IsV4Mapped(b)) return "::ffff:" + Dotted(b.subspan(12));
  return IPv6Text(b);
}

Result<void> IP6ZoneValidate(ByteView b) {
  if (b.empty()) return Err("invalid length (should be > 0)");
  for (uint8_t c : b)
    if (c == '/') return Err(fmt::format("IPv6 zone ID contains '/': {}", platform::AsStringView(b)));
  return {};
}
Result<Bytes> IP6ZoneToBytes(std::string_view s) {
  if (s.empty()) return Err("empty ip6zone");
  if (s.find('/') != std::string_view::npos)
    return Err(fmt::format("IPv6 zone ID contains '/': {}", s));
  return platform::ToBytes(s);
}
Result<std::string> IP6ZoneToString(ByteView b) {
  if (b.empty()) return Err("invalid length (should be > 0)");
  return platform::ToString(b);
}

// --- ports ---------------------------------------------------------------------------------

Result<Bytes> PortToBytes(std::string_view s) {
  auto v = platform::gotext::ParseInt(s, 10, 64);
  if (!v) return Err(fmt::format("failed to parse port addr: {}", v.error().Text()));
  if (*v >= 65536) return Err("failed to parse port addr: greater than 65536");
  // A minus sign would otherwise wrap round to a high port; such a text is a mistake, not a port.
  if (*v < 0) return Err("failed to parse port addr: less than 0");
  return Bytes{uint8_t(*v >> 8), uint8_t(*v)};
}
Result<std::string> PortToString(ByteView b) {
  if (b.size() != 2) return Err(fmt::format("invalid port length {}", b.size()));
  return std::to_string(unsigned(b[0]) << 8 | b[1]);
}

// --- onion ---------------------------------------------------------------------------------

Result<Bytes> OnionToBytes(std::string_view s, size_t host_len, size_t decoded_len) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    return Err(fmt::format("failed to parse onion addr: {} does not contain a port number.", s));
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.size() != host_len) {
    if (host_len == 16) return Err(fmt::format("failed to parse onion addr: {} not a Tor onion address.", s));
    return Err(fmt::format("failed to parse onion addr: {} not a Tor onionv3 address. len == {}", s,
                           host.size()));
  }
  std::string upper(host);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto raw = platform::encoding::Base32Decode(upper, platform::encoding::Base32Kind::Std);
  if (!raw) return Err(fmt::format("failed to decode base32 onion addr: {} {}", s, raw.error().Text()));
  auto p = platform::gotext::ParseInt(port, 10, 64);
  if (!p) return Err(fmt::format("failed to parse onion addr: {}", p.error().Text()));
  if (*p > 65535) return Err("failed to parse onion addr: port greater than 65536");
  if (*p < 1) return Err("failed to parse onion addr: port less than 1");
  if (raw->size() != decoded_len)
    return Err(fmt::format("failed to parse onion addr: {} not a Tor onion address.", s));
  Bytes out = std::move(*raw);
  out.push_back(uint8_t(*p >> 8));
  out.push_back(uint8_t(*p));
  return out;
}
Result<std::string> OnionToString(ByteView b, size_t decoded_len) {
  if (b.size() != decoded_len + 2) return Err(fmt::format("invalid onion addr length {}", b.size()));
  std::string host = platform::encoding::Base32Encode(b.first(decoded_len));
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host + ":" + std::to_string(unsigned(b[decoded_len]) << 8 | b[decoded_len + 1]);
}

// --- garlic (I2P) ----------------------------------------------------------------------------

// The I2P base64 alphabet is standard base64 with "-" and "~" for "+" and "/".
Result<Bytes> GarlicBase64Decode(std::string_view s) {
  std::string t(s);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '+' || t[i] == '/') return Err(fmt::format("illegal base64 data at input byte {}", i));
    if (t[i] == '-') t[i] = '+';
    if (t[i] == '~') t[i] = '/';
  }
  return platform::encoding::Base64Decode(t, platform::encoding::Base64Kind::Std);
}
std::string GarlicBase64Encode(ByteView b) {
  std::string t = platform::encoding::Base64Encode(b, platform::encoding::Base64Kind::Std);
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '~';
  }
  return t;
}

Result<void> Garlic64Validate(ByteView b) {
  // 386 bytes is the smallest I2P destination.
  if (b.size() < 386)
    return Err(fmt::format("failed to validate garlic addr: {} not an i2p base64 address. len: {}\n",
                           platform::AsStringView(b), b.size()));
  return {};
}
Result<Bytes> Garlic64ToBytes(std::string_view s) {
  if (s.size() < 516 || s.size() > 616)
    return Err(fmt::format("failed to parse garlic addr: {} not an i2p base64 address. len: {}\n", s,
                           s.size()));
  auto raw = GarlicBase64Decode(s);
  if (!raw) return Err(fmt::format("failed to decode base64 i2p addr: {} {}", s, raw.error().Text()));
  return std::move(*raw);
}
Result<std::string> Garlic64ToString(ByteView b) {
  if (auto v = Garlic64Validate(b); !v) return std::unexpected(v.error());
  return GarlicBase64Encode(b);
}

// The I2P base32 alphabet is the RFC 4648 one in lower case only.
Result<void> Garlic32Validate(ByteView b) {
  if (b.size() < 35 && b.size() != 32)
    return Err(fmt::format("failed to validate garlic addr: {} not an i2p base32 address. len: {}\n",
                           platform::AsStringView(b), b.size()));
  return {};
}
Result<Bytes> Garlic32ToBytes(std::string_view s) {
  if (s.size() < 55 && s.size() != 52)
    return Err(fmt::format("failed to parse garlic addr: {} not a i2p base32 address. len: {}", s,
                           s.size()));
  std::string padded(s);
  while (padded.size() % 8 != 0) padded += '=';
  std::string upper = padded;
  std::optional<Error> bad;
  for (size_t i = 0; i < upper.size(); ++i) {
    char c = upper[i];
    if (c >= 'A' && c <= 'Z') {
      bad = Error(fmt::format("illegal base32 data at input byte {}", i));
      break;
    }
    if (c >= 'a' && c <= 'z') upper[i] = char(c - 'a' + 'A');
  }
  Result<Bytes> raw = bad ? Result<Bytes>(std::unexpected(*bad))
                          : platform::encoding::Base32Decode(upper, platform::encoding::Base32Kind::Std);
  if (!raw)
    return Err(fmt::format("failed to decode base32 garlic addr: {}, err: {} len: {}", padded,
                           raw.error().Text(), padded.size()));
  return std::move(*raw);
}
Result<std::string> Garlic32ToString(ByteView b) {
  if (auto v = Garlic32Validate(b); !v) return std::unexpected(v.error());
  std::string t = platform::encoding::Base32Encode(b, platform::encoding::Base32Kind::Std);
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// --- p2p -----------------------------------------------------------------------------------

Result<void> ValidMultihash(ByteView b) {
  auto mh = platform::multiformats::DecodeMultihash(b);
  if (!mh) return std::unexpected(mh.error());
  if (mh->name.empty()) return Err(fmt::format("unknown multihash code {}", mh->code));
  return {};
}
Result<Bytes> P2PToBytes(std::string_view s) {
  auto raw = platform::encoding::Base58Decode(s);
  if (!raw) return Err(fmt::format("failed to parse p2p addr: {} {}", s, raw.error().Text()));
  if (auto v = ValidMultihash(*raw); !v)
    return Err(fmt::format("failed to parse p2p addr: {} {}", s, v.error().Text()));
  return std::move(*raw);
}
Result<std::string> P2PToString(ByteView b) {
  if (auto v = ValidMultihash(b); !v) return std::unexpected(v.error());
  return platform::encoding::Base58Encode(b);
}

// --- unix paths and DNS names ----------------------------------------------------------------

Result<Bytes> TextToBytes(std::string_view s) { return platform::ToBytes(s); }
Result<std::string> BytesToText(ByteView b) { return platform::ToString(b); }

Result<void> DnsValidate(ByteView b) {
  for (uint8_t c : b)
    if (c == '/')
      return Err(fmt::format("domain name {} contains a slash",
                             platform::gotext::Quote(platform::AsStringView(b))));
  return {};
}

std::shared_ptr<const Transcoder> Make(std::function<Result<Bytes>(std::string_view)> a,
                                       std::function<Result<std::string>(ByteView)> b,
                                       std::function<Result<void>(ByteView)> c = nullptr) {
  return std::make_shared<FunctionTranscoder>(std::move(a), std::move(b), std::move(c));
}

// --- the registry ----------------------------------------------------------------------------

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Registry {
  std::deque<Protocol> records;  // a deque: references handed out stay valid
  std::unordered_map<std::string, const Protocol*, NameHash, std::equal_to<>> by_name;
  std::unordered_map<int, const Protocol*> by_code;
  Protocol none;

  Result<void> Add(Protocol p) {
    if (by_name.contains(p.Name))
      return Err(fmt::format("protocol by the name {} already exists", platform::gotext::Quote(p.Name)));
    if (auto it = by_code.find(p.Code); it != by_code.end())
      return Err(fmt::format("protocol code {} already taken by {}", p.Code,
                             platform::gotext::Quote(it->second->Name)));
    if (p.Size != 0 && !p.Transcoder) return Err("protocols with arguments must define transcoders");
    if (p.Path && p.Size >= 0) return Err("path protocols must have variable-length sizes");
    records.push_back(std::move(p));
    const Protocol* r = &records.back();
    by_name.emplace(r->Name, r);
    by_code.emplace(r->Code, r);
    return {};
  }
};

Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    struct Row {
      const char* name;
      int code;
      int size;
      bool path;
      std::shared_ptr<const Transcoder> t;
    };
    const Row rows[] = {
        {"ip4", P_IP4, 32, false, TranscoderIP4()},
        {"tcp", P_TCP, 16, false, TranscoderPort()},
        {"dns", P_DNS, LengthPrefixedVarSize, false, TranscoderDns()},
        {"dns4", P_DNS4, LengthPrefixedVarSize, false, TranscoderDns()},
        {"dns6", P_DNS6, LengthPrefixedVarSize, false, TranscoderDns()},
        {"dnsaddr", P_DNSADDR, LengthPrefixedVarSize, false, TranscoderDns()},
        {"udp", P_UDP, 16, false, TranscoderPort()},
        {"dccp", P_DCCP, 16, false, TranscoderPort()},
        {"ip6", P_IP6, 128, false, TranscoderIP6()},
        {"ip6zone", P_IP6ZONE, LengthPrefixedVarSize, false, TranscoderIP6Zone()},
        {"sctp", P_SCTP, 16, false, TranscoderPort()},
        {"p2p-circuit", P_CIRCUIT, 0, false, nullptr},
        {"onion", P_ONION, 96, false, TranscoderOnion()},
        {"onion3", P_ONION3, 296, false, TranscoderOnion3()},
        {"garlic64", P_GARLIC64, LengthPrefixedVarSize, false, TranscoderGarlic64()},
        {"garlic32", P_GARLIC32, LengthPrefixedVarSize, false, TranscoderGarlic32()},
        {"utp", P_UTP, 0, false, nullptr},
        {"udt", P_UDT, 0, false, nullptr},
        {"quic", P_QUIC, 0, false, nullptr},
        {"http", P_HTTP, 0, false, nullptr},
        {"https", P_HTTPS, 0, false, nullptr},
        {"p2p", P_P2P, LengthPrefixedVarSize, false, TranscoderP2P()},
        {"unix", P_UNIX, LengthPrefixedVarSize, true, TranscoderUnix()},
        {"p2p-webrtc-direct", P_P2P_WEBRTC_DIRECT, 0, false, nullptr},
        {"ws", P_WS, 0, false, nullptr},
        {"p2p-through", P_THROUGH, 0, false, nullptr},
    };
    for (const Row& row : rows) {
      Protocol p{row.name, row.code, CodeToVarint(row.code), row.size, row.path, row.t};
      if (auto ok = reg->Add(std::move(p)); !ok) throw platform::Panic(ok.error().Text());
    }
    reg->by_name["ipfs"] = reg->by_code.at(P_P2P);
    return reg;
  }();
  return *r;
}

}  // namespace

std::shared_ptr<const Transcoder> NewTranscoderFromFunctions(
    std::function<Result<Bytes>(std::string_view)> to_bytes,
    std::function<Result<std::string>(ByteView)> to_string,
    std::function<Result<void>(ByteView)> validate) {
  return Make(std::move(to_bytes), std::move(to_string), std::move(validate));
}

#define ZULN_TRANSCODER(fn, ...)                                                       \
  const std::shared_ptr<const Transcoder>& fn() {                                      \
    static const auto* t = new std::shared_ptr<const Transcoder>(Make(__VA_ARGS__));   \
    return *t;                                                                         \
  }
ZULN_TRANSCODER(TranscoderIP4, IP4ToBytes, IP4ToString)
ZULN_TRANSCODER(TranscoderIP6, IP6ToBytes, IP6ToString)
ZULN_TRANSCODER(TranscoderIP6Zone, IP6ZoneToBytes, IP6ZoneToString, IP6ZoneValidate)
ZULN_TRANSCODER(TranscoderPort, PortToBytes, PortToString)
ZULN_TRANSCODER(
    TranscoderOnion, [](std::string_view s) { return OnionToBytes(s, 16, 10); },
    [](ByteView b) { return OnionToString(b, 10); })
ZULN_TRANSCODER(
    TranscoderOnion3, [](std::string_view s) { return OnionToBytes(s, 56, 35); },
    [](ByteView b) { return OnionToString(b, 35); })
ZULN_TRANSCODER(TranscoderGarlic64, Garlic64ToBytes, Garlic64ToString, Garlic64Validate)
ZULN_TRANSCODER(TranscoderGarlic32, Garlic32ToBytes, Garlic32ToString, Garlic32Validate)
ZULN_TRANSCODER(TranscoderP2P, P2PToBytes, P2PToString, ValidMultihash)
ZULN_TRANSCODER(TranscoderUnix, TextToBytes, BytesToText)
ZULN_TRANSCODER(TranscoderDns, TextToBytes, BytesToText, DnsValidate)
#undef ZULN_TRANSCODER

Result<void> AddProtocol(Protocol p) { return TheRegistry().Add(std::move(p)); }

const Protocol& ProtocolWithName(std::string_view name) {
  Registry& r = TheRegistry();
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? r.none : *it->second;
}

const Protocol& ProtocolWithCode(int code) {
  Registry& r = TheRegistry();
  auto it = r.by_code.find(code);
  return it == r.by_code.end() ? r.none : *it->second;
}

std::vector<Protocol> Protocols() {
  const Registry& r = TheRegistry();
  return {r.records.begin(), r.records.end()};
}

Bytes CodeToVarint(int code) {
  if (code < 0) throw platform::Panic("invalid code");
  Bytes out;
  auto v = static_cast<uint32_t>(code);
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
  return out;
}

Result<VarintCode> ReadVarintCode(ByteView b) {
  size_t i = 0;
  while (i < b.size() && (b[i] & 0x80)) ++i;
  if (i == b.size()) return Err("varints malformed, could not reach the end");
  if (i >= 10 || (i == 9 && b[i] > 1)) return Err("varints larger than uint64 not yet supported");
  if (b[i] == 0 && i > 0) return Err("varint not minimally encoded");
  uint64_t v = 0;
  for (size_t k = 0; k <= i; ++k) v |= uint64_t(b[k] & 0x7f) << (7 * k);
  if (v > 0x7FFFFFFF) return Err("varints larger than uint64 not yet supported");
  return VarintCode{int(v), i + 1};
}

}  // namespace multiaddr
