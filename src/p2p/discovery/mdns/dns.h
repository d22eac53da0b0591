// The DNS message format as multicast DNS service discovery uses it: a header, questions and
// resource records, with the record kinds of a service announcement (PTR, SRV, TXT, A, AAAA)
// decoded and every other kind kept as raw bytes.
//
// Unpack reads bytes from anyone on the local network, so it trusts nothing: every count is
// checked against the bytes that remain before anything is allocated for it, names follow
// compression pointers only backwards (no loops) and stay within 255 bytes, labels within 63,
// and each record's data within its declared length. Pack writes names without compression.
// Both are pure functions; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace p2p::discovery::mdns {

inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeANY = 255;
inline constexpr uint16_t ClassINET = 1;

// A domain name as its labels, without the empty root label.
using Name = std::vector<std::string>;
// "a.b.local." (labels joined, each followed by a dot).
std::string NameString(const Name& n);
// Splits "a.b.local." or "a.b.local" at the dots.
Name ParseName(const std::string& s);
// Label by label, ASCII letters compared without case.
bool NameEqual(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = ClassINET;
  bool unicastResponse = false;  // the class field's top bit
};

struct RR {
  Name name;
  uint16_t type = 0;
  uint16_t rrclass = ClassINET;
  bool cacheFlush = false;  // the class field's top bit
  uint32_t ttl = 0;
  // PTR: the name pointed to; SRV: the target host.
  Name target;
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT: the strings in order
  platform::Bytes ip;                           // A: 4 bytes, AAAA: 16
  platform::Bytes rdata;                        // any other type: the data as it came
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  uint8_t opcode = 0;
  uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<RR> answers;
  std::vector<RR> authorities;
  std::vector<RR> additionals;
};

// A datagram larger than this is not read (the largest multicast DNS packet a peer may send).
inline constexpr size_t MaxPacketSize = 9000;

platform::Result<Message> Unpack(platform::ByteView b);
// Fails for a label longer than 63 bytes, a name longer than 255, a TXT string longer than 255
// or an address of the wrong length.
platform::Result<platform::Bytes> Pack(const Message& m);

}  // namespace p2p::discovery::mdns
