#include "platform/blockstore/dagservice.h"

#include <unordered_map>

namespace platform::blockstore {

DAGService::DAGService(std::shared_ptr<BlockService> bs,
                       std::shared_ptr<const ipld::BlockDecoder> decoder)
    : bs_(std::move(bs)), decoder_(decoder ? std::move(decoder) : ipld::DefaultBlockDecoder()) {}

Result<void> DAGService::Add(const concurrency::Context& ctx, const ipld::Node& n) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  return bs_->AddBlock(n.AsBlock());
}

Result<void> DAGService::AddMany(const concurrency::Context& ctx,
                                 const std::vector<std::shared_ptr<ipld::Node>>& ns) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  std::vector<ipld::Block> blocks;
  blocks.reserve(ns.size());
  for (const auto& n : ns) blocks.push_back(n->AsBlock());
  return bs_->AddBlocks(blocks);
}

Result<std::shared_ptr<ipld::Node>> DAGService::Get(const concurrency::Context& ctx,
                                                    const cid::Cid& c) {
  auto b = bs_->GetBlock(ctx, c);
  if (!b) {
    if (b.error().Is(ErrNotFound())) return std::unexpected(ipld::ErrNotFound());
    return std::unexpected(b.error());
  }
  return decoder_->Decode(*b);
}

std::vector<Result<std::shared_ptr<ipld::Node>>> DAGService::GetMany(
    const concurrency::Context& ctx, const std::vector<cid::Cid>& cids) {
  std::vector<Result<std::shared_ptr<ipld::Node>>> out(
      cids.size(), std::unexpected(ipld::ErrNotFound()));
  auto blocks = bs_->GetBlocks(ctx, cids);
  if (!blocks) {
    for (auto& r : out) r = std::unexpected(blocks.error());
    return out;
  }
  std::unordered_map<cid::Cid, const ipld::Block*> byCid;
  for (const ipld::Block& b : *blocks) byCid.emplace(b.Cid(), &b);
  for (size_t i = 0; i < cids.size(); ++i) {
    auto it = byCid.find(cids[i]);
    if (it != byCid.end()) out[i] = decoder_->Decode(*it->second);
  }
  return out;
}

Result<void> DAGService::Remove(const concurrency::Context& ctx, const cid::Cid& c) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  return bs_->DeleteBlock(c);
}

Result<void> DAGService::RemoveMany(const concurrency::Context& ctx,
                                    const std::vector<cid::Cid>& cids) {
  for (const cid::Cid& c : cids) {
    if (auto r = Remove(ctx, c); !r) return r;
  }
  return {};
}

}  // namespace platform::blockstore
