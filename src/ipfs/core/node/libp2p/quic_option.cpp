#include "ipfs/core/node/libp2p/quic_option.h"

#include "quic/libp2pquic/transport.h"

namespace ipfs::core::node::libp2p {

p2p::config::Option QUICTransportOption() {
  return p2p::config::Transport(
      p2p::config::MakeFactory<p2p::core::transport::Transport>("libp2pquic.NewTransport", &quic::libp2pquic::NewTransport));
}

}  // namespace ipfs::core::node::libp2p
