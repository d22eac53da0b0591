// Which state a transaction runs on. The base application sets this value on the context of
// every transaction it checks, re-checks or delivers: the multistore of the check state, or of
// the block being delivered, under the transaction's own cache layers. Transactions of one state
// see each other's accepted writes and nothing else, so what a step found in that state (and
// what it knows has not been written since) can be reused by the next transaction on it. The
// value is absent in simulations, queries and contexts made by hand.
#pragma once

#include <memory>

#include "framework/store/types/store.h"
#include "platform/concurrency/context.h"

namespace framework::types {

inline const platform::concurrency::ContextKey<std::shared_ptr<store::types::MultiStore>> kTxStateStore{
    "transaction state store"};

}  // namespace framework::types
