// The packets of the multiplexed connection and the codec they travel with. A packet is
// written as an unsigned varint byte count followed by its Amino form: four prefix bytes that
// name its kind, then its fields (zero values left out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/bytes.h"

namespace engine::p2p::conn {

struct Packet : platform::amino::Registered {};
using PacketPtr = std::shared_ptr<const Packet>;

struct PacketPing final : Packet {
  static constexpr auto AminoFields() { return platform::amino::Fields("conn.PacketPing"); }
};

struct PacketPong final : Packet {
  static constexpr auto AminoFields() { return platform::amino::Fields("conn.PacketPong"); }
};

struct PacketMsg final : Packet {
  uint8_t ChannelID = 0;
  uint8_t EOF_ = 0;  // 1 marks the last packet of a message
  platform::Bytes Bytes;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("conn.PacketMsg", a::Field(1, "ChannelID", &PacketMsg::ChannelID),
                     a::Field(2, "EOF", &PacketMsg::EOF_), a::Field(3, "Bytes", &PacketMsg::Bytes));
  }
  // "PacketMsg{%X:%X T:%X}".
  std::string String() const;
};

// Registers the Packet interface and its three kinds on `cdc`.
void RegisterPacket(platform::amino::Codec& cdc);

// The connection layer's codec: the key kinds and the packets. Built on first use, then only
// read, from any thread.
const platform::amino::Codec& Cdc();

}  // namespace engine::p2p::conn
