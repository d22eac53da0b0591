// The evidence reactor: channel 0x38 of the switch. It hands every piece of evidence that a
// peer sends to the pool, disconnecting the peer for each piece that does not verify, and runs
// one gossip thread per peer that walks the pool's list and sends each piece once the peer's
// consensus height has reached it, unless it has grown too old for the peer.
//
// Threads: Receive runs on each peer's receive thread; AddPeer and RemovePeer on the switch's
// threads. The gossip threads belong to the reactor: RemovePeer (called after the peer stopped)
// joins the peer's thread, and the destructor joins any left.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/evidence/pool.h"
#include "engine/p2p/peer.h"
#include "engine/types/evidence.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::types {
class EventBus;
}

namespace engine::evidence {

inline constexpr uint8_t EvidenceChannel = 0x38;
inline constexpr size_t maxMsgSize = 1048576;
inline constexpr auto broadcastEvidenceInterval = std::chrono::seconds(60);
inline constexpr auto peerCatchupSleepInterval = std::chrono::milliseconds(100);

struct Message : platform::amino::Registered {
  virtual platform::Result<void> ValidateBasic() const = 0;
  virtual std::string String() const = 0;
};

struct ListMessage final : Message {
  types::EvidenceList Evidence;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("evidence.ListMessage", a::Field(1, "Evidence", &ListMessage::Evidence));
  }
  // Each piece's own check in order; the first failure gives "invalid evidence (#%d): %v". A
  // piece that decoded to nothing fails as "evidence is empty".
  platform::Result<void> ValidateBasic() const override;
  // "[ListMessage [<pieces>]]".
  std::string String() const override;
};

// Registers the Message interface and ListMessage (the package codec does it at start).
void RegisterMessages(platform::amino::Codec& cdc);

// More than 1048576 bytes: "msg exceeds max size (%d > %d)"; otherwise the Amino decoding on the
// package codec.
platform::Result<std::shared_ptr<const Message>> decodeMsg(platform::ByteView bz);

class Reactor final : public p2p::BaseReactor {
 public:
  // The pool must outlive the reactor.
  explicit Reactor(std::shared_ptr<Pool> evpool);
  ~Reactor() override;

  // The reactor's and the pool's logger; before start.
  void SetLogger(libs::log::LoggerPtr logger) override;
  // Kept for the node's assembly; nothing here reads it.
  void SetEventBus(std::shared_ptr<types::EventBus> bus) { eventBus_ = std::move(bus); }

  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override;
  void AddPeer(const p2p::PeerPtr& peer) override;
  // Joins the peer's gossip thread (the peer has stopped, so it ends at once).
  void RemovePeer(const p2p::PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const p2p::PeerPtr& peer, platform::ByteView msg) override;

  // The message to send `ev` to the peer now (none to skip it), and whether to try the same
  // piece again after the catch-up interval.
  std::pair<std::shared_ptr<ListMessage>, bool> checkSendEvidenceMessage(const p2p::Peer& peer,
                                                                         const types::EvidencePtr& ev);

 private:
  void broadcastEvidenceRoutine(p2p::PeerPtr peer);

  std::shared_ptr<Pool> evpool_;
  std::shared_ptr<types::EventBus> eventBus_;

  platform::concurrency::Mutex threadsMu_;
  std::map<const p2p::Peer*, platform::concurrency::Thread> threads_ GUARDED_BY(threadsMu_);
};

}  // namespace engine::evidence
