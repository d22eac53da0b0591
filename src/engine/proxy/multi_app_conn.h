// The connection set: a service named "multiAppConn" that, when started, creates and starts the
// three clients from one creator, in the order query, mempool, consensus, and hands out the
// three views. Each client gets the set's logger extended by "module" = "abci-client" and
// "connection" = its name. Start runs OnStart once, in the thread that starts the set, before
// any view is handed out; the accessors are meant for after a successful start and return null
// before it. Stopping the set does not stop its clients.
#pragma once

#include <memory>

#include "engine/libs/service/service.h"
#include "engine/proxy/app_conn.h"
#include "engine/proxy/client_creator.h"

namespace engine::proxy {

class AppConns : public libs::service::BaseService {
 public:
  // Not started; logs to the discarding logger until SetLogger.
  explicit AppConns(std::shared_ptr<ClientCreator> creator)
      : BaseService(nullptr, "multiAppConn"), clientCreator_(std::move(creator)) {}

  // A creation error is returned wrapped as "Error creating ABCI client (<name> connection)",
  // a start error as "Error starting ABCI client (<name> connection)"; the views made before
  // the failing step stay. A second Start fails in the service base with "already started".
  platform::Result<void> OnStart() override;

  std::shared_ptr<AppConnMempool> Mempool() const { return mempoolConn_; }
  std::shared_ptr<AppConnConsensus> Consensus() const { return consensusConn_; }
  std::shared_ptr<AppConnQuery> Query() const { return queryConn_; }

 private:
  // Written only by OnStart, which the service base runs once before the views are shared.
  std::shared_ptr<AppConnMempool> mempoolConn_;
  std::shared_ptr<AppConnConsensus> consensusConn_;
  std::shared_ptr<AppConnQuery> queryConn_;
  std::shared_ptr<ClientCreator> clientCreator_;
};

inline std::shared_ptr<AppConns> NewAppConns(std::shared_ptr<ClientCreator> creator) {
  return std::make_shared<AppConns>(std::move(creator));
}

}  // namespace engine::proxy
