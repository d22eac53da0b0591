// Checks of what a node answered against a signed header the light client has certified: the
// answered header must be that header, and an answered block must carry it and the
// transactions its data hash names.
#pragma once

#include <memory>

#include "engine/types/block.h"
#include "platform/error.h"

namespace engine::lite::proxy {

// "expecting a non-nil Header", "unexpected empty SignedHeader", "header heights mismatched",
// "headers don't match".
platform::Result<void> ValidateHeader(const std::shared_ptr<engine::types::Header>& head,
                                      const engine::types::SignedHeader& sh);

// "expecting a non-nil Block", ValidateHeader's failures, "data hash doesn't match header".
platform::Result<void> ValidateBlock(const std::shared_ptr<engine::types::Block>& block,
                                     const engine::types::SignedHeader& sh);

}  // namespace engine::lite::proxy
