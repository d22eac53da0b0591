// The AutoNAT message codec and the dial-back client against answerers on real loopback hosts:
// fixed answers for every outcome, and a real dial back by a third host.
#include "p2p/autonat/client.h"

#include <gtest/gtest.h>

#include "p2p/host/basic/basic_host.h"
#include "p2p/swarm/testing.h"
#include "platform/concurrency/executor.h"
#include "platform/encoding/hex.h"

namespace p2p::autonat {
namespace {

namespace cc = platform::concurrency;
namespace network = core::network;
using multiaddr::Multiaddr;
using multiaddr::StringCast;
using platform::Bytes;
using platform::encoding::HexDecode;
using platform::encoding::HexEncode;
using namespace std::chrono_literals;

TEST(AutoNATCodec, RequestGoldenBytes) {
  core::peer::ID id = core::peer::ID::FromRaw(std::string("\x00\x03" "abc", 5));
  pb::Message two = newDialMessage({id, {StringCast("/ip4/1.2.3.4/tcp/1"), StringCast("/ip4/5.6.7.8/udp/2")}});
  // type 0; dial { peer { id, addrs x2 } }
  EXPECT_EQ(HexEncode(two.Marshal()), "0800" "121e" "0a1c" "0a050003616263" "1208" "0401020304060001"
                                      "1209" "040506070891020002");
  pb::Message none = newDialMessage({id, {}});
  EXPECT_EQ(HexEncode(none.Marshal()), "0800" "1209" "0a07" "0a050003616263");
  pb::Message back;
  ASSERT_TRUE(back.Unmarshal(two.Marshal()));
  EXPECT_EQ(back, two);

  // Unknown fields ride along at every level and are written back after the known ones.
  const Bytes withUnknown = *HexDecode("0801" "1a06" "0801" "2805" "3007" "4002");
  pb::Message odd;
  ASSERT_TRUE(odd.Unmarshal(withUnknown));
  EXPECT_EQ(odd.GetDialResponse()->GetStatus(), 1);
  EXPECT_EQ(odd.Marshal(), withUnknown);
  EXPECT_EQ(pb::ResponseStatusString(150), "150");
  EXPECT_EQ(*pb::ParseResponseStatus("E_BAD_REQUEST"), 200);
}

TEST(AutoNATCodec, Refusals) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"08", "unexpected EOF"},
      {"0a00", "proto: wrong wireType = 2 for field Type"},
      {"1000", "proto: wrong wireType = 0 for field Dial"},
      {"12020800", "proto: wrong wireType = 0 for field Peer"},
      {"1202" "0a01", "unexpected EOF"},
      {"1a021000", "proto: wrong wireType = 0 for field StatusText"},
      {"1a020a00", "proto: wrong wireType = 2 for field Status"},
      {"1a020000", "proto: DialResponse: illegal tag 0 (wire type 0)"},
      {"12040a020800", "proto: wrong wireType = 0 for field Id"},
      {"0c", "proto: Message: wiretype end group for non-group"},
      {"08ffffffffffffffffffff01", "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    pb::Message m;
    auto r = m.Unmarshal(*HexDecode(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Text(), c.error) << c.hex;
    EXPECT_EQ(m, pb::Message{});
  }
}

struct TestHost {
  TestHost() : n(swarm::testing::MakeNode(swarm::testing::Security::Plaintext)) {
    h = *host::basic::BasicHost::NewHost(cc::Background(), n.sw, {});
  }
  ~TestHost() { (void)h->Close(); }
  swarm::testing::Node n;
  std::shared_ptr<host::basic::BasicHost> h;
};

Bytes Frame(const Bytes& body) {
  Bytes out;
  for (uint64_t v = body.size();; v >>= 7) {
    if (v < 0x80) {
      out.push_back(uint8_t(v));
      break;
    }
    out.push_back(uint8_t(v | 0x80));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads the request, writes `raw` and closes.
cc::Task<void> Answer(Bytes raw, network::StreamPtr s) {
  pb::Message req;
  auto rd = ReadMessage(*s, req, std::chrono::system_clock::now() + 20s);
  (void)co_await std::move(rd);
  auto w = s->AsyncWrite(raw);
  (void)co_await std::move(w);
  (void)s->Close();
}

TEST(AutoNATClient, EveryKindOfAnswer) {
  TestHost a, b;
  swarm::testing::Introduce(a.n, b.n);
  auto c = NewAutoNATClient(*a.h, nullptr, 2s);
  struct Case {
    const char* name;
    Bytes raw;
    std::string result;  // the address, or the error text
    bool ok;
    bool dialError;
    bool refused;
  };
  const Case cases[] = {
      {"bare DIAL_RESPONSE", Frame(*HexDecode("0801")), "empty multiaddr", false, false, false},
      {"no type", Frame({}), "Unexpected response: DIAL", false, false, false},
      {"type outside the table", Frame(*HexDecode("0807")), "Unexpected response: 7", false, false, false},
      {"refused with a reason", Frame(*HexDecode("08011a120865120e746f6f206d616e79206469616c73")),
       "AutoNAT error: too many dials (E_DIAL_REFUSED)", false, false, true},
      {"dial error without text", Frame(*HexDecode("08011a020864")), "AutoNAT error:  (E_DIAL_ERROR)", false, true,
       false},
      {"status outside the table", Frame(*HexDecode("08011a03089601")), "AutoNAT error:  (150)", false, false, false},
      {"OK with an address and an unknown field", Frame(*HexDecode("08011a0c1a08040102030406000120" "05")),
       "/ip4/1.2.3.4/tcp/1", true, false, false},
      {"frame above 4 MiB", *HexDecode("81808002"), "short buffer", false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes raw = k.raw;
    b.h->SetStreamHandler(AutoNATProto, [raw](network::StreamPtr s) { return Answer(raw, std::move(s)); });
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 20s);
    auto r = cc::BlockOn(c->DialBack(ctx, b.n.id));
    cancel();
    ASSERT_EQ(r.has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(r->String(), k.result);
      continue;
    }
    EXPECT_EQ(r.error().Text(), k.result);
    EXPECT_EQ(IsDialError(r.error()), k.dialError);
    auto a = AutoNATError::From(r.error());
    EXPECT_EQ(a && a->IsDialRefused(), k.refused);
    if (k.refused) { EXPECT_EQ(a->Text, "too many dials"); }
  }
}

// A real answerer: `dialer`, a host that has never met the asker, dials it back at the listed
// addresses and the answer says how that went.
cc::Task<void> DialBackAnswer(std::shared_ptr<host::basic::BasicHost> dialer, network::StreamPtr s) {
  pb::Message req;
  auto rd = ReadMessage(*s, req, std::chrono::system_clock::now() + 20s);
  platform::Result<void> got = co_await std::move(rd);
  pb::Message res;
  res.type = pb::Message_DIAL_RESPONSE;
  res.dialResponse.emplace();
  if (!got || !req.GetDial() || !req.GetDial()->GetPeer()) {
    res.dialResponse->status = pb::Message_E_BAD_REQUEST;
  } else {
    const auto& peer = *req.GetDial()->GetPeer();
    core::peer::AddrInfo pi{*core::peer::IDFromBytes(peer.GetId()), {}};
    for (const auto& a : peer.addrs) pi.Addrs.push_back(*multiaddr::NewMultiaddrBytes(a));
    auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 10s);
    auto op = dialer->Connect(ctx, pi);
    platform::Result<void> dialled = co_await std::move(op);
    cancel();
    auto conns = dialer->Network().ConnsToPeer(pi.ID);
    if (dialled && !conns.empty()) {
      res.dialResponse->addr = conns.front()->RemoteMultiaddr().MarshalBinary();
    } else {
      res.dialResponse->status = pb::Message_E_DIAL_ERROR;
      res.dialResponse->statusText = "dial failed";
    }
  }
  auto w = WriteMessage(*s, res);
  (void)co_await std::move(w);
  (void)s->Close();
}

TEST(AutoNATClient, RealDialBackByAThirdHost) {
  TestHost asker, answerer, dialer;
  swarm::testing::Introduce(asker.n, answerer.n);
  std::shared_ptr<host::basic::BasicHost> d = dialer.h;
  answerer.h->SetStreamHandler(AutoNATProto, [d](network::StreamPtr s) { return DialBackAnswer(d, std::move(s)); });

  auto reachable = NewAutoNATClient(*asker.h, [&] { return asker.n.sw->ListenAddresses(); }, 2s);
  auto [ctx, cancel] = cc::WithTimeout(cc::Background(), 30s);
  auto ok = cc::BlockOn(reachable->DialBack(ctx, answerer.n.id));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, asker.n.Addr());

  // Addresses where nothing listens: the answerer tries and fails.
  (void)dialer.n.sw->ClosePeer(asker.n.id);
  dialer.n.ps->ClearAddrs(asker.n.id);
  auto unreachable = NewAutoNATClient(*asker.h, [] { return std::vector<Multiaddr>{StringCast("/ip4/127.0.0.1/tcp/1")}; }, 2s);
  auto bad = cc::BlockOn(unreachable->DialBack(ctx, answerer.n.id));
  cancel();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsDialError(bad.error())) << bad.error().Text();
  EXPECT_EQ(bad.error().Text(), "AutoNAT error: dial failed (E_DIAL_ERROR)");
}

}  // namespace
}  // namespace p2p::autonat
