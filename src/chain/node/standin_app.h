// The application the node runs until the chain application is handed in through
// Node::SetAppCreator: the engine's key-value test application, which at chain start takes its
// validators from the genesis transactions (each create-validator message's consensus key, with
// one unit of power per 1,000,000 base units bonded). Blocks are made and stored as usual.
#pragma once

#include <memory>

#include "engine/abci/example/kvstore.h"
#include "engine/libs/log/logger.h"
#include "platform/error.h"
#include "platform/kv/db.h"

namespace chain::node {

class StandInApp final : public engine::abci::example::KVStoreApplication {
 public:
  engine::abci::types::ResponseInitChain InitChain(const engine::abci::types::RequestInitChain& req) override;
  // No application hash: the genesis names none, and the key-value state lives in memory only,
  // so a restart replays every block and must reach the same (empty) hash.
  engine::abci::types::ResponseInfo Info(const engine::abci::types::RequestInfo& req) override;
  engine::abci::types::ResponseCommit Commit() override;
};

platform::Result<std::shared_ptr<engine::abci::types::Application>> NewStandInApp(
    engine::libs::log::LoggerPtr logger, std::shared_ptr<platform::kv::DB> db);

}  // namespace chain::node
