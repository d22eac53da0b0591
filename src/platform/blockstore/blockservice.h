// The block service: the local blockstore with an optional exchange behind it that fetches
// blocks from other peers and announces new ones. Without an exchange (offline) it is the
// blockstore alone. Thread-safe as its parts are.
#pragma once

#include <memory>
#include <vector>

#include "platform/blockstore/blockstore.h"
#include "platform/concurrency/context.h"

namespace platform::blockstore {

// What the block service needs of a block exchange.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Fetches one block from the network; stores it locally as the exchange's business.
  virtual Result<ipld::Block> GetBlock(const concurrency::Context& ctx, const cid::Cid& c) = 0;
  // Fetches what it can of `cids`; the blocks found, in any order.
  virtual Result<std::vector<ipld::Block>> GetBlocks(const concurrency::Context& ctx,
                                                     const std::vector<cid::Cid>& cids) = 0;
  // Tells the network that this node now has `b`.
  virtual Result<void> HasBlock(const ipld::Block& b) = 0;
  virtual bool IsOnline() const = 0;
  virtual Result<void> Close() = 0;
  // A fetcher whose requests form one session of the exchange (it learns which peers answer
  // and asks them, each block once) until `ctx` ends; null when the exchange has no sessions.
  // The fetcher's HasBlock is the exchange's; its Close does nothing (the session ends with
  // `ctx`, the exchange with its owner).
  virtual std::shared_ptr<Exchange> SessionFetcher(const concurrency::Context& ctx) {
    (void)ctx;
    return nullptr;
  }
  // Starts fetching `cids` without waiting for them: each is stored as it comes, for a later
  // GetBlock to find. Nothing by default.
  virtual void Want(const std::vector<cid::Cid>& cids) { (void)cids; }
};

class BlockService {
 public:
  // `exchange` may be null. With `checkFirst`, AddBlock skips blocks the store already has.
  BlockService(std::shared_ptr<Blockstore> bs, std::shared_ptr<Exchange> exchange,
               bool checkFirst = true)
      : bs_(std::move(bs)), ex_(std::move(exchange)), checkFirst_(checkFirst) {}

  // Stores a block and announces it. An announcement failure does not undo or fail the add: the
  // block is stored, and the exchange offers it again when peers ask.
  Result<void> AddBlock(const ipld::Block& b);
  Result<void> AddBlocks(const std::vector<ipld::Block>& bs);
  // The local block, else the exchange's; without an exchange a missing block is the
  // blockstore's ErrNotFound. A cancelled context ends the call with its error.
  Result<ipld::Block> GetBlock(const concurrency::Context& ctx, const cid::Cid& c);
  // The blocks found locally or through the exchange, in the order of `cids` for local ones.
  Result<std::vector<ipld::Block>> GetBlocks(const concurrency::Context& ctx,
                                             const std::vector<cid::Cid>& cids);
  // Asks the exchange, without waiting, for those of `cids` the store lacks (see
  // Exchange::Want); nothing without an exchange.
  void Prefetch(const std::vector<cid::Cid>& cids);
  Result<void> DeleteBlock(const cid::Cid& c);
  // Closes the exchange.
  Result<void> Close();

  Blockstore& Store() { return *bs_; }
  Exchange* GetExchange() { return ex_.get(); }

 private:
  std::shared_ptr<Blockstore> bs_;
  std::shared_ptr<Exchange> ex_;
  bool checkFirst_;
};

}  // namespace platform::blockstore
