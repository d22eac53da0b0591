// A persistent provider over an ordered list of persistent providers (a memory cache before the
// durable store): it saves to each in turn and reads the best answer among them.
#pragma once

#include <memory>
#include <vector>

#include "engine/lite/provider.h"

namespace engine::lite {

class multiProvider final : public PersistentProvider {
 public:
  explicit multiProvider(std::vector<std::shared_ptr<PersistentProvider>> providers);

  // Hands the same logger to every provider.
  void SetLogger(libs::log::LoggerPtr logger) override;
  // Saves in list order; the first failure ends the save and the providers after it are not
  // written.
  platform::Result<void> SaveFullCommit(const FullCommit& fc) override;
  // The highest full commit any provider holds in the range (the earlier provider's on equal
  // heights); stops at the first answer of exactly maxHeight. A failure other than "not found"
  // ends the search and is returned.
  platform::Result<FullCommit> LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                int64_t maxHeight) override;
  // The first provider's set that answers; ErrUnknownValidators when none does.
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(const std::string& chainID,
                                                                              int64_t height) override;

 private:
  libs::log::LoggerPtr logger_;
  std::vector<std::shared_ptr<PersistentProvider>> providers_;
};

std::shared_ptr<multiProvider> NewMultiProvider(std::vector<std::shared_ptr<PersistentProvider>> providers);

}  // namespace engine::lite
