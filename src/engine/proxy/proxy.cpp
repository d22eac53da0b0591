#include "engine/abci/client/local_client.h"
#include "engine/proxy/app_conn.h"
#include "engine/proxy/client_creator.h"
#include "engine/proxy/multi_app_conn.h"

namespace engine::proxy {

platform::Result<std::shared_ptr<abci::client::Client>> LocalClientCreator::NewABCIClient() {
  return std::make_shared<abci::client::LocalClient>(mtx_, app_);
}

const abcitypes::RequestInfo& RequestInfo() {
  static const auto* info =
      new abcitypes::RequestInfo{.Version = "0.33.0", .BlockVersion = 10, .P2PVersion = 7};
  return *info;
}

platform::Result<void> AppConns::OnStart() {
  auto make = [&](const char* name) -> platform::Result<std::shared_ptr<abcicli::Client>> {
    auto c = clientCreator_->NewABCIClient();
    if (!c) {
      return platform::Err(platform::Error::Wrap(
          c.error(), std::string("Error creating ABCI client (") + name + " connection)"));
    }
    (*c)->SetLogger(Logger()->With({"module", "abci-client", "connection", name}));
    if (auto started = (*c)->Start(); !started) {
      return platform::Err(platform::Error::Wrap(
          started.error(), std::string("Error starting ABCI client (") + name + " connection)"));
    }
    return *c;
  };
  auto q = make("query");
  if (!q) return std::unexpected(q.error());
  queryConn_ = std::make_shared<AppConnQuery>(*q);
  auto m = make("mempool");
  if (!m) return std::unexpected(m.error());
  mempoolConn_ = std::make_shared<AppConnMempool>(*m);
  auto c = make("consensus");
  if (!c) return std::unexpected(c.error());
  consensusConn_ = std::make_shared<AppConnConsensus>(*c);
  return {};
}

}  // namespace engine::proxy
