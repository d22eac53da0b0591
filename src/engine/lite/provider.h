// Where the first-generation light client gets full commits and validator sets from.
//
// LatestFullCommit answers the full commit of the greatest height h with minHeight <= h <=
// maxHeight that the provider holds (maxHeight 0: no upper bound), or an error whose innermost
// cause is ErrCommitNotFound. ValidatorSet answers the set of exactly that height, or an error
// whose innermost cause is ErrUnknownValidators. SaveFullCommit makes a full commit visible to
// later calls (its set under h, its next set under h+1). Providers may be called from several
// threads at once.
#pragma once

#include <memory>
#include <string>

#include "engine/libs/log/logger.h"
#include "engine/lite/commit.h"

namespace engine::lite {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual platform::Result<FullCommit> LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                        int64_t maxHeight) = 0;
  virtual void SetLogger(libs::log::LoggerPtr logger) = 0;
  virtual platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(const std::string& chainID,
                                                                                      int64_t height) = 0;
};

class PersistentProvider : public Provider {
 public:
  virtual platform::Result<void> SaveFullCommit(const FullCommit& fc) = 0;
};

}  // namespace engine::lite
