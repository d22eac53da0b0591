#include "engine/p2p/conn/packet.h"

#include <mutex>

#include "engine/crypto/cryptoamino/codec.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"

namespace engine::p2p::conn {

std::string PacketMsg::String() const {
  auto hex2 = [](uint8_t v) { return platform::encoding::HexEncodeUpper(platform::Bytes{v}); };
  auto trim = [](std::string s) {
    // %X of a byte has no leading zero.
    if (s.size() == 2 && s[0] == '0') s.erase(0, 1);
    return s;
  };
  return "PacketMsg{" + trim(hex2(ChannelID)) + ":" + platform::encoding::HexEncodeUpper(Bytes) +
         " T:" + trim(hex2(EOF_)) + "}";
}

void RegisterPacket(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<Packet>("p2p/Packet");
  cdc.RegisterConcrete<PacketPing>("zidudodaro/p2p/PacketPing");
  cdc.RegisterConcrete<PacketPong>("zidudodaro/p2p/PacketPong");
  cdc.RegisterConcrete<PacketMsg>("zidudodaro/p2p/PacketMsg");
}

const platform::amino::Codec& Cdc() {
  static std::once_flag once;
  static platform::amino::Codec* cdc = nullptr;
  std::call_once(once, [] {
    crypto::cryptoamino::InitCodecs();
    cdc = new platform::amino::Codec();
    crypto::cryptoamino::RegisterAmino(*cdc);
    RegisterPacket(*cdc);
    cdc->Seal();
  });
  return *cdc;
}

}  // namespace engine::p2p::conn
