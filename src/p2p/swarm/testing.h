// Test helpers for the swarm: a swarm with its own key and peer store, a TCP transport whose
// upgrader offers plaintext or secio and yamux, listening on 127.0.0.1 (port chosen at run
// time); and a notifiee that records events. For tests and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/core/sec/insecure/insecure.h"
#include "p2p/peerstore/pstoremem/pstoremem.h"
#include "p2p/swarm/swarm.h"
#include "p2p/transport/testing.h"

namespace p2p::swarm::testing {

enum class Security { Plaintext, Secio };

struct Node {
  core::crypto::PrivKeyPtr key;
  core::peer::ID id;
  std::shared_ptr<peerstore::pstoremem::Peerstore> ps;
  std::shared_ptr<transport::tcp::TcpTransport> tpt;
  std::shared_ptr<Swarm> sw;

  // The swarm's TCP listen address (the first).
  multiaddr::Multiaddr Addr() const { return sw->ListenAddresses().at(0); }
};

// `key` null: a new Ed25519 key.
inline Node MakeNode(Security sec, bool listen = true,
                     const platform::concurrency::Context& ctx = platform::concurrency::Background(),
                     core::crypto::PrivKeyPtr key = nullptr) {
  Node n;
  n.key = key ? std::move(key) : core::crypto::GenerateKeyPair(int(core::crypto::KeyType_Ed25519), 0)->first;
  n.id = *core::peer::IDFromPrivateKey(*n.key);
  n.ps = std::make_shared<peerstore::pstoremem::Peerstore>();
  (void)n.ps->AddPrivKey(n.id, n.key);
  (void)n.ps->AddPubKey(n.id, n.key->GetPublic());
  auto secm = std::make_shared<security::csms::SSMuxer>();
  if (sec == Security::Plaintext) {
    secm->AddTransport(core::sec::insecure::ID, std::make_shared<core::sec::insecure::Transport>(n.id, n.key));
  } else {
    secm->AddTransport(std::string(security::secio::ID), std::make_shared<security::secio::Transport>(n.key));
  }
  auto mux = std::make_shared<muxer::msmux::Transport>();
  mux->AddTransport("/yamux/1.0.0", std::make_shared<muxer::yamux::Transport>());
  auto up = std::make_shared<transport::upgrader::Upgrader>();
  up->Secure = secm;
  up->Muxer = mux;
  n.tpt = std::make_shared<transport::tcp::TcpTransport>(up);
  n.sw = Swarm::NewSwarm(ctx, n.id, n.ps);
  (void)n.sw->AddTransport(n.tpt);
  if (listen) (void)n.sw->Listen({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")});
  return n;
}

// Tells `from` where `to` listens.
inline void Introduce(Node& from, const Node& to) {
  from.ps->AddAddrs(to.id, to.sw->ListenAddresses(), core::peerstore::PermanentAddrTTL);
}

}  // namespace p2p::swarm::testing
