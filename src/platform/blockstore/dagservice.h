// The DAG service: nodes over the block service. Nodes are stored as their blocks and read back
// through the block decoder registry. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "platform/blockstore/blockservice.h"
#include "platform/ipld/decoder.h"

namespace platform::blockstore {

class DAGService {
 public:
  // `decoder` null means the process-wide registry (dag-pb, raw, dag-cbor and what plugins
  // registered at start).
  explicit DAGService(std::shared_ptr<BlockService> bs,
                      std::shared_ptr<const ipld::BlockDecoder> decoder = nullptr);

  Result<void> Add(const concurrency::Context& ctx, const ipld::Node& n);
  Result<void> AddMany(const concurrency::Context& ctx,
                       const std::vector<std::shared_ptr<ipld::Node>>& ns);
  // The node of `c`. A block that is nowhere to be had is ipld::ErrNotFound ("merkledag: not
  // found"); a block that does not decode gives the decoder's error.
  Result<std::shared_ptr<ipld::Node>> Get(const concurrency::Context& ctx, const cid::Cid& c);
  // The node of a block read already (from Blocks().Store(), say): what Get gives for it.
  Result<std::shared_ptr<ipld::Node>> Decode(const ipld::Block& b) const {
    return decoder_->Decode(b);
  }
  // One answer per CID, in the order asked.
  std::vector<Result<std::shared_ptr<ipld::Node>>> GetMany(const concurrency::Context& ctx,
                                                           const std::vector<cid::Cid>& cids);
  Result<void> Remove(const concurrency::Context& ctx, const cid::Cid& c);
  Result<void> RemoveMany(const concurrency::Context& ctx, const std::vector<cid::Cid>& cids);

  BlockService& Blocks() { return *bs_; }

 private:
  std::shared_ptr<BlockService> bs_;
  std::shared_ptr<const ipld::BlockDecoder> decoder_;
};

}  // namespace platform::blockstore
