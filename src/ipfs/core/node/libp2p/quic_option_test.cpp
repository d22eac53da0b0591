// Two hosts assembled with the QUIC transport option connect over QUIC on loopback and
// identify each other.
#include "ipfs/core/node/libp2p/quic_option.h"

#include <gtest/gtest.h>

#include "multiaddr/protocol.h"
#include "platform/concurrency/executor.h"

namespace ipfs::core::node::libp2p {
namespace {

namespace cc = platform::concurrency;
namespace config = p2p::config;

std::shared_ptr<p2p::core::host::Host> QuicHost() {
  auto key = p2p::core::crypto::GenerateKeyPair(int(p2p::core::crypto::KeyType_Ed25519), 0)->first;
  auto h = config::NewWithoutDefaults(cc::Background(),
                                      {config::Identity(key), QUICTransportOption(),
                                       config::ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/udp/0/quic")}),
                                       config::FallbackDefaults()});
  EXPECT_TRUE(h) << h.error().Text();
  return h ? *h : nullptr;
}

TEST(QUICTransportOption, AssembledHostsConnectOverQuic) {
  auto a = QuicHost(), b = QuicHost();
  ASSERT_TRUE(a && b);
  // QUIC given, so the fallback adds no TCP transport and no default listen address.
  for (const auto& addr : b->Network().ListenAddresses()) {
    EXPECT_TRUE(addr.ValueForProtocol(multiaddr::P_QUIC)) << addr.String();
  }
  ASSERT_TRUE(cc::BlockOn(a->Connect(cc::Background(), p2p::core::host::InfoFromHost(*b))));
  auto conns = a->Network().ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->RemoteMultiaddr().ValueForProtocol(multiaddr::P_QUIC));
  auto agent = a->Peerstore().Get(b->ID(), "ProtocolVersion");
  EXPECT_TRUE(agent);
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace ipfs::core::node::libp2p
