// An in-process network of exchanges for tests and benchmarks: every adapter made by one
// VirtualNetwork reaches the others directly. A message is encoded in the newer wire form
// (wallet stamped as a real write would) into a buffer of its own and decoded again as a
// stream's reader decodes (its large blocks keep that buffer, message.h), then handed to the
// receiving exchange. A message sender's messages are handled in order, its writer waiting for each; a
// message sent on a stream of its own is encoded by the sender and, once the receiver has room
// (32 such messages per receiver), as a stream's buffer would, decoded and handled there in
// the background (a frame that does not decode reaches the receiver's ReceiveError). ConnectTo (or ConnectPeers) reports the
// connection to both sides once; Provide records providers that FindProvidersAsync answers.
// Any thread may call.
#pragma once

#include <memory>
#include <set>
#include <unordered_map>

#include "ipfs/bitswap/network/network.h"
#include "platform/concurrency/mutex.h"

namespace ipfs::bitswap::testnet {

class VirtualNetwork : public std::enable_shared_from_this<VirtualNetwork> {
 public:
  static std::shared_ptr<VirtualNetwork> New() { return std::shared_ptr<VirtualNetwork>(new VirtualNetwork()); }

  // A new adapter for `self` (one per peer).
  std::shared_ptr<network::BitSwapNetwork> Adapter(const network::ID& self,
                                                   std::shared_ptr<decision::PeerTagger> tagger = nullptr);
  // Connects two adapters (reported to both receivers) unless connected already.
  void ConnectPeers(const network::ID& a, const network::ID& b);
  // Ends their connection (reported to both) if there is one.
  void DisconnectPeers(const network::ID& a, const network::ID& b);

  class Peer;

 private:
  VirtualNetwork() = default;
  friend class Peer;
  std::shared_ptr<Peer> find(const network::ID& p);

  platform::concurrency::Mutex mu_;
  std::unordered_map<network::ID, std::weak_ptr<Peer>, p2p::core::peer::IDHash> peers_ GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::string>> links_ GUARDED_BY(mu_);
  std::unordered_map<platform::cid::Cid, std::vector<network::ID>> providers_ GUARDED_BY(mu_);
};

}  // namespace ipfs::bitswap::testnet
