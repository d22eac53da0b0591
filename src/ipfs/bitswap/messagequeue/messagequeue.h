// A message queue carries the node's want-list changes to one peer. Changes from any number of
// sessions merge into one pending message (a want goes out only when the CID is new to this
// peer, a cancel only when the last session of this queue gave the CID up); the queue's task
// sends it over a long-lived sender opened on first need, retries a failed write up to 10
// times 100 ms apart over a reopened sender, and resends the whole want list every 30 s, and
// soon after a sender could not be opened.
//
// The queue's task is a coroutine of the owner process. Shutdown closes the stream properly
// and also ends an open attempt to connect at once; the end of the exchange context resets the
// stream. Any thread may call; the want manager's loop is the one that does.
#pragma once

#include <chrono>
#include <memory>

#include "ipfs/bitswap/network/network.h"
#include "ipfs/bitswap/peermanager/peermanager.h"
#include "platform/concurrency/mutex.h"
#include "platform/concurrency/process_tree.h"
#include "platform/concurrency/timer.h"

namespace ipfs::bitswap::messagequeue {

namespace cc = platform::concurrency;
using p2p::core::peer::ID;

inline constexpr std::chrono::seconds kRebroadcastInterval{30};
inline constexpr int kMaxSendAttempts = 10;
inline constexpr std::chrono::milliseconds kSendRetryPause{100};
inline constexpr std::chrono::minutes kConnectTimeout{10};
// After a sender could not be opened the want list goes again after this wait, doubled at
// each further failure up to the rebroadcast interval, until a message goes out.
inline constexpr std::chrono::milliseconds kOpenRetryFirstWait{250};

class MessageQueue final : public peermanager::PeerQueue, public std::enable_shared_from_this<MessageQueue> {
 public:
  // A queue for `p` whose task runs under `px` (it ends when `ctx` or `px` does).
  static std::shared_ptr<MessageQueue> New(const cc::Context& ctx, const ID& p,
                                           std::shared_ptr<network::BitSwapNetwork> network,
                                           std::shared_ptr<cc::Process> px);

  void AddMessage(const std::vector<message::Entry>& entries, uint64_t ses) override;
  void AddWantlist(const wantlist::SessionTrackedWantlist& initialWants) override;
  void Startup() override;
  void Shutdown() override;
  size_t WantCount() override;
  void SetRebroadcastInterval(std::chrono::steady_clock::duration d);
  // The wait before the want list goes again after the next sender that cannot be opened: it
  // doubles at each such failure and starts over only once a message has gone out.
  std::chrono::steady_clock::duration NextOpenRetry();

  // True once the queue's task has ended.
  bool Stopped() const { return stopped_.load(); }

 private:
  MessageQueue(const cc::Context& ctx, const ID& p, std::shared_ptr<network::BitSwapNetwork> network,
               std::shared_ptr<cc::Process> px);

  bool addEntries(const std::vector<message::Entry>& entries, uint64_t ses) REQUIRES(nextMessageLk_);
  void addWantlist() REQUIRES(nextMessageLk_);
  message::MessagePtr extractOutgoingMessage() EXCLUDES(nextMessageLk_);
  cc::Task<void> runQueue();
  cc::Task<void> sendMessage();
  cc::Task<bool> attemptSendAndRecovery(message::MessagePtr m);
  cc::Task<platform::Result<network::MessageSenderPtr>> openSender();
  void signalWork() { outgoingWork_.TrySend(cc::Empty{}); }

  const cc::Context ctx_;
  const ID p_;
  std::shared_ptr<network::BitSwapNetwork> network_;
  std::shared_ptr<cc::Process> px_;
  cc::Chan<cc::Empty> outgoingWork_;
  cc::Chan<cc::Empty> done_;
  // Ends at Shutdown or with `ctx_`: what connecting and opening the sender run under.
  cc::Context queueCtx_;
  cc::CancelFunc queueCancel_;

  cc::Mutex nextMessageLk_;
  wantlist::SessionTrackedWantlist wl_ GUARDED_BY(nextMessageLk_);
  message::MessagePtr nextMessage_ GUARDED_BY(nextMessageLk_);

  // Used only by the queue's task.
  network::MessageSenderPtr sender_;

  cc::Mutex rebroadcastIntervalLk_;
  std::chrono::steady_clock::duration rebroadcastInterval_ GUARDED_BY(rebroadcastIntervalLk_) = kRebroadcastInterval;
  std::unique_ptr<cc::Timer> rebroadcastTimer_ GUARDED_BY(rebroadcastIntervalLk_);
  std::chrono::steady_clock::duration openRetry_ GUARDED_BY(rebroadcastIntervalLk_) = kOpenRetryFirstWait;

  cc::Mutex shutdownMu_;
  bool shut_ GUARDED_BY(shutdownMu_) = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace ipfs::bitswap::messagequeue
