#include "quic/internal/handshake/token_generator.h"

#include <gtest/gtest.h>

namespace quic::handshake {
namespace {

Addr udp(Bytes ip, uint16_t port) {
  Addr a;
  a.ip = std::move(ip);
  a.port = port;
  return a;
}

TEST(Tokens, RetryAndNewTokensDecode) {
  auto g = *NewTokenGenerator();
  ConnectionID odcid(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  auto before = std::chrono::system_clock::now();
  Bytes retry = g->NewRetryToken(udp({192, 168, 13, 37}, 1337), odcid);
  auto t = g->DecodeToken(retry);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_TRUE(t->has_value());
  EXPECT_TRUE((*t)->IsRetryToken);
  EXPECT_EQ((*t)->RemoteAddr, "192.168.13.37");
  EXPECT_EQ((*t)->OriginalDestConnectionID, odcid);
  EXPECT_GE((*t)->SentTime, before - std::chrono::seconds(1));

  Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  auto n = g->DecodeToken(g->NewToken(udp(mapped, 1)));
  ASSERT_TRUE(n && n->has_value());
  EXPECT_FALSE((*n)->IsRetryToken);
  EXPECT_EQ((*n)->RemoteAddr, "10.0.0.1");
  EXPECT_EQ((*n)->OriginalDestConnectionID.Len(), 0u);

  Bytes v6(16, 0);
  v6[15] = 1;
  EXPECT_EQ((*g->DecodeToken(g->NewToken(udp(v6, 1))))->RemoteAddr, "::1");
  Addr other;
  other.udp = false;
  other.text = "relay:somewhere";
  EXPECT_EQ((*g->DecodeToken(g->NewToken(other)))->RemoteAddr, "relay:somewhere");
}

TEST(Tokens, RefusesShortTamperedAndForeignTokens) {
  auto g = *NewTokenGenerator();
  auto empty = g->DecodeToken(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(g->DecodeToken(Bytes(31, 0)).error().Text(), "token too short: 31");

  Bytes tok = g->NewToken(udp({1, 2, 3, 4}, 5));
  for (size_t i = 0; i < tok.size(); ++i) {
    Bytes t = tok;
    t[i] ^= 0x40;
    EXPECT_FALSE(g->DecodeToken(t).has_value()) << i;
  }
  auto other = *NewTokenGenerator();
  EXPECT_FALSE(other->DecodeToken(tok).has_value());
  Bytes a = g->NewToken(udp({1, 2, 3, 4}, 5)), b = g->NewToken(udp({1, 2, 3, 4}, 5));
  EXPECT_NE(Bytes(a.begin(), a.begin() + 32), Bytes(b.begin(), b.begin() + 32));
  EXPECT_NE(Bytes(a.begin() + 32, a.end()), Bytes(b.begin() + 32, b.end()));
}

TEST(Tokens, DERLayout) {
  Bytes der = encodeTokenDER(true, Bytes{0, 1, 2, 3, 4}, 0x1234, Bytes{9});
  EXPECT_EQ(der, (Bytes{0x30, 0x11, 0x01, 0x01, 0xff, 0x04, 0x05, 0, 1, 2, 3, 4, 0x02, 0x02, 0x12,
                        0x34, 0x04, 0x01, 9}));
  size_t rest = 0;
  Bytes withRest = der;
  withRest.push_back(0);
  auto t = decodeTokenDER(withRest, &rest);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(rest, 1u);
  EXPECT_EQ(t->Timestamp, 0x1234);
  EXPECT_EQ(encodeTokenDER(false, {}, -1, {})[7], 0x02);
  auto neg = decodeTokenDER(encodeTokenDER(false, {}, -1, {}), nullptr);
  EXPECT_EQ(neg->Timestamp, -1);
  auto big = decodeTokenDER(encodeTokenDER(false, {}, INT64_MAX, {}), nullptr);
  EXPECT_EQ(big->Timestamp, INT64_MAX);
  for (size_t cut = 0; cut < der.size(); ++cut)
    EXPECT_FALSE(decodeTokenDER(ByteView(der).subspan(0, cut), nullptr).has_value()) << cut;
  Bytes bad = der;
  bad[2] = 0x02;
  EXPECT_FALSE(decodeTokenDER(bad, nullptr).has_value());
}

}  // namespace
}  // namespace quic::handshake
