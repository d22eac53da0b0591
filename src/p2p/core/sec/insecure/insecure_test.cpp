// The plaintext handshake over real loopback TCP, against itself and against scripted peers.
#include "p2p/core/sec/insecure/insecure.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/core/sec/insecure/pb.h"
#include "p2p/core/transport/testing.h"
#include "p2p/transport/testing.h"
#include "platform/encoding/varint.h"

namespace p2p::core::sec::insecure {
namespace {

namespace cc = platform::concurrency;
using platform::Bytes;

struct Ident {
  crypto::PrivKeyPtr key;
  peer::ID id;
};

Ident NewIdent() {
  Ident i;
  i.key = crypto::GenerateKeyPair(int(crypto::KeyType_Ed25519), 0)->first;
  i.id = *peer::IDFromPublicKey(*i.key->GetPublic());
  return i;
}

Bytes Delimited(const Bytes& body) {
  Bytes out;
  platform::encoding::PutUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ExchangeOf(const Bytes& id, const Bytes& pubkey, size_t pad = 0) {
  pb::Exchange m;
  m.Id = id;
  m.Pubkey = pubkey;
  Bytes body = *m.Marshal();
  if (pad > 0) {
    // An unknown bytes field (number 15) that a reader skips.
    Bytes f{0x7a};
    size_t inner = pad - 2;
    while (1 + platform::encoding::UvarintSize(inner) + inner > pad) --inner;
    platform::encoding::PutUvarint(f, inner);
    f.resize(f.size() + inner, 'x');
    body.insert(body.end(), f.begin(), f.end());
  }
  return body;
}

Bytes IdBytes(const peer::ID& id) { return Bytes(id.Bytes().begin(), id.Bytes().end()); }
Bytes KeyBytes(const Ident& i) { return *crypto::MarshalPublicKey(*i.key->GetPublic()); }

TEST(Plaintext, BothSidesLearnEachOtherAndBytesPassUnchanged) {
  auto [dialer, listener] = p2p::transport::testing::RawPair();
  const Ident a = NewIdent(), b = NewIdent();
  Transport ta(a.id, a.key), tb(b.id, b.key);
  auto in = std::async(std::launch::async, [&] { return tb.SecureInbound(cc::Background(), listener); });
  auto out = ta.SecureOutbound(cc::Background(), dialer, b.id);
  auto inbound = in.get();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE(inbound.has_value()) << inbound.error().Text();
  EXPECT_EQ((*out)->RemotePeer(), b.id);
  EXPECT_EQ((*inbound)->RemotePeer(), a.id);
  EXPECT_TRUE((*inbound)->RemotePublicKey()->Equals(*a.key->GetPublic()));
  EXPECT_EQ((*out)->LocalPeer(), a.id);
  const Bytes msg{'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  ASSERT_TRUE((*out)->Write(msg).has_value());
  auto got = transport::testing::ReadExactly(**inbound, msg.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, msg);
}

TEST(Plaintext, BytesBehindThePeersMessageStayForTheFirstRead) {
  auto [dialer, listener] = p2p::transport::testing::RawPair();
  const Ident a = NewIdent(), b = NewIdent();
  Transport tb(b.id, b.key);
  // The scripted peer sends its message and the start of the next negotiation in one write.
  Bytes wire = Delimited(ExchangeOf(IdBytes(a.id), KeyBytes(a)));
  const Bytes next{0x13, '/', 'm', 'u', 'l', 't', 'i'};
  wire.insert(wire.end(), next.begin(), next.end());
  ASSERT_TRUE(dialer->Write(wire).has_value());
  auto c = tb.SecureInbound(cc::Background(), listener);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto got = transport::testing::ReadExactly(**c, next.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, next);
}

TEST(Plaintext, LyingOrBrokenPeersFailTheHandshake) {
  const Ident a = NewIdent(), other = NewIdent(), b = NewIdent();
  const struct {
    const char* name;
    Bytes wire;  // what the scripted dialer sends
    std::string want;  // the start of the error text ("" : success)
  } cases[] = {
      {"no public key", Delimited(ExchangeOf(IdBytes(a.id), {})), "?"},
      {"no id", Delimited(ExchangeOf({}, KeyBytes(a))),
       "remote peer id does not match public key. id= calculated_id=" + a.id.String()},
      {"someone else's id", Delimited(ExchangeOf(IdBytes(other.id), KeyBytes(a))),
       "remote peer id does not match public key. id=" + other.id.String() +
           " calculated_id=" + a.id.String()},
      {"prefix above the limit", {}, "message too large"},
      {"message of exactly the limit", {}, ""},
      {"closed mid-message", Bytes{0x40, 0x0a, 0x01}, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = c.wire;
    if (std::string_view(c.name) == "message of exactly the limit") {
      Bytes body = ExchangeOf(IdBytes(a.id), KeyBytes(a));
      body = ExchangeOf(IdBytes(a.id), KeyBytes(a), kMaxMessageSize - body.size());
      ASSERT_EQ(body.size(), kMaxMessageSize);
      wire = Delimited(body);
    }
    if (std::string_view(c.name) == "prefix above the limit") {
      Bytes body = ExchangeOf(IdBytes(a.id), KeyBytes(a));
      body = ExchangeOf(IdBytes(a.id), KeyBytes(a), kMaxMessageSize + 1 - body.size());
      ASSERT_EQ(body.size(), kMaxMessageSize + 1);
      wire = Delimited(body);
    }
    auto [dialer, listener] = p2p::transport::testing::RawPair();
    Transport tb(b.id, b.key);
    auto hs = std::async(std::launch::async,
                         [&, l = listener] { return tb.SecureInbound(cc::Background(), l); });
    (void)dialer->Write(wire);
    if (std::string_view(c.name) == "closed mid-message") (void)dialer->Close();
    auto r = hs.get();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.want != "?") { EXPECT_EQ(r.error().Text(), c.want); }
    // A failed handshake closes the raw connection.
    EXPECT_TRUE(listener->IsClosed());
  }
}

TEST(Plaintext, OutboundToAnotherPeerFails) {
  auto [dialer, listener] = p2p::transport::testing::RawPair();
  const Ident a = NewIdent(), b = NewIdent(), expected = NewIdent();
  Transport ta(a.id, a.key), tb(b.id, b.key);
  auto in = std::async(std::launch::async, [&] { return tb.SecureInbound(cc::Background(), listener); });
  auto out = ta.SecureOutbound(cc::Background(), dialer, expected.id);
  (void)in.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "remote peer sent unexpected peer ID. expected=" +
                                    expected.id.String() + " received=" + b.id.String());
}

TEST(Plaintext, SilentPeerEndsWithTheCallersContext) {
  auto [dialer, listener] = p2p::transport::testing::RawPair();
  const Ident b = NewIdent();
  Transport tb(b.id, b.key);
  auto [ctx, cancel] = cc::WithCancel(cc::Background());
  auto hs = std::async(std::launch::async, [&, l = listener] { return tb.SecureInbound(ctx, l); });
  cancel();  // the dialer never sends a byte
  auto r = hs.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(listener->IsClosed());
}

}  // namespace
}  // namespace p2p::core::sec::insecure
