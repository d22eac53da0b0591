// The peer-exchange reactor of channel 0x00: keeps the node supplied with outbound peers from
// the address book, asks peers for addresses and answers their requests, dials the seeds when
// the book runs short, and in seed mode crawls the network instead. An address enters the book
// only after the switch's availability probe reached it. The seed list can be replaced while
// the node runs.
//
// Threads: Receive runs on the peers' receive threads; AddPeer and RemovePeer on the switch's;
// the reactor owns its ensure-peers (or crawler) thread and one thread per dial or seed-mode
// reply, and joins them when it stops. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/p2p/peer.h"
#include "engine/p2p/pex/addrbook.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/thread.h"

namespace engine::p2p::pex {

inline constexpr uint8_t PexChannel = 0x00;
inline constexpr int maxMsgSize = 64000;
inline constexpr auto defaultEnsurePeersPeriod = std::chrono::seconds(30);
inline constexpr auto defaultCrawlPeerInterval = std::chrono::minutes(2);
inline constexpr auto defaultCrawlPeersPeriod = std::chrono::seconds(30);
inline constexpr auto maxCrawlPeerInfoAge = std::chrono::hours(24);
inline constexpr int maxAttemptsToDial = 2;
inline constexpr int biasToSelectNewPeers = 30;

struct Message : platform::amino::Registered {
  virtual std::string String() const = 0;
};

struct pexRequestMessage final : Message {
  static constexpr auto AminoFields() { return platform::amino::Fields("pex.pexRequestMessage"); }
  std::string String() const override { return "[pexRequest]"; }
};

struct pexAddrsMessage final : Message {
  IP IpAddr;
  std::vector<NetAddress> Addrs;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("pex.pexAddrsMessage", a::Field(1, "IpAddr", &pexAddrsMessage::IpAddr),
                     a::Field(2, "Addrs", &pexAddrsMessage::Addrs));
  }
  std::string String() const override;
};

// Registers the Message interface and the two messages.
void RegisterMessages(platform::amino::Codec& cdc);
const platform::amino::Codec& Cdc();

struct ReactorConfig {
  bool SeedMode = false;
  std::chrono::steady_clock::duration SeedDisconnectWaitPeriod = std::chrono::hours(28);
  std::chrono::steady_clock::duration PersistentPeersMaxDialPeriod{0};
  std::vector<std::string> Seeds;
};

class Reactor final : public BaseReactor {
 public:
  Reactor(std::shared_ptr<AddrBook> book, ReactorConfig config);
  ~Reactor() override;

  std::shared_ptr<AddrBook> GetAddrbook() const { return book_; }
  std::string GetIp() const;
  bool SeedConnected() const { return seedConnected_.load(); }
  std::vector<std::string> GetSeeds() const;
  platform::Result<void> SetSeeds(const std::vector<std::string>& seeds);
  void SetEnsurePeersPeriod(std::chrono::steady_clock::duration d) { ensurePeersPeriod_ = d; }
  int AttemptsToDial(const NetAddress& addr) const;

  platform::Result<void> OnStart() override;
  void OnStop() override;
  std::vector<conn::ChannelDescriptor> GetChannels() override;
  void AddPeer(const PeerPtr& peer) override;
  void RemovePeer(const PeerPtr& peer, const std::optional<platform::Error>& reason) override;
  void Receive(uint8_t chID, const PeerPtr& peer, platform::ByteView msg) override;

  platform::Result<void> CheckAddress2Save(const NetAddressPtr& addr);
  void RequestAddrs(const PeerPtr& peer);
  platform::Result<void> ReceiveAddrs(const std::vector<NetAddress>& addrs, const PeerPtr& peer);
  void SendAddrs(const PeerPtr& peer, const std::vector<NetAddressPtr>& addrs);

 private:
  struct SeedCheck {
    std::vector<NetAddressPtr> seeds;
    int count = -1;
  };
  platform::Result<SeedCheck> checkSeeds(const std::vector<std::string>& texts);
  std::optional<platform::Error> receiveRequest(const PeerPtr& peer);
  NetAddressPtr inboundAddress(const PeerPtr& peer);
  void ensurePeersRoutine();
  void ensurePeers();
  platform::Result<void> dialPeer(const NetAddressPtr& addr);
  void dialSeeds();
  void crawlPeersRoutine();
  void crawlPeers(const std::vector<NetAddressPtr>& addrs);
  void cleanupCrawlPeerInfos();
  void attemptDisconnects();
  // Sleeps, waking early when the reactor stops; false then.
  bool sleep(std::chrono::steady_clock::duration d);
  Switch* sw() const { return GetSwitch(); }

  std::shared_ptr<AddrBook> book_;
  std::atomic<std::chrono::steady_clock::duration> ensurePeersPeriod_{defaultEnsurePeersPeriod};

  mutable platform::concurrency::Mutex mu_;
  ReactorConfig config_ GUARDED_BY(mu_);
  std::vector<NetAddressPtr> seedAddrs_ GUARDED_BY(mu_);
  std::map<ID, bool> requestsSent_ GUARDED_BY(mu_);
  // When a peer last asked: the monotonic reading decides, the wall time is what errors show.
  struct requestTime {
    std::chrono::steady_clock::time_point at;
    platform::gotext::Time wall;
  };
  std::map<ID, requestTime> lastReceivedRequests_ GUARDED_BY(mu_);
  struct attempts {
    int number = 0;
    std::chrono::steady_clock::time_point lastDialed;
    platform::gotext::Time lastDialedWall;
  };
  std::map<std::string, attempts> attemptsToDial_ GUARDED_BY(mu_);
  std::string ip_ GUARDED_BY(mu_);
  std::atomic<bool> seedConnected_{false};

  struct crawlPeerInfo {
    NetAddressPtr Addr;
    std::chrono::steady_clock::time_point LastCrawled;
  };
  std::map<ID, crawlPeerInfo> crawlPeerInfos_;  // the crawler thread's

  // Closed by OnStop, before the service's own quit signal, so the threads end inside it.
  platform::concurrency::Chan<platform::concurrency::Empty> stop_ =
      platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  platform::concurrency::Thread routine_;
  platform::concurrency::ThreadGroup tasks_;
};

}  // namespace engine::p2p::pex
