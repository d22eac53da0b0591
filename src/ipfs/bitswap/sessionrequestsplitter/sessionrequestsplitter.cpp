#include "ipfs/bitswap/sessionrequestsplitter/sessionrequestsplitter.h"

namespace ipfs::bitswap::sessionrequestsplitter {

std::vector<PartialRequest> Split(int split, const std::vector<OptimizedPeer>& peers,
                                  const std::vector<platform::cid::Cid>& ks) {
  int s = split;
  if (static_cast<int>(peers.size()) < s) s = static_cast<int>(peers.size());
  if (s <= 0) return {};
  std::vector<std::vector<sessiondata::ID>> peerSplits(s);
  for (size_t i = 0; i < peers.size(); ++i) peerSplits[i % s].push_back(peers[i].Peer);
  if (static_cast<int>(ks.size()) < s) s = static_cast<int>(ks.size());
  std::vector<PartialRequest> out(s);
  for (size_t i = 0; i < ks.size() && s > 0; ++i) out[i % s].Keys.push_back(ks[i]);
  for (int j = 0; j < s; ++j) out[j].Peers = peerSplits[j];
  return out;
}

std::shared_ptr<SessionRequestSplitter> SessionRequestSplitter::New(const cc::Context& ctx,
                                                                    const std::shared_ptr<cc::Process>& px) {
  auto srs = std::shared_ptr<SessionRequestSplitter>(new SessionRequestSplitter(ctx));
  px->Go([srs](cc::Context) { return srs->run(); });
  return srs;
}

cc::Task<void> SessionRequestSplitter::run() {
  for (;;) {
    std::function<void(SessionRequestSplitter&)> m;
    {
      cc::Select sel;
      sel.Recv(messages_, [&m](std::function<void(SessionRequestSplitter&)> v) { m = std::move(v); }).Done(ctx_);
      auto op = cc::AsyncRun(sel);
      co_await std::move(op);
    }
    if (!m) co_return;
    m(*this);
  }
}

cc::Task<bool> SessionRequestSplitter::post(std::function<void(SessionRequestSplitter&)> m) {
  bool sent = false;
  cc::Select sel;
  sel.Send(messages_, std::move(m), [&sent] { sent = true; }).Done(ctx_);
  auto op = cc::AsyncRun(sel);
  co_await std::move(op);
  co_return sent;
}

void SessionRequestSplitter::recordDuplicate() {
  receivedCount_++;
  duplicateReceivedCount_++;
  if (receivedCount_ > minReceivedToAdjustSplit && duplicateRatio() > maxAcceptableDupes && split_ < maxSplit) {
    split_++;
  }
}

void SessionRequestSplitter::recordUnique() {
  receivedCount_++;
  if (split_ > 1 && duplicateRatio() < minDuplesToTryLessSplits) split_--;
}

cc::Task<void> SessionRequestSplitter::RecordDuplicateBlock() {
  auto op = post([](SessionRequestSplitter& s) { s.recordDuplicate(); });
  co_await std::move(op);
}

cc::Task<void> SessionRequestSplitter::RecordUniqueBlock() {
  auto op = post([](SessionRequestSplitter& s) { s.recordUnique(); });
  co_await std::move(op);
}

cc::Task<void> SessionRequestSplitter::RecordBlocks(size_t unique, size_t duplicate) {
  if (unique == 0 && duplicate == 0) co_return;
  auto op = post([unique, duplicate](SessionRequestSplitter& s) {
    for (size_t i = 0; i < unique; ++i) s.recordUnique();
    for (size_t i = 0; i < duplicate; ++i) s.recordDuplicate();
  });
  co_await std::move(op);
}

cc::Task<std::vector<PartialRequest>> SessionRequestSplitter::SplitRequest(std::vector<OptimizedPeer> peers,
                                                                           std::vector<platform::cid::Cid> ks) {
  auto resp = cc::Chan<std::vector<PartialRequest>>::Make(1);
  auto op = post([resp, peers = std::move(peers), ks = std::move(ks)](SessionRequestSplitter& s) {
    resp.TrySend(Split(s.split_, peers, ks));
  });
  if (!co_await std::move(op)) co_return std::vector<PartialRequest>{};
  std::vector<PartialRequest> out;
  cc::Select sel;
  sel.Recv(resp, [&out](std::vector<PartialRequest> v) { out = std::move(v); }).Done(ctx_);
  auto wait = cc::AsyncRun(sel);
  co_await std::move(wait);
  co_return out;
}

}  // namespace ipfs::bitswap::sessionrequestsplitter
