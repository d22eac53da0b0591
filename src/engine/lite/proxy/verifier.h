// Building a light-client verifier for a chain over a node's RPC, and asking it to vouch for
// the node's signed header of one height.
#pragma once

#include <memory>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/lite/client/provider.h"
#include "engine/lite/dynamic_verifier.h"

namespace engine::rpc::client {
class baseRPCClient;
}

namespace engine::lite::proxy {

// A DynamicVerifier whose trusted store is a memory cache of the `cacheSize` newest heights
// before the LevelDB folder "trust-base.db" in rootDir, and whose source is the node behind
// `client`. When the store holds no full commit of any height yet, the node's full commit of
// height 1 is taken as the root of trust and saved. Errors: the store failing to open,
// "fetching source full commit @ height 1: ...", "saving full commit to trusted: ...".
platform::Result<std::shared_ptr<DynamicVerifier>> NewVerifier(const std::string& chainID, const std::string& rootDir,
                                                               std::shared_ptr<client::SignStatusClient> client,
                                                               libs::log::LoggerPtr logger, int cacheSize);

// The node's signed header of height h once `cert` has verified it. Waits (briefly) for the
// node to reach h first. Errors: the commit call's, "height mismatch: want %v got %v", or the
// verifier's.
platform::Result<engine::types::SignedHeader> GetCertifiedCommit(int64_t h, engine::rpc::client::baseRPCClient& client,
                                                                 Verifier& cert);

}  // namespace engine::lite::proxy
