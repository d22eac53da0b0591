#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace quic::protocol {
namespace {

TEST(PacketNumber, DecodeTableIncludingTies) {
  struct Case {
    PacketNumberLen len;
    PacketNumber last, wire, want;
  } cases[] = {
      {PacketNumberLen1, 0xFF, 0x00, 0x100},
      {PacketNumberLen1, 0x1FF, 0xFF, 0x1FF},
      {PacketNumberLen2, 0xABCD, 0xABCE, 0xABCE},
      {PacketNumberLen2, 0xA82F30EA, 0x9B32, 0xA82F9B32},
      {PacketNumberLen4, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {PacketNumberLen1, 0, 0, 0},
      // Ties: the current epoch's candidate loses.
      {PacketNumberLen1, 0x17F, 0x00, 0x200},
      {PacketNumberLen1, 0x10F, 0x90, 0x090},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodePacketNumber(c.len, c.last, c.wire), c.want) << std::hex << c.last << " " << c.wire;
}

TEST(PacketNumber, LengthForHeader) {
  EXPECT_EQ(GetPacketNumberLengthForHeader(0x7FFF, 0), PacketNumberLen2);
  EXPECT_EQ(GetPacketNumberLengthForHeader(0x8000, 0), PacketNumberLen3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(0x7FFFFF, 0), PacketNumberLen3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(0x800000, 0), PacketNumberLen4);
  EXPECT_EQ(GetPacketNumberLengthForHeader(5, 10), PacketNumberLen4);
}

TEST(StreamID, DirectionOpenerAndNumber) {
  EXPECT_EQ(InitiatedBy(0), PerspectiveClient);
  EXPECT_EQ(TypeOf(0), StreamTypeBidi);
  EXPECT_EQ(StreamNumOf(0), 1);
  EXPECT_EQ(InitiatedBy(1), PerspectiveServer);
  EXPECT_EQ(TypeOf(2), StreamTypeUni);
  EXPECT_EQ(InitiatedBy(3), PerspectiveServer);
  EXPECT_EQ(TypeOf(3), StreamTypeUni);
  EXPECT_EQ(StreamNumOf(4), 2);
  for (auto t : {StreamTypeUni, StreamTypeBidi})
    for (auto p : {PerspectiveClient, PerspectiveServer}) {
      EXPECT_EQ(StreamIDOf(0, t, p), InvalidStreamID);
      for (StreamNum n = 1; n < 5; ++n) {
        StreamID id = StreamIDOf(n, t, p);
        EXPECT_EQ(TypeOf(id), t);
        EXPECT_EQ(InitiatedBy(id), p);
        EXPECT_EQ(StreamNumOf(id), n);
      }
    }
}

TEST(Versions, TextsChoiceAndGrease) {
  EXPECT_EQ(VersionString(0x1), "whatever");
  EXPECT_EQ(VersionString(0xff000018), "QUIC WG draft-24");
  EXPECT_EQ(VersionString(0xffffffff), "unknown");
  EXPECT_EQ(VersionString(0x51303436), "gQUIC 46");
  EXPECT_EQ(VersionString(0x51303439), "gQUIC 49");
  EXPECT_EQ(VersionString(0x51303030), "0x51303030");
  EXPECT_EQ(VersionString(0xabcd), "0xabcd");
  EXPECT_EQ(ChooseSupportedVersion({1, 2}, {2, 1}), std::make_pair(VersionNumber{1}, true));
  EXPECT_EQ(ChooseSupportedVersion({1}, {2}), std::make_pair(VersionNumber{0}, false));
  EXPECT_FALSE(ChooseSupportedVersion({}, {1}).second);
  EXPECT_EQ(GetGreasedVersions({}).size(), 1u);
  for (int i = 0; i < 50; ++i) {
    auto g = GetGreasedVersions({VersionTLS});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_TRUE(g[0] == VersionTLS || g[1] == VersionTLS);
    VersionNumber r = g[0] == VersionTLS ? g[1] : g[0];
    EXPECT_NE(r, VersionTLS);
    for (int s = 0; s < 32; s += 8) EXPECT_EQ((r >> s) & 0x0f, 0x0au);
  }
}

TEST(ConnectionID, TextAndRandomLengths) {
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  EXPECT_EQ(ConnectionID(Bytes{0x01, 0xAB}).String(), "0x01ab");
  EXPECT_TRUE(ConnectionID().Equal(ConnectionID()));
  std::set<size_t> lens;
  for (int i = 0; i < 500; ++i) lens.insert(GenerateConnectionIDForInitial().Len());
  EXPECT_GE(*lens.begin(), 8u);
  EXPECT_LE(*lens.rbegin(), 18u);
  EXPECT_EQ(String(EncryptionUnspecified), "unknown");
  EXPECT_EQ(String(PacketType0RTT), "0-RTT Protected");
  EXPECT_EQ(String(static_cast<PacketType>(9)), "unknown packet type: 9");
  EXPECT_EQ(String(static_cast<Perspective>(0)), "invalid perspective");
  EXPECT_EQ(Bit(2), KeyPhaseZero);
  EXPECT_EQ(Bit(3), KeyPhaseOne);
}

namespace exitcheck {
// Runs during exit, as a session's loop on a pool thread does when a packet still comes in.
void checkTheVersionList() {
  if (!IsSupportedVersion(SupportedVersions(), VersionTLS)) std::_Exit(11);
}
}  // namespace exitcheck

TEST(Versions, SupportedListOutlivesTheProcessStatics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(exitcheck::checkTheVersionList);
        // The list is first made now, after the handler: were it a static that exit destroys,
        // it would be gone before the handler runs.
        if (SupportedVersions().empty()) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quic::protocol
