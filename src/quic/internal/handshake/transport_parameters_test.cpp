#include "quic/internal/handshake/transport_parameters.h"

#include <gtest/gtest.h>

#include <set>

#include "quic/internal/utils/varint.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;

// A block from raw parameters: {id, value bytes}.
Bytes block(std::vector<std::pair<uint16_t, Bytes>> params) {
  Bytes b{0, 0};
  for (auto& [id, v] : params) {
    utils::BigEndian.WriteUint16(b, id);
    utils::BigEndian.WriteUint16(b, static_cast<uint16_t>(v.size()));
    platform::Append(b, v);
  }
  b[0] = static_cast<uint8_t>((b.size() - 2) >> 8);
  b[1] = static_cast<uint8_t>(b.size() - 2);
  return b;
}
Bytes vi(uint64_t v) {
  Bytes b;
  utils::WriteVarInt(b, v);
  return b;
}

TEST(TransportParameters, EmptyBlockGivesDefaults) {
  TransportParameters p;
  ASSERT_TRUE(p.Unmarshal(Bytes{0, 0}, PerspectiveServer));
  EXPECT_EQ(p.AckDelayExponent, 3);
  EXPECT_EQ(p.MaxAckDelay, 25ms);
  EXPECT_EQ(p.MaxPacketSize, MaxByteCount);
  EXPECT_EQ(p.IdleTimeout, 0ms);
  EXPECT_EQ(p.InitialMaxData, 0u);
}

TEST(TransportParameters, ValueChecks) {
  struct Case {
    Bytes data;
    Perspective from;
    std::string err;  // empty: accepted
  } cases[] = {
      {{0}, PerspectiveServer, "transport parameter data too short"},
      {{0, 9, 1}, PerspectiveServer, "expected transport parameters to be 9 bytes long, have 1"},
      {block({{0x03, vi(1199)}}), PerspectiveServer, "invalid value for max_packet_size: 1199 (minimum 1200)"},
      {block({{0x03, vi(1200)}}), PerspectiveServer, ""},
      {block({{0x0a, vi(20)}}), PerspectiveServer, ""},
      {block({{0x0a, vi(21)}}), PerspectiveServer, "invalid value for ack_delay_exponent: 21 (maximum 20)"},
      {block({{0x0b, vi(16383)}}), PerspectiveServer, ""},
      {block({{0x0b, vi(16384)}}), PerspectiveServer, "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
      {block({{0x04, Bytes{0x05, 0x00}}}), PerspectiveServer, "inconsistent transport parameter length for 4"},
      {block({{0x04, Bytes{}}}), PerspectiveServer, "error while reading transport parameter 4: EOF"},
      {block({{0x00, Bytes{1, 2}}}), PerspectiveClient, "client sent an original_connection_id"},
      {block({{0x02, Bytes(16, 1)}}), PerspectiveClient, "client sent a stateless_reset_token"},
      {block({{0x02, Bytes(15, 1)}}), PerspectiveServer, "wrong length for stateless_reset_token: 15 (expected 16)"},
      {block({{0x0d, Bytes(41, 0)}}), PerspectiveClient, "client sent a preferred_address"},
      {block({{0x0c, Bytes{1}}}), PerspectiveServer, "wrong length for disable_migration: 1 (expected empty)"},
      {block({{0x1b, Bytes{}}, {0x1b, Bytes{1}}}), PerspectiveServer, "received duplicate transport parameter 0x1b"},
      {block({{0x1b, Bytes{}}, {0x3a, Bytes{1}}}), PerspectiveServer, ""},
      {block({{0x05, vi(1)}, {0x05, vi(2)}}), PerspectiveServer, "received duplicate transport parameter 0x5"},
  };
  for (const auto& c : cases) {
    TransportParameters p;
    auto r = p.Unmarshal(c.data, c.from);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.err;
    auto q = ToQuicError(r.error());
    EXPECT_EQ(q.ErrorCode_, qerr::TransportParameterError);
    EXPECT_EQ(q.ErrorMessage, c.err);
  }
  Bytes leftover = block({{0x04, vi(1)}});
  leftover.insert(leftover.end(), {1, 2});
  leftover[1] += 2;
  TransportParameters p;
  EXPECT_EQ(ToQuicError(p.Unmarshal(leftover, PerspectiveServer).error()).ErrorMessage,
            "should have read all data. Still have 2 bytes");
  Bytes bigParam = block({{0x1b, Bytes(4, 0)}});
  bigParam[5] = 9;  // declares 9 value bytes, 4 present
  EXPECT_EQ(ToQuicError(p.Unmarshal(bigParam, PerspectiveServer).error()).ErrorMessage,
            "remaining length (4) smaller than parameter length (9)");
}

TEST(TransportParameters, IdleTimeoutFloor) {
  for (auto [ms, want] : {std::pair{1000, 5s}, std::pair{0, 5s}, std::pair{60000, 60s}}) {
    TransportParameters p;
    ASSERT_TRUE(p.Unmarshal(block({{0x01, vi(static_cast<uint64_t>(ms))}}), PerspectiveServer));
    EXPECT_EQ(p.IdleTimeout, want);
  }
}

TEST(TransportParameters, RoundTripAsServer) {
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 0x1234;
  p.InitialMaxStreamDataBidiRemote = 0x2345;
  p.InitialMaxStreamDataUni = 0x3456;
  p.InitialMaxData = 0x4567;
  p.MaxAckDelay = 42ms + 500us;
  p.AckDelayExponent = 14;
  p.DisableMigration = true;
  p.MaxPacketSize = 1300;
  p.MaxUniStreamNum = 7;
  p.MaxBidiStreamNum = 1000;
  p.IdleTimeout = 2s;
  PreferredAddress pa;
  pa.IPv4 = {127, 0, 0, 1};
  pa.IPv4Port = 42;
  pa.IPv6[15] = 1;
  pa.IPv6Port = 13;
  pa.ConnectionID_ = ConnectionID(Bytes{1, 2, 3});
  pa.StatelessResetToken.fill(0xee);
  p.PreferredAddress_ = pa;
  std::array<uint8_t, 16> tok{};
  tok.fill(0x11);
  p.StatelessResetToken = tok;
  p.OriginalConnectionID = ConnectionID(Bytes{9, 9, 9, 9});
  p.ActiveConnectionIDLimit = 4;
  Bytes b = p.Marshal();
  TransportParameters q;
  ASSERT_TRUE(q.Unmarshal(b, PerspectiveServer)) << q.String();
  EXPECT_EQ(q.InitialMaxStreamDataBidiLocal, p.InitialMaxStreamDataBidiLocal);
  EXPECT_EQ(q.InitialMaxStreamDataBidiRemote, p.InitialMaxStreamDataBidiRemote);
  EXPECT_EQ(q.InitialMaxStreamDataUni, p.InitialMaxStreamDataUni);
  EXPECT_EQ(q.InitialMaxData, p.InitialMaxData);
  EXPECT_EQ(q.MaxAckDelay, 42ms);
  EXPECT_EQ(q.AckDelayExponent, 14);
  EXPECT_TRUE(q.DisableMigration);
  EXPECT_EQ(q.MaxPacketSize, 1452u);
  EXPECT_EQ(q.MaxUniStreamNum, 7);
  EXPECT_EQ(q.MaxBidiStreamNum, 1000);
  EXPECT_EQ(q.IdleTimeout, 5s);
  EXPECT_EQ(q.PreferredAddress_, pa);
  EXPECT_EQ(q.StatelessResetToken, tok);
  EXPECT_EQ(q.OriginalConnectionID, p.OriginalConnectionID);
  EXPECT_EQ(q.ActiveConnectionIDLimit, 4u);
  TransportParameters asClient;
  EXPECT_FALSE(asClient.Unmarshal(b, PerspectiveClient).has_value());
}

TEST(TransportParameters, EncoderLeavesOutDefaultsAndGreases) {
  TransportParameters p;
  p.MaxAckDelay = 25ms;
  p.AckDelayExponent = 3;
  std::set<Bytes> seen;
  for (int i = 0; i < 20; ++i) {
    Bytes b = p.Marshal();
    seen.insert(b);
    // Walk the parameters: never 0x0a or 0x0b; always 0x03 = 1452 and 0x0e.
    utils::Reader r(ByteView(b).subspan(2));
    std::set<uint16_t> ids;
    while (r.Len() >= 4) {
      uint16_t id = *utils::BigEndian.ReadUint16(r);
      uint16_t len = *utils::BigEndian.ReadUint16(r);
      ByteView v = *r.Take(len);
      ids.insert(id);
      if (id == 0x03) {
        EXPECT_EQ(v.size(), 2u);
      }
      if (id > 0x0e) {
        EXPECT_EQ((id - 27) % 31, 0);
      }
    }
    EXPECT_FALSE(ids.count(0x0a));
    EXPECT_FALSE(ids.count(0x0b));
    EXPECT_TRUE(ids.count(0x03));
    EXPECT_TRUE(ids.count(0x0e));
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(TransportParameters, DebugTextOrderAndDurations) {
  TransportParameters p;
  p.InitialMaxData = 0x100;
  p.MaxBidiStreamNum = 7;
  p.IdleTimeout = 30s;
  p.MaxAckDelay = 25ms;
  p.AckDelayExponent = 3;
  p.ActiveConnectionIDLimit = 4;
  std::array<uint8_t, 16> tok{};
  tok.fill(0xab);
  p.StatelessResetToken = tok;
  EXPECT_EQ(p.String(),
            "&wire.TransportParameters{OriginalConnectionID: (empty), InitialMaxStreamDataBidiLocal: 0x0, "
            "InitialMaxStreamDataBidiRemote: 0x0, InitialMaxStreamDataUni: 0x0, InitialMaxData: 0x100, "
            "MaxBidiStreamNum: 7, MaxUniStreamNum: 0, IdleTimeout: 30s, MaxAckDelay: 25ms, AckDelayExponent: 3, "
            "ActiveConnectionIDLimit: 4, StatelessResetToken: 0xabababababababababababababababab}");
}

}  // namespace
}  // namespace quic::handshake
