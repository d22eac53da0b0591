#include "engine/lite/proxy/validate.h"

namespace engine::lite::proxy {

using platform::Err;

platform::Result<void> ValidateHeader(const std::shared_ptr<engine::types::Header>& head,
                                      const engine::types::SignedHeader& sh) {
  if (!head) return Err("expecting a non-nil Header");
  if (!sh.Header) return Err("unexpected empty SignedHeader");
  if (sh.Header->Height != head->Height) return Err("header heights mismatched");
  if (head->Hash() != sh.Header->Hash()) return Err("headers don't match");
  return {};
}

platform::Result<void> ValidateBlock(const std::shared_ptr<engine::types::Block>& block,
                                     const engine::types::SignedHeader& sh) {
  if (!block) return Err("expecting a non-nil Block");
  if (auto r = ValidateHeader(std::make_shared<engine::types::Header>(block->Header), sh); !r) return r;
  if (block->Data.Hash() != platform::Bytes(block->Header.DataHash)) return Err("data hash doesn't match header");
  return {};
}

}  // namespace engine::lite::proxy
