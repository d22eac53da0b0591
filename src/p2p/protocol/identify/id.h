// The identify service: tells every connected peer who this node is (its key, advertised
// addresses, protocols, versions and where it sees the peer) and records what each peer
// tells about itself in the peer store, and where the peer sees this node in the
// observed-address set.
//
// Three stream protocols, one length-prefixed message per stream (at most 2048 bytes read):
//   "/ipfs/id/1.0.0"       the side that wants to learn opens; the other answers;
//   "/ipfs/id/push/1.0.0"  the side whose information changed sends it to every peer;
//   "/p2p/id/delta/1.0.0"  the side whose protocol list changed sends only the change.
//
// Everything runs as coroutines on the network pool. The service's own tasks (the event
// task, broadcasts, the closing halves of exchanges) belong to its process, which Close (or
// the end of the context it was made on) ends and joins; a broadcast never dials and is
// bounded by 30 s. Stream handlers are run by the host and hold the service while they run.
// No operation returns an error: failures are logged under "net/identify" and the exchange
// concerned is abandoned.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/event/bus.h"
#include "p2p/core/event/protocols.h"
#include "p2p/core/host/host.h"
#include "p2p/core/network/network.h"
#include "p2p/protocol/identify/obsaddr.h"
#include "p2p/protocol/identify/pb/identify.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/log/logger.h"

namespace p2p::protocol::identify {

inline constexpr char ID[] = "/ipfs/id/1.0.0";
inline constexpr char IDPush[] = "/ipfs/id/push/1.0.0";
inline constexpr char IDDelta[] = "/p2p/id/delta/1.0.0";
// The protocol version this node sends.
inline constexpr char LibP2PVersion[] = "ipfs/0.1.0";
// Longest message read from a peer.
inline constexpr size_t maxMessageSize = 2048;
// A push or delta broadcast ends after this long.
inline constexpr std::chrono::seconds broadcastTimeout{30};
// What superseded connected-TTL addresses of a peer keep after a newer message.
inline constexpr std::chrono::seconds transientTTL{10};
// Buffer of the local-protocol-update subscription, in events.
inline constexpr size_t protocolUpdatesBuffer = 128;
// How long the reads of one exchange and the wait for the peer's end of stream may take.
inline constexpr std::chrono::seconds streamTimeout{60};

// The agent version sent when the host names none. Process-wide; any thread.
std::string ClientVersion();
void SetClientVersion(std::string v);
// The agent version a build describes: `path` alone for a development build ("(devel)"),
// else "path@version".
std::string ClientVersionFromBuild(const std::string& path, const std::string& version);

struct config {
  std::string userAgent;
};
using Option = std::function<void(config&)>;
Option UserAgent(std::string ua);

// True when the protocol codes of `a` equal, in order and length, those of some address of
// `green`.
bool HasConsistentTransport(const multiaddr::Multiaddr& a, const std::vector<multiaddr::Multiaddr>& green);

// Writes the length-prefixed message `m` on `s`.
core::network::Task<platform::Result<void>> WriteMessage(core::network::NetStream& s, const pb::Identify& m);
// Closes our side of `s` and waits up to `timeout` for the peer's end of stream; resets the
// stream when the wait fails or data arrives.
core::network::Task<void> FullClose(core::network::StreamPtr s, std::chrono::nanoseconds timeout = streamTimeout);

class IDService final : public core::network::Notifiee, public std::enable_shared_from_this<IDService> {
 public:
  // Builds the service for `h` on `ctx` (its end stops the service), subscribes to the host's
  // protocol changes, registers the three stream handlers and listens for disconnections.
  static std::shared_ptr<IDService> NewIDService(const platform::concurrency::Context& ctx, core::host::Host& h,
                                                 std::vector<Option> opts = {},
                                                 platform::log::Logger log = platform::log::Logger());
  ~IDService() override;

  // Ends and joins the service's tasks and stops listening to the network. Blocks: not from
  // the network pool. Idempotent.
  void Close();

  // Identifies `c` (or waits for the identify already running on it).
  core::network::Task<void> IdentifyConn(core::network::ConnPtr c);
  // Ready when no identify of `c` is running (at once when none runs now).
  platform::concurrency::Chan<platform::concurrency::Empty> IdentifyWait(const core::network::Conn& c);

  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() const { return observedAddrs_->Addrs(); }
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) const {
    return observedAddrs_->AddrsFor(local);
  }
  ObservedAddrSet& ObservedAddrs() { return *observedAddrs_; }

  // Sends the full message to every connected peer on "/ipfs/id/push/1.0.0".
  void Push();

  // The stream handlers.
  core::network::Task<void> requestHandler(core::network::StreamPtr s);
  core::network::Task<void> responseHandler(core::network::StreamPtr s);
  core::network::Task<void> deltaHandler(core::network::StreamPtr s);

  const std::string UserAgent;

  // Network events: only Disconnected does anything.
  void Connected(core::network::Network&, core::network::Conn&) override {}
  void Disconnected(core::network::Network& n, core::network::Conn& c) override;
  void OpenedStream(core::network::Network&, core::network::Stream&) override {}
  void ClosedStream(core::network::Network&, core::network::Stream&) override {}
  void Listen(core::network::Network&, const multiaddr::Multiaddr&) override {}
  void ListenClose(core::network::Network&, const multiaddr::Multiaddr&) override {}

 private:
  using Writer = std::function<core::network::Task<void>(core::network::StreamPtr)>;
  using Signal = platform::concurrency::Chan<platform::concurrency::Empty>;

  IDService(core::host::Host& h, std::string userAgent, platform::log::Logger log,
            std::shared_ptr<platform::concurrency::Process> proc);

  pb::Identify populateMessage(const core::network::Conn& c);
  void consumeMessage(const pb::Identify& m, const core::network::Conn& c);
  void consumeReceivedPubKey(const core::network::Conn& c, platform::ByteView kb);
  void consumeObservedAddress(platform::ByteView observed, const core::network::Conn& c);
  core::network::Task<platform::Result<void>> consumeDelta(core::peer::ID p, pb::Delta d);
  // Reads one message of at most maxMessageSize bytes.
  core::network::Task<platform::Result<pb::Identify>> readMessage(core::network::NetStream& s);
  void broadcast(const std::string& pid, Writer payload);
  core::network::Task<void> broadcastTo(platform::concurrency::Context ctx, std::string pid, core::peer::ID p,
                                        std::vector<core::network::ConnPtr> conns, Writer payload);
  core::network::Task<void> handleEvents(platform::concurrency::Context ctx);
  void fireProtocolDelta(const core::event::EvtLocalProtocolsUpdated& evt);
  // Runs `t` as a task of the service; false (and `t` dropped) once the service is closing.
  bool Go(std::function<core::network::Task<void>()> t);

  core::host::Host& host_;
  platform::log::Logger log_;
  std::shared_ptr<platform::concurrency::Process> proc_;
  std::unique_ptr<ObservedAddrSet> observedAddrs_;
  std::shared_ptr<core::event::Subscription<core::event::EvtLocalProtocolsUpdated>> subscription_;
  std::shared_ptr<core::event::Emitter<core::event::EvtPeerProtocolsUpdated>> evtPeerProtocolsUpdated_;

  mutable platform::concurrency::Mutex currmu_;
  std::map<const core::network::Conn*, Signal> currid_ GUARDED_BY(currmu_);
  // Serialises the TTL changes of a peer's addresses (message consumption, disconnection).
  platform::concurrency::Mutex addrMu_;
  platform::concurrency::Mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;
};

}  // namespace p2p::protocol::identify
