#include "engine/lite/multiprovider.h"

#include "engine/lite/errors.h"

namespace engine::lite {

multiProvider::multiProvider(std::vector<std::shared_ptr<PersistentProvider>> providers)
    : logger_(libs::log::NewNopLogger()), providers_(std::move(providers)) {}

std::shared_ptr<multiProvider> NewMultiProvider(std::vector<std::shared_ptr<PersistentProvider>> providers) {
  return std::make_shared<multiProvider>(std::move(providers));
}

void multiProvider::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = logger;
  for (auto& p : providers_) p->SetLogger(logger);
}

platform::Result<void> multiProvider::SaveFullCommit(const FullCommit& fc) {
  for (auto& p : providers_) {
    if (auto r = p->SaveFullCommit(fc); !r) return r;
  }
  return {};
}

platform::Result<FullCommit> multiProvider::LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                             int64_t maxHeight) {
  std::optional<FullCommit> best;
  for (auto& p : providers_) {
    auto fc = p->LatestFullCommit(chainID, minHeight, maxHeight);
    if (!fc) {
      if (errors::IsErrCommitNotFound(fc.error())) continue;
      return std::unexpected(fc.error());
    }
    if (!best || fc->Height() > best->Height()) best = std::move(*fc);
    if (best->Height() == maxHeight) return *best;
  }
  if (!best) return std::unexpected(errors::ErrCommitNotFound());
  return *best;
}

platform::Result<std::shared_ptr<engine::types::ValidatorSet>> multiProvider::ValidatorSet(const std::string& chainID,
                                                                                           int64_t height) {
  for (auto& p : providers_) {
    if (auto v = p->ValidatorSet(chainID, height)) return v;
  }
  return std::unexpected(errors::ErrUnknownValidators(chainID, height));
}

}  // namespace engine::lite
