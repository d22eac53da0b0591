#include "platform/blockstore/blockservice.h"

namespace platform::blockstore {

Result<void> BlockService::AddBlock(const ipld::Block& b) {
  if (checkFirst_) {
    if (auto has = bs_->Has(b.Cid()); has && *has) return {};
  }
  if (auto r = bs_->Put(b); !r) return r;
  if (ex_) (void)ex_->HasBlock(b);
  return {};
}

Result<void> BlockService::AddBlocks(const std::vector<ipld::Block>& bs) {
  std::vector<ipld::Block> todo;
  for (const ipld::Block& b : bs) {
    if (checkFirst_) {
      if (auto has = bs_->Has(b.Cid()); has && *has) continue;
    }
    todo.push_back(b);
  }
  if (todo.empty()) return {};
  if (auto r = bs_->PutMany(todo); !r) return r;
  if (ex_) {
    for (const ipld::Block& b : todo) (void)ex_->HasBlock(b);
  }
  return {};
}

Result<ipld::Block> BlockService::GetBlock(const concurrency::Context& ctx, const cid::Cid& c) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  auto b = bs_->Get(c);
  if (b || !b.error().Is(ErrNotFound()) || !ex_) return b;
  return ex_->GetBlock(ctx, c);
}

Result<std::vector<ipld::Block>> BlockService::GetBlocks(const concurrency::Context& ctx,
                                                         const std::vector<cid::Cid>& cids) {
  std::vector<ipld::Block> found;
  std::vector<cid::Cid> missing;
  for (const cid::Cid& c : cids) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    auto b = bs_->Get(c);
    if (b) {
      found.push_back(std::move(*b));
    } else if (b.error().Is(ErrNotFound())) {
      missing.push_back(c);
    } else {
      return std::unexpected(b.error());
    }
  }
  if (!missing.empty() && ex_) {
    auto more = ex_->GetBlocks(ctx, missing);
    if (!more) return std::unexpected(more.error());
    for (auto& b : *more) found.push_back(std::move(b));
  }
  return found;
}

void BlockService::Prefetch(const std::vector<cid::Cid>& cids) {
  if (!ex_) return;
  std::vector<cid::Cid> missing;
  for (const cid::Cid& c : cids) {
    if (auto has = bs_->Has(c); has && !*has) missing.push_back(c);
  }
  if (!missing.empty()) ex_->Want(missing);
}

Result<void> BlockService::DeleteBlock(const cid::Cid& c) { return bs_->DeleteBlock(c); }

Result<void> BlockService::Close() {
  if (ex_) return ex_->Close();
  return {};
}

}  // namespace platform::blockstore
