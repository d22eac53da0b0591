// A session's request splitter: deals a batch of wants out in groups to groups of the
// session's peers, so that not every peer is asked for every block. The number of groups
// starts at 2 and moves by one per received block within [1, 16]: up while more than 40% of
// the blocks received were duplicates (from the third block on), down while fewer than 20%.
//
// The state belongs to one loop task (queue of 10) that ends with the session context.
#pragma once

#include <memory>

#include "ipfs/bitswap/sessiondata/sessiondata.h"
#include "platform/concurrency/process_tree.h"

namespace ipfs::bitswap::sessionrequestsplitter {

namespace cc = platform::concurrency;
using sessiondata::OptimizedPeer;
using sessiondata::PartialRequest;

inline constexpr int initialSplit = 2;
inline constexpr int maxSplit = 16;
inline constexpr int minReceivedToAdjustSplit = 2;
inline constexpr double maxAcceptableDupes = 0.4;
inline constexpr double minDuplesToTryLessSplits = 0.2;

// The pure split: peers and keys dealt round-robin into min(split, peers, keys) groups.
std::vector<PartialRequest> Split(int split, const std::vector<OptimizedPeer>& peers,
                                  const std::vector<platform::cid::Cid>& ks);

class SessionRequestSplitter final : public sessiondata::RequestSplitter,
                                     public std::enable_shared_from_this<SessionRequestSplitter> {
 public:
  static std::shared_ptr<SessionRequestSplitter> New(const cc::Context& ctx, const std::shared_ptr<cc::Process>& px);

  cc::Task<void> RecordDuplicateBlock() override;
  cc::Task<void> RecordUniqueBlock() override;
  cc::Task<void> RecordBlocks(size_t unique, size_t duplicate) override;
  cc::Task<std::vector<PartialRequest>> SplitRequest(std::vector<OptimizedPeer> peers,
                                                     std::vector<platform::cid::Cid> ks) override;

 private:
  explicit SessionRequestSplitter(const cc::Context& ctx)
      : ctx_(ctx), messages_(cc::Chan<std::function<void(SessionRequestSplitter&)>>::Make(10)) {}
  cc::Task<bool> post(std::function<void(SessionRequestSplitter&)> m);
  cc::Task<void> run();
  void recordDuplicate();
  void recordUnique();
  double duplicateRatio() const {
    return static_cast<double>(duplicateReceivedCount_) / static_cast<double>(receivedCount_);
  }

  const cc::Context ctx_;
  cc::Chan<std::function<void(SessionRequestSplitter&)>> messages_;
  // The loop's alone.
  int receivedCount_ = 0;
  int split_ = initialSplit;
  int duplicateReceivedCount_ = 0;
};

}  // namespace ipfs::bitswap::sessionrequestsplitter
