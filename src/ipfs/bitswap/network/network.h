// The block exchange's view of the network: sending messages to peers (one at a time, or over
// a long-lived sender), the receiver of incoming messages and connection events, provider
// searches and announcements through content routing, and the connection manager as a peer
// tagger.
//
// NewFromIpfsHost carries bitswap over a libp2p host. Streams are opened offering
// "/ipfs/bitswap/1.1.0", "/ipfs/bitswap/1.0.0" and "/ipfs/bitswap" in that order; the first
// is written in the newer encoding, the other two in the older one. Frames are an unsigned
// varint length and the record, at most 4 MiB; a longer frame resets the stream and reaches
// the receiver's ReceiveError. Right before each write the message's `walletlist` is set to
// the then-current wallet address; `walletsign` keeps what it was built with. Writes are
// bounded by the caller's deadline, else 10 minutes. A peer may hold at most 64 inbound
// bitswap streams at once; more are reset.
//
// Every call may come from any thread; the waiting ones are coroutines. The receiver is
// called on the network pool, one message of a stream at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ipfs/bitswap/decision/engine.h"
#include "ipfs/bitswap/message/message.h"
#include "p2p/core/peer/peer.h"
#include "platform/cid/cid.h"
#include "platform/concurrency/awaitable.h"
#include "platform/concurrency/context.h"
#include "platform/error.h"

namespace p2p::core::host {
class Host;
}
namespace p2p::core::routing {
class ContentRouting;
}

namespace ipfs::bitswap::network {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;
using platform::Result;
using platform::cid::Cid;

inline const std::string ProtocolBitswap = "/ipfs/bitswap/1.1.0";
inline const std::string ProtocolBitswapOne = "/ipfs/bitswap/1.0.0";
inline const std::string ProtocolBitswapNoVers = "/ipfs/bitswap";

inline constexpr std::chrono::minutes sendMessageTimeout{10};
// The most inbound bitswap streams one peer may hold open at once.
inline constexpr int kMaxInboundStreamsPerPeer = 64;
inline constexpr std::chrono::minutes providerAddrTTL{2};

struct Stats {
  uint64_t MessagesSent = 0;
  uint64_t MessagesRecvd = 0;
};

// What the exchange answers to the network. ReceiveMessage returns once the message was
// handled, with whether it brought a block this node wanted (only such a peer is a sender
// worth dialling back).
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void PeerConnected(const ID& p) = 0;
  // `closedHere`: this node ended the peer's last connection itself (a trim, a user's
  // disconnect), not the peer or the path.
  virtual void PeerDisconnected(const ID& p, bool closedHere) = 0;
  virtual void ReceiveError(const platform::Error& err) = 0;
  // A message of `bytes` from `p` has begun arriving: its length is read, its body follows.
  // Must not wait. Nothing by default.
  virtual void MessageArriving(const ID& p, uint64_t bytes) {
    (void)p;
    (void)bytes;
  }
  virtual cc::Task<bool> ReceiveMessage(cc::Context ctx, ID p, message::MessagePtr m) = 0;
};

// A stream to one peer that carries many messages; used by one task at a time.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Closes our side and waits (at most 60 s) for the peer's end of stream.
  virtual cc::Task<Result<void>> Close() = 0;
  virtual Result<void> Reset() = 0;
  virtual cc::Task<Result<void>> SendMsg(cc::Context ctx, message::MessagePtr m) = 0;
};
using MessageSenderPtr = std::shared_ptr<MessageSender>;

class BitSwapNetwork {
 public:
  virtual ~BitSwapNetwork() = default;
  virtual cc::Task<Result<void>> ConnectTo(cc::Context ctx, ID p) = 0;
  // Connects to `p` again after its last connection ended: to the address that connection
  // had, where the network still knows it, besides what the peer store holds. By default
  // ConnectTo.
  virtual cc::Task<Result<void>> Reconnect(cc::Context ctx, ID p) { return ConnectTo(std::move(ctx), std::move(p)); }
  virtual std::shared_ptr<decision::PeerTagger> ConnectionManager() = 0;
  // Providers of `c` other than this node, at most `max`; the stream closes when the search
  // ends or `ctx` does.
  virtual cc::Chan<ID> FindProvidersAsync(const cc::Context& ctx, const Cid& c, int max) = 0;
  virtual cc::Task<Result<MessageSenderPtr>> NewMessageSender(cc::Context ctx, ID p) = 0;
  virtual cc::Task<Result<void>> Provide(cc::Context ctx, Cid c) = 0;
  // One message on a stream of its own.
  virtual cc::Task<Result<void>> SendMessage(cc::Context ctx, ID p, message::MessagePtr m) = 0;
  // Installs the receiver (which must outlive the network's use of it) and starts serving.
  virtual void SetDelegate(Receiver* r) = 0;
  // Stops serving and reporting: no receiver call starts after it returns.
  virtual void RemoveDelegate() = 0;
  virtual network::Stats Stats() const = 0;
  virtual ID Self() const = 0;
};

// The adapter over `host`, announcing and searching through `routing` (may be null: no
// providers are found and announcing is an error), tagging through `tagger` (may be null).
// `host` and `routing` must outlive the adapter.
std::shared_ptr<BitSwapNetwork> NewFromIpfsHost(p2p::core::host::Host& host,
                                                p2p::core::routing::ContentRouting* routing,
                                                std::shared_ptr<decision::PeerTagger> tagger);

// A frame's bytes for the protocol a stream negotiated: the newer encoding for
// ProtocolBitswap, the older for the other two, "unrecognized protocol on remote: %s" for
// any other.
Result<platform::Bytes> EncodeFor(const std::string& protocol, const message::BitSwapMessage& m);

}  // namespace ipfs::bitswap::network
