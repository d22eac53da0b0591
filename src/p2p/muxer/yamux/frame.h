// The yamux frame header: twelve bytes in network byte order, version (0), type, flags,
// stream ID and length. For data frames the length is that of the payload that follows; for
// window updates it is the window increment, for pings the opaque ping value and for go-away
// the reason code.
#pragma once

#include <cstdint>

namespace p2p::muxer::yamux {

inline constexpr uint8_t protoVersion = 0;
inline constexpr size_t headerSize = 12;

enum MsgType : uint8_t { typeData = 0, typeWindowUpdate = 1, typePing = 2, typeGoAway = 3 };
enum Flag : uint16_t { flagSYN = 1, flagACK = 2, flagFIN = 4, flagRST = 8 };
enum GoAwayCode : uint32_t { goAwayNormal = 0, goAwayProtoErr = 1, goAwayInternalErr = 2 };

struct Header {
  uint8_t Version = protoVersion;
  uint8_t Type = typeData;
  uint16_t Flags = 0;
  uint32_t StreamID = 0;
  uint32_t Length = 0;
};

inline void EncodeHeader(uint8_t* out, const Header& h) {
  out[0] = h.Version;
  out[1] = h.Type;
  out[2] = uint8_t(h.Flags >> 8);
  out[3] = uint8_t(h.Flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(h.StreamID >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(h.Length >> (24 - 8 * i));
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.Version = in[0];
  h.Type = in[1];
  h.Flags = uint16_t(in[2] << 8 | in[3]);
  h.StreamID = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
  h.Length = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
  return h;
}

}  // namespace p2p::muxer::yamux
