// The persistent store of trusted full commits over an ordered key-value database. A full
// commit of height h occupies three keys: "<chain>/<h>/sh" (its signed header), "<chain>/<h>/vs"
// (its validator set) and "<chain>/<h+1>/vs" (its next set), the height written with at least
// ten digits so that byte order is height order; each value is the length-prefixed Amino
// encoding of its record. Several chains may share one database.
//
// With a limit, every save drops the keys of all but the `limit` newest distinct heights of the
// chain (the next-set key of the newest full commit counts as a height of its own).
//
// The store takes no locks: it relies on the database being safe for use from several threads,
// which every platform::kv database is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/lite/provider.h"
#include "platform/amino/codec.h"
#include "platform/kv/db.h"

namespace engine::lite {

class DBProvider final : public PersistentProvider {
 public:
  DBProvider(std::string label, std::shared_ptr<platform::kv::DB> db);

  // Keeps `logger` extended with "label" and the store's label.
  void SetLogger(libs::log::LoggerPtr logger) override;
  // Keeps only the `limit` newest heights from the next save on (0 or less: all). Returns this
  // store, for chaining after construction.
  DBProvider& SetLimit(int limit);

  platform::Result<void> SaveFullCommit(const FullCommit& fc) override;
  // minHeight 0 or less reads as 1, maxHeight 0 as no upper bound. Reads only the keys between
  // the bounds, newest first, up to the first signed header.
  platform::Result<FullCommit> LatestFullCommit(const std::string& chainID, int64_t minHeight,
                                                int64_t maxHeight) override;
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> ValidatorSet(const std::string& chainID,
                                                                              int64_t height) override;

 private:
  platform::Result<std::shared_ptr<engine::types::ValidatorSet>> getValidatorSet(const std::string& chainID,
                                                                                 int64_t height);
  platform::Result<FullCommit> fillFullCommit(const engine::types::SignedHeader& sh);
  platform::Result<void> deleteAfterN(const std::string& chainID, int after);

  libs::log::LoggerPtr logger_;
  std::string label_;
  std::shared_ptr<platform::kv::DB> db_;
  platform::amino::Codec cdc_;
  int limit_ = 0;
};

std::shared_ptr<DBProvider> NewDBProvider(std::string label, std::shared_ptr<platform::kv::DB> db);

// The key layout, for tests and tools.
std::string signedHeaderKey(std::string_view chainID, int64_t height);
std::string validatorSetKey(std::string_view chainID, int64_t height);

struct ParsedKey {
  std::string chainID;
  int64_t height = 0;
  std::string part;
};
// The parts of a key of the form "<chain without '/'>/<digits>/<part>"; none when the key has
// another form or its height does not read as a 64-bit number.
std::optional<ParsedKey> parseKey(std::string_view key);
// As parseKey, and none unless the part is "sh".
std::optional<ParsedKey> parseSignedHeaderKey(std::string_view key);

}  // namespace engine::lite
