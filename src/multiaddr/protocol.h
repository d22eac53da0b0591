// The multiaddress protocol registry: one `Protocol` record per protocol (its text name, its
// binary code, how its value is laid out and which transcoder converts the value between text
// and bytes), looked up by name and by code. The 26 protocols of the network, including its own
// value-less `p2p-through`, are registered the first time the registry is used; afterwards the
// registry is only read, from any thread, without locks. `AddProtocol` belongs to start-up:
// calling it while other threads parse addresses is not allowed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace multiaddr {

// Converts a protocol's value between its text and byte forms.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  virtual platform::Result<std::string> BytesToString(platform::ByteView b) const = 0;
  virtual platform::Result<platform::Bytes> StringToBytes(std::string_view s) const = 0;
  // Checks a binary value read from outside; transcoders without a check accept everything.
  virtual platform::Result<void> ValidateBytes(platform::ByteView b) const = 0;
};

// A transcoder made of three functions; without a validator every value is valid.
std::shared_ptr<const Transcoder> NewTranscoderFromFunctions(
    std::function<platform::Result<platform::Bytes>(std::string_view)> to_bytes,
    std::function<platform::Result<std::string>(platform::ByteView)> to_string,
    std::function<platform::Result<void>(platform::ByteView)> validate = nullptr);

// The value layout: `Size` bits when positive, no value when 0, a varint length then the value
// when LengthPrefixedVarSize.
inline constexpr int LengthPrefixedVarSize = -1;

struct Protocol {
  std::string Name;
  int Code = 0;  // 0 never names a protocol: the record of a failed look-up
  platform::Bytes VCode;
  int Size = 0;
  bool Path = false;
  std::shared_ptr<const ::multiaddr::Transcoder> Transcoder;
};

inline constexpr int P_IP4 = 4;
inline constexpr int P_TCP = 6;
inline constexpr int P_DNS = 53;
inline constexpr int P_DNS4 = 54;
inline constexpr int P_DNS6 = 55;
inline constexpr int P_DNSADDR = 56;
inline constexpr int P_UDP = 273;
inline constexpr int P_DCCP = 33;
inline constexpr int P_IP6 = 41;
inline constexpr int P_IP6ZONE = 42;
inline constexpr int P_SCTP = 132;
inline constexpr int P_CIRCUIT = 290;
inline constexpr int P_ONION = 444;
inline constexpr int P_ONION3 = 445;
inline constexpr int P_GARLIC64 = 446;
inline constexpr int P_GARLIC32 = 447;
inline constexpr int P_UTP = 302;
inline constexpr int P_UDT = 301;
inline constexpr int P_QUIC = 460;
inline constexpr int P_HTTP = 480;
inline constexpr int P_HTTPS = 443;
inline constexpr int P_P2P = 421;
inline constexpr int P_IPFS = 421;
inline constexpr int P_UNIX = 400;
inline constexpr int P_P2P_WEBRTC_DIRECT = 276;
inline constexpr int P_WS = 477;
inline constexpr int P_THROUGH = 294;

// Registers a record. Refusals, in this order: "protocol by the name %q already exists",
// "protocol code %d already taken by %q", "protocols with arguments must define transcoders",
// "path protocols must have variable-length sizes". Start-up only (see above).
platform::Result<void> AddProtocol(Protocol p);

// The record registered under a name ("ipfs" is a second name of "p2p") or a code; the all-zero
// record (Code 0, empty Name) when there is none. The reference stays valid for the process.
const Protocol& ProtocolWithName(std::string_view name);
const Protocol& ProtocolWithCode(int code);

// Every registered record, in registration order.
std::vector<Protocol> Protocols();

// The shared transcoders.
const std::shared_ptr<const Transcoder>& TranscoderIP4();
const std::shared_ptr<const Transcoder>& TranscoderIP6();
const std::shared_ptr<const Transcoder>& TranscoderIP6Zone();
const std::shared_ptr<const Transcoder>& TranscoderPort();
const std::shared_ptr<const Transcoder>& TranscoderOnion();
const std::shared_ptr<const Transcoder>& TranscoderOnion3();
const std::shared_ptr<const Transcoder>& TranscoderGarlic64();
const std::shared_ptr<const Transcoder>& TranscoderGarlic32();
const std::shared_ptr<const Transcoder>& TranscoderP2P();
const std::shared_ptr<const Transcoder>& TranscoderUnix();
const std::shared_ptr<const Transcoder>& TranscoderDns();

// The shortest unsigned varint of a code; a code below 0 or above 2^31-1 raises
// platform::Panic("invalid code").
platform::Bytes CodeToVarint(int code);

// One unsigned varint at the start of `b`: the code and the number of bytes read. Refusals:
// "varints malformed, could not reach the end", "varints larger than uint64 not yet supported"
// (also for values above 2^31-1), "varint not minimally encoded".
struct VarintCode {
  int code = 0;
  size_t n = 0;
};
platform::Result<VarintCode> ReadVarintCode(platform::ByteView b);

}  // namespace multiaddr
