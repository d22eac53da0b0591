// The mempool reactor: channel 0x30 of the switch. It hands transactions that peers send to
// the pool's CheckTx with the sender's identity, and runs one gossip thread per peer that walks
// the pool in arrival order and sends each transaction the peer did not send itself, holding
// back while the peer's consensus height lags behind the transaction's admission height.
//
// Threads: Receive runs on each peer's receive thread; AddPeer and RemovePeer on the switch's
// threads. Each gossip thread belongs to the reactor: RemovePeer (called after the peer
// stopped) joins the peer's thread, and the destructor joins any left.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/config/config.h"
#include "engine/mempool/clist_mempool.h"
#include "engine/p2p/peer.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::mempool {

inline constexpr uint8_t MempoolChannel = 0x30;
inline constexpr auto peerCatchupSleepInterval = std::chrono::milliseconds(100);
inline constexpr int64_t aminoOverheadForTxMessage = 8;
inline constexpr int maxActiveIDs = 65535;

struct Message : platform::amino::Registered {
  virtual std::string String() const = 0;
};

struct TxMessage final : Message {
  platform::Bytes Tx;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("mempool.TxMessage", a::Field(1, "Tx", &TxMessage::Tx));
  }
  // "[TxMessage Tx{<hex>}]".
  std::string String() const override;
};

// Registers the Message interface and TxMessage.
void RegisterMessages(platform::amino::Codec& cdc);
const platform::amino::Codec& Cdc();

// Short numbers of peers: 0 (UnknownPeerID) is never given out; at most 65,535 in use at once,
// 0 included. Any thread.
class mempoolIDs {
 public:
  mempoolIDs() { activeIDs_.insert(UnknownPeerID); }
  // Raises "node has maximum 65535 active IDs and wanted to get one more" when full.
  void ReserveForPeer(const p2p::ID& peer);
  void Reclaim(const p2p::ID& peer);
  // 0 when the peer has none.
  uint16_t GetForPeer(const p2p::ID& peer) const;

 private:
  uint16_t nextPeerID() REQUIRES(mtx_);

  mutable platform::concurrency::Mutex mtx_;
  std::map<p2p::ID, uint16_t> peerMap_ GUARDED_BY(mtx_);
  uint16_t nextID_ GUARDED_BY(mtx_) = 1;
  std::set<uint16_t> activeIDs_ GUARDED_BY(mtx_);
};

class Reactor final : public p2p::BaseReactor {
 public:
  // `config` (Broadcast, MaxTxBytes) and `mempool` must outlive the reactor.
  Reactor(std::shared_ptr<const config::MempoolConfig> config, std::shared_ptr<CListMempool> mempool);
  ~Reactor() override;

  // Sets the reactor's and the pool's logger; before start.
  void SetLogger(libs::log::LoggerPtr logger) override;

  platform::Result<void> OnStart() override;
  std::vector<p2p::conn::ChannelDescriptor> GetChannels() override;
  void AddPeer(const p2p::PeerPtr& peer) override;
  void RemovePeer(const p2p::PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const p2p::PeerPtr& peer, platform::ByteView msg) override;

  // Bytes longer than MaxTxBytes + 8 give ErrTxTooLarge; otherwise the Amino decoding.
  platform::Result<std::shared_ptr<const Message>> decodeMsg(platform::ByteView bz) const;

  const mempoolIDs& ids() const { return ids_; }

 private:
  void broadcastTxRoutine(p2p::PeerPtr peer);
  // Sleeps for the catch-up interval; false when the peer or the reactor quit meanwhile.
  bool sleepOrQuit(const p2p::PeerPtr& peer);

  std::shared_ptr<const config::MempoolConfig> config_;
  std::shared_ptr<CListMempool> mempool_;
  mempoolIDs ids_;

  platform::concurrency::Mutex threadsMu_;
  std::map<const p2p::Peer*, platform::concurrency::Thread> threads_ GUARDED_BY(threadsMu_);
};

std::shared_ptr<Reactor> NewReactor(std::shared_ptr<const config::MempoolConfig> config,
                                    std::shared_ptr<CListMempool> mempool);

}  // namespace engine::mempool
