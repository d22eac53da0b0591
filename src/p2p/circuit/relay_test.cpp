// The circuit relay message codec and the relay package's start-up values.
#include "p2p/circuit/pb/relay.h"
#include "p2p/circuit/relay.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace p2p::circuit {
namespace {

using platform::Bytes;
using platform::encoding::HexDecode;
using platform::encoding::HexEncode;

TEST(CircuitRelayCodec, GoldenBytesAndDefaults) {
  pb::CircuitRelay empty;
  ASSERT_TRUE(empty.Unmarshal({}));
  EXPECT_EQ(empty.GetType(), pb::CircuitRelay_HOP);
  EXPECT_EQ(empty.GetCode(), pb::CircuitRelay_SUCCESS);

  pb::CircuitRelay stop;
  stop.type = pb::CircuitRelay_STOP;
  stop.dstPeer = pb::CircuitRelay_Peer{};
  stop.dstPeer->id = Bytes{};  // present but empty
  stop.dstPeer->addrs.push_back(Bytes{0x04, 1, 2, 3, 4});
  stop.code = 999;
  const char* hex = "0802" "1a09" "0a00" "12050401020304" "20e707";
  EXPECT_EQ(HexEncode(*stop.Marshal()), hex);
  pb::CircuitRelay back;
  ASSERT_TRUE(back.Unmarshal(*HexDecode(hex)));
  EXPECT_EQ(back, stop);
  ASSERT_TRUE(back.GetDstPeer()->id.has_value());
  EXPECT_EQ(pb::StatusString(back.GetCode()), "999");
  EXPECT_EQ(pb::TypeString(4), "CAN_HOP");
  EXPECT_EQ(pb::StatusString(390), "STOP_RELAY_REFUSED");

  // Unknown fields come back after the known ones.
  const Bytes withUnknown = *HexDecode("0803" "2064" "2a0178");
  pb::CircuitRelay odd;
  ASSERT_TRUE(odd.Unmarshal(withUnknown));
  EXPECT_EQ(*odd.Marshal(), withUnknown);
}

TEST(CircuitRelayCodec, Refusals) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"12021200", "proto: required field \"id\" not set"},
      {"0a00", "proto: wrong wireType = 2 for field Type"},
      {"2200", "proto: wrong wireType = 2 for field Code"},
      {"1801", "proto: wrong wireType = 0 for field DstPeer"},
      {"0001", "proto: CircuitRelay: illegal tag 0 (wire type 0)"},
      {"1202" "0c00", "proto: Peer: wiretype end group for non-group"},
      {"08", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    pb::CircuitRelay m;
    auto r = m.Unmarshal(*HexDecode(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Text(), c.error) << c.hex;
  }
  pb::CircuitRelay noId;
  noId.srcPeer = pb::CircuitRelay_Peer{};
  noId.srcPeer->addrs.push_back(Bytes{0x04, 1, 2, 3, 4});
  EXPECT_FALSE(noId.Marshal());
}

TEST(CircuitRelayPackage, StartValues) {
  EXPECT_EQ(HexEncode(circuitAddr().Bytes()), "a202");
  EXPECT_EQ(circuitAddr().String(), "/p2p-circuit");
  EXPECT_EQ(Protocol().Name, "p2p-circuit");
  EXPECT_EQ(OptHop, 1);
  EXPECT_EQ(OptDiscovery, 2);
}

}  // namespace
}  // namespace p2p::circuit
