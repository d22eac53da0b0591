// The verifier that follows validator-set changes: a header is accepted when the newest trusted
// full commit below it vouches for its validators, directly or through intermediate full
// commits fetched from the source and trusted on the way (a halving search over the gap). Every
// full commit it accepts is saved to the trusted store.
//
// Verify may be called from several threads: one caller per height does the work, later callers
// for the same height wait for it and then find its result in the trusted store. The lock guards
// only the map of verifications under way and is never held while a provider is called.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/lite/provider.h"
#include "platform/concurrency/chan.h"

namespace engine::lite {

inline constexpr size_t kSizeOfPendingMap = 1024;

class DynamicVerifier final : public Verifier {
 public:
  DynamicVerifier(std::string chainID, std::shared_ptr<PersistentProvider> trusted, std::shared_ptr<Provider> source);

  std::string ChainID() const override { return chainID_; }
  // Derives a logger with "module" "lite" and hands it to both providers too.
  void SetLogger(libs::log::LoggerPtr logger);
  platform::Result<void> Verify(const engine::types::SignedHeader& sh) override;
  // The height of the newest trusted full commit; the store must hold one ("should not happen").
  int64_t LastTrustedHeight();

 private:
  platform::Result<FullCommit> updateToHeight(int64_t h);
  platform::Result<void> verifyAndSave(const FullCommit& trustedFC, const FullCommit& sourceFC);
  platform::Result<void> verify(const engine::types::SignedHeader& sh);

  std::string chainID_;
  libs::log::LoggerPtr logger_;
  std::shared_ptr<PersistentProvider> trusted_;
  std::shared_ptr<Provider> source_;
  std::mutex mtx_;
  std::map<int64_t, platform::concurrency::Chan<platform::concurrency::Empty>> pendingVerifications_;  // guarded by mtx_
};

std::shared_ptr<DynamicVerifier> NewDynamicVerifier(std::string chainID, std::shared_ptr<PersistentProvider> trusted,
                                                    std::shared_ptr<Provider> source);

}  // namespace engine::lite
