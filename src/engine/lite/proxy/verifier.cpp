#include "engine/lite/proxy/verifier.h"

#include <fmt/format.h>

#include <limits>

#include "engine/lite/dbprovider.h"
#include "engine/lite/multiprovider.h"
#include "engine/rpc/client/http.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace engine::lite::proxy {

platform::Result<std::shared_ptr<DynamicVerifier>> NewVerifier(const std::string& chainID, const std::string& rootDir,
                                                               std::shared_ptr<client::SignStatusClient> client,
                                                               libs::log::LoggerPtr logger, int cacheSize) {
  if (!logger) logger = libs::log::NewNopLogger();
  logger = logger->With({"module", "lite/proxy"});
  logger->Info("lite/proxy/NewVerifier()...", {"chainID", chainID, "rootDir", rootDir, "client", "SignStatusClient"});

  auto mem = NewDBProvider("trusted.mem", platform::kv::NewMemDB());
  mem->SetLimit(cacheSize);
  auto lvl = platform::kv::NewGoLevelDB("trust-base", rootDir);
  if (!lvl) return std::unexpected(lvl.error());
  auto durable = NewDBProvider("trusted.lvl", *lvl);
  auto trust = NewMultiProvider({mem, durable});
  auto source = client::NewProvider(chainID, std::move(client));
  auto cert = NewDynamicVerifier(chainID, trust, source);
  cert->SetLogger(logger);

  if (!trust->LatestFullCommit(chainID, 1, std::numeric_limits<int64_t>::max())) {
    logger->Info("lite/proxy/NewVerifier found no trusted full commit, initializing from source from height 1...");
    auto fc = source->LatestFullCommit(chainID, 1, 1);
    if (!fc) return std::unexpected(platform::Error::Wrap(fc.error(), "fetching source full commit @ height 1"));
    if (auto r = trust->SaveFullCommit(*fc); !r) {
      return std::unexpected(platform::Error::Wrap(r.error(), "saving full commit to trusted"));
    }
  }
  return cert;
}

platform::Result<engine::types::SignedHeader> GetCertifiedCommit(int64_t h, engine::rpc::client::baseRPCClient& client,
                                                                 Verifier& cert) {
  // The wait's outcome does not matter: a node that did not get there answers the commit
  // request itself.
  (void)engine::rpc::client::WaitForHeight(client, h);
  auto rpcclient = client.Commit(h);
  if (!rpcclient) return std::unexpected(rpcclient.error());
  const auto& sh = (*rpcclient)->SignedHeader;
  if (!sh.Header) return platform::Err("node answered a commit without header");
  if (sh.Header->Height != h) {
    return platform::Err(fmt::format("height mismatch: want {} got {}", h, sh.Header->Height));
  }
  if (auto r = cert.Verify(sh); !r) return std::unexpected(r.error());
  return sh;
}

}  // namespace engine::lite::proxy
