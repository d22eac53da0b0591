// The identity-hash store: a CID whose multihash uses the identity function carries its block's
// bytes in the digest, so such blocks are answered from the CID itself and never stored.
// Every other CID passes to the wrapped store. Thread-safe as the wrapped store is.
#pragma once

#include <memory>

#include "platform/blockstore/blockstore.h"

namespace platform::blockstore {

std::shared_ptr<Blockstore> NewIdStore(std::shared_ptr<Blockstore> bs);

}  // namespace platform::blockstore
