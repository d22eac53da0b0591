#include "ipfs/bitswap/messagequeue/messagequeue.h"

#include "ipfs/log/eventlog.h"

namespace ipfs::bitswap::messagequeue {

namespace {
const std::shared_ptr<ipfs::log::EventLogger>& Log() {
  static const auto* log = new auto(ipfs::log::Logger("bitswap"));
  return *log;
}
}  // namespace

MessageQueue::MessageQueue(const cc::Context& ctx, const ID& p, std::shared_ptr<network::BitSwapNetwork> network,
                           std::shared_ptr<cc::Process> px)
    : ctx_(ctx),
      p_(p),
      network_(std::move(network)),
      px_(std::move(px)),
      outgoingWork_(cc::Chan<cc::Empty>::Make(1)),
      done_(cc::Chan<cc::Empty>::Make()) {
  std::tie(queueCtx_, queueCancel_) = cc::WithCancel(ctx_);
}

std::shared_ptr<MessageQueue> MessageQueue::New(const cc::Context& ctx, const ID& p,
                                                std::shared_ptr<network::BitSwapNetwork> network,
                                                std::shared_ptr<cc::Process> px) {
  return std::shared_ptr<MessageQueue>(new MessageQueue(ctx, p, std::move(network), std::move(px)));
}

void MessageQueue::AddMessage(const std::vector<message::Entry>& entries, uint64_t ses) {
  bool changed = false;
  {
    cc::ScopedLock l(nextMessageLk_);
    changed = addEntries(entries, ses);
  }
  if (changed) signalWork();
}

void MessageQueue::AddWantlist(const wantlist::SessionTrackedWantlist& initialWants) {
  cc::ScopedLock l(nextMessageLk_);
  initialWants.CopyWants(wl_);
  addWantlist();
}

size_t MessageQueue::WantCount() {
  cc::ScopedLock l(nextMessageLk_);
  return wl_.Len();
}

void MessageQueue::Startup() {
  {
    cc::ScopedLock l(rebroadcastIntervalLk_);
    rebroadcastTimer_ = std::make_unique<cc::Timer>(rebroadcastInterval_);
  }
  auto self = shared_from_this();
  if (!px_->Go([self](cc::Context) { return self->runQueue(); })) stopped_ = true;
}

void MessageQueue::Shutdown() {
  {
    cc::ScopedLock l(shutdownMu_);
    if (shut_) return;
    shut_ = true;
  }
  done_.Close();
  // A connect in progress (it may take minutes) ends with the queue.
  queueCancel_();
}

std::chrono::steady_clock::duration MessageQueue::NextOpenRetry() {
  cc::ScopedLock l(rebroadcastIntervalLk_);
  return openRetry_;
}

void MessageQueue::SetRebroadcastInterval(std::chrono::steady_clock::duration d) {
  cc::ScopedLock l(rebroadcastIntervalLk_);
  rebroadcastInterval_ = d;
  if (rebroadcastTimer_) {
    if (!rebroadcastTimer_->Stop()) rebroadcastTimer_->C().TryRecv();
    rebroadcastTimer_->Reset(d);
  }
}

bool MessageQueue::addEntries(const std::vector<message::Entry>& entries, uint64_t ses) {
  if (!nextMessage_) nextMessage_ = message::New(false);
  bool work = false;
  for (const auto& e : entries) {
    if (e.Cancel) {
      if (wl_.Remove(e.Cid, ses)) {
        work = true;
        nextMessage_->Cancel(e.Cid);
      }
    } else if (wl_.Add(e.Cid, e.Priority, ses)) {
      work = true;
      nextMessage_->AddEntry(e.Cid, e.Priority);
    }
  }
  return work;
}

void MessageQueue::addWantlist() {
  if (wl_.Len() == 0) return;
  if (!nextMessage_) nextMessage_ = message::New(false);
  for (const auto& e : wl_.Entries()) nextMessage_->AddEntry(e.Cid, e.Priority);
  signalWork();
}

message::MessagePtr MessageQueue::extractOutgoingMessage() {
  cc::ScopedLock l(nextMessageLk_);
  return std::exchange(nextMessage_, nullptr);
}

cc::Task<void> MessageQueue::runQueue() {
  cc::Chan<cc::WallTime> tick;
  {
    cc::ScopedLock l(rebroadcastIntervalLk_);
    tick = rebroadcastTimer_->C();
  }
  for (;;) {
    int which = -1;
    {
      cc::Select sel;
      sel.Recv(tick).Recv(outgoingWork_).Recv(done_).Done(ctx_);
      auto op = cc::AsyncRun(sel);
      which = static_cast<int>(co_await std::move(op));
    }
    if (which == 0) {
      {
        cc::ScopedLock l(rebroadcastIntervalLk_);
        rebroadcastTimer_->Reset(rebroadcastInterval_);
      }
      cc::ScopedLock l(nextMessageLk_);
      addWantlist();
    } else if (which == 1) {
      auto op = sendMessage();
      co_await std::move(op);
    } else if (which == 2 && !ctx_.Err()) {
      if (sender_) {
        auto op = sender_->Close();
        (void)co_await std::move(op);
      }
      break;
    } else {
      if (sender_) (void)sender_->Reset();
      break;
    }
  }
  {
    cc::ScopedLock l(rebroadcastIntervalLk_);
    rebroadcastTimer_->Stop();
  }
  sender_.reset();
  stopped_ = true;
}

cc::Task<platform::Result<network::MessageSenderPtr>> MessageQueue::openSender() {
  auto [cctx, cancel] = cc::WithTimeout(queueCtx_, kConnectTimeout);
  auto op = network_->ConnectTo(cctx, p_);
  auto r = co_await std::move(op);
  cancel();
  if (!r) co_return std::unexpected(r.error());
  auto op2 = network_->NewMessageSender(queueCtx_, p_);
  co_return co_await std::move(op2);
}

cc::Task<void> MessageQueue::sendMessage() {
  message::MessagePtr m = extractOutgoingMessage();
  if (!m || m->Empty()) co_return;
  if (!sender_) {
    auto op = openSender();
    auto s = co_await std::move(op);
    if (!s) {
      Log()->Infof("cant open message sender to peer {}: {}", p_.String(), s.error().Text());
      // The message is lost, its wants are not: the whole list goes again soon, sooner than
      // the next rebroadcast. A peer that is starting (connected, but "protocol not supported"
      // until its exchange is up) or that we are dialling again is asked within a second.
      cc::ScopedLock l(rebroadcastIntervalLk_);
      if (!rebroadcastTimer_->Stop()) rebroadcastTimer_->C().TryRecv();
      rebroadcastTimer_->Reset(std::min(openRetry_, rebroadcastInterval_));
      openRetry_ = std::min<std::chrono::steady_clock::duration>(openRetry_ * 2, rebroadcastInterval_);
      co_return;
    }
    sender_ = *s;
  }
  for (int i = 0; i < kMaxSendAttempts; ++i) {
    auto op = attemptSendAndRecovery(m);
    if (co_await std::move(op)) co_return;
  }
}

cc::Task<bool> MessageQueue::attemptSendAndRecovery(message::MessagePtr m) {
  auto op = sender_->SendMsg(ctx_, m);
  auto r = co_await std::move(op);
  if (r) {
    // Only a message that went out ends the backoff: a peer whose stream opens but whose
    // writes fail would otherwise be sent the whole want list again after every short wait.
    cc::ScopedLock l(rebroadcastIntervalLk_);
    openRetry_ = kOpenRetryFirstWait;
    co_return true;
  }
  Log()->Infof("bitswap send error: {}", r.error().Text());
  (void)sender_->Reset();
  sender_.reset();
  int which = -1;
  {
    cc::Select sel;
    sel.Recv(done_).Done(ctx_).Timeout(kSendRetryPause);
    auto op2 = cc::AsyncRun(sel);
    which = static_cast<int>(co_await std::move(op2));
  }
  if (which != 2) co_return true;
  Log()->Warning("SendMsg errored but neither 'done' nor context.Done() were set");
  auto op3 = openSender();
  auto s = co_await std::move(op3);
  if (!s) {
    Log()->Infof("couldnt open sender again after SendMsg({}) failed: {}", p_.String(), s.error().Text());
    co_return true;
  }
  sender_ = *s;
  co_return false;
}

}  // namespace ipfs::bitswap::messagequeue
