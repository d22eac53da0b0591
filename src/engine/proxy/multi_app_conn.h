// The connection set: creates the three clients from one creator, in the order query, mempool,
// consensus, when started, and hands out the three views. Start runs once, in the thread that
// starts the set, before any view is handed out; the accessors are meant for after a successful
// start and return null before it.
#pragma once

#include <memory>

#include "platform/concurrency/mutex.h"

#include "engine/proxy/app_conn.h"
#include "engine/proxy/client_creator.h"

namespace engine::proxy {

class AppConns {
 public:
  explicit AppConns(std::shared_ptr<ClientCreator> creator) : clientCreator_(std::move(creator)) {}

  // Creates the three clients and views. A second call fails with "already started" and creates
  // nothing. A creation error is returned wrapped as "Error creating ABCI client (<name>
  // connection)"; the views made before it stay.
  platform::Result<void> Start();
  bool IsRunning() const;

  std::shared_ptr<AppConnMempool> Mempool() const { return mempoolConn_; }
  std::shared_ptr<AppConnConsensus> Consensus() const { return consensusConn_; }
  std::shared_ptr<AppConnQuery> Query() const { return queryConn_; }

 private:
  mutable platform::concurrency::Mutex mtx_;
  bool started_ GUARDED_BY(mtx_) = false;
  std::shared_ptr<AppConnMempool> mempoolConn_;
  std::shared_ptr<AppConnConsensus> consensusConn_;
  std::shared_ptr<AppConnQuery> queryConn_;
  std::shared_ptr<ClientCreator> clientCreator_;
};

inline std::shared_ptr<AppConns> NewAppConns(std::shared_ptr<ClientCreator> creator) {
  return std::make_shared<AppConns>(std::move(creator));
}

}  // namespace engine::proxy
