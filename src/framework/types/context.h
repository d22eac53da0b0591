// The request context: everything one call into the chain application needs — the state view
// (a multistore), the block header, the chain id, the transaction bytes, a logger, the last
// commit's votes, the transaction's and the block's gas meters, the check and re-check flags, the
// minimum gas prices, the consensus parameters and the event manager that collects the call's
// events.
//
// A Context is a value: setters return a changed copy and never change the context they are
// called on. Copies share the multistore, logger, gas meters, event manager, consensus-parameter
// record, transaction bytes, vote list and prices, so gas consumed or events emitted through one
// copy are seen through every copy that holds the same meter or manager. The header is held as
// an immutable shared record: the header setters make a new one.
//
// A default-made Context is the zero context (no multistore, `IsZero`); KVStore, TransientStore
// and CacheContext must not be called on it. A context and what it shares are used by one thread
// at a time (the application's calls are serialised by its lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/libs/log/logger.h"
#include "framework/types/address.h"
#include "framework/types/dec_coin.h"
#include "framework/types/events.h"
#include "framework/types/store.h"
#include "platform/concurrency/context.h"
#include "platform/proto/wire.h"

namespace engine::abci::types {
struct Header;
struct VoteInfo;
struct ConsensusParams;
}  // namespace engine::abci::types

namespace framework::types {

namespace abci = ::engine::abci::types;
using Logger = ::engine::libs::log::LoggerPtr;

class Context {
 public:
  // The zero context.
  Context() = default;

  const platform::concurrency::Context& RequestContext() const { return ctx_; }
  const std::shared_ptr<store::types::MultiStore>& MultiStore() const { return ms_; }
  // A full copy of the header; changing it never reaches the context.
  abci::Header BlockHeader() const;
  int64_t BlockHeight() const;
  platform::proto::Time BlockTime() const;
  // The context's chain id (set from the header by NewContext, then only by WithChainID).
  const std::string& ChainID() const { return chainID_; }
  platform::ByteView TxBytes() const;
  const types::Logger& Logger() const { return logger_; }
  const std::vector<abci::VoteInfo>& VoteInfos() const;
  const std::shared_ptr<store::types::GasMeter>& GasMeter() const { return gasMeter_; }
  const std::shared_ptr<store::types::GasMeter>& BlockGasMeter() const { return blockGasMeter_; }
  bool IsCheckTx() const { return checkTx_; }
  bool IsReCheckTx() const { return recheckTx_; }
  const DecCoins& MinGasPrices() const;
  // A full copy of the consensus parameters, or none.
  std::optional<abci::ConsensusParams> ConsensusParams() const;
  const std::shared_ptr<types::EventManager>& EventManager() const { return eventManager_; }
  bool IsZero() const { return ms_ == nullptr; }
  // The request context's value for `key`, newest pair first.
  template <class T>
  std::optional<T> Value(const platform::concurrency::ContextKey<T>& key) const {
    return ctx_.Value(key);
  }

  [[nodiscard]] Context WithContext(platform::concurrency::Context ctx) const;
  [[nodiscard]] Context WithMultiStore(std::shared_ptr<store::types::MultiStore> ms) const;
  [[nodiscard]] Context WithBlockHeader(abci::Header header) const;
  [[nodiscard]] Context WithBlockTime(platform::proto::Time t) const;
  [[nodiscard]] Context WithProposer(const ConsAddress& addr) const;
  [[nodiscard]] Context WithBlockHeight(int64_t height) const;
  [[nodiscard]] Context WithChainID(std::string chainID) const;
  [[nodiscard]] Context WithTxBytes(platform::Bytes txBytes) const;
  [[nodiscard]] Context WithLogger(types::Logger logger) const;
  [[nodiscard]] Context WithVoteInfos(std::vector<abci::VoteInfo> voteInfo) const;
  [[nodiscard]] Context WithGasMeter(std::shared_ptr<store::types::GasMeter> meter) const;
  [[nodiscard]] Context WithBlockGasMeter(std::shared_ptr<store::types::GasMeter> meter) const;
  // Sets the check flag; the re-check flag is untouched.
  [[nodiscard]] Context WithIsCheckTx(bool isCheckTx) const;
  // Sets the re-check flag; true also sets the check flag, false leaves it as it is.
  [[nodiscard]] Context WithIsReCheckTx(bool isRecheckTx) const;
  [[nodiscard]] Context WithMinGasPrices(DecCoins gasPrices) const;
  // Keeps the caller's record itself: later changes to it are seen through the context.
  [[nodiscard]] Context WithConsensusParams(std::shared_ptr<abci::ConsensusParams> params) const;
  [[nodiscard]] Context WithEventManager(std::shared_ptr<types::EventManager> em) const;
  template <class T>
  [[nodiscard]] Context WithValue(const platform::concurrency::ContextKey<T>& key, T value) const {
    return WithContext(platform::concurrency::WithValue(ctx_, key, std::move(value)));
  }

  // The multistore's store for `key`, wrapped in a new gas-metered store that charges the current
  // transaction gas meter with the persistent-store costs. A key the multistore does not hold
  // raises the multistore's failure.
  std::shared_ptr<store::types::KVStore> KVStore(const store::types::StoreKey& key) const;
  // As KVStore, with the transient-store costs.
  std::shared_ptr<store::types::KVStore> TransientStore(const store::types::StoreKey& key) const;
  // A copy over a new cache layer of the multistore, with a new, empty event manager (its events
  // do not reach this context's manager) and the same gas meters; and the layer's write
  // operation, which writes what was written through the copy into this context's multistore.
  std::pair<Context, std::function<void()>> CacheContext() const;

 private:
  friend Context NewContext(std::shared_ptr<store::types::MultiStore> ms, abci::Header header,
                            bool isCheckTx, types::Logger logger);

  platform::concurrency::Context ctx_;
  std::shared_ptr<store::types::MultiStore> ms_;
  std::shared_ptr<const abci::Header> header_;
  std::string chainID_;
  std::shared_ptr<const platform::Bytes> txBytes_;
  types::Logger logger_;
  std::shared_ptr<const std::vector<abci::VoteInfo>> voteInfo_;
  std::shared_ptr<store::types::GasMeter> gasMeter_;
  std::shared_ptr<store::types::GasMeter> blockGasMeter_;
  bool checkTx_ = false;
  bool recheckTx_ = false;
  std::shared_ptr<const DecCoins> minGasPrice_;
  std::shared_ptr<abci::ConsensusParams> consParams_;
  std::shared_ptr<types::EventManager> eventManager_;
};

// A context over `ms` for the block `header` (chain id taken from it), with an unlimited
// transaction gas meter, no minimum gas prices, a new event manager and a background request
// context.
Context NewContext(std::shared_ptr<store::types::MultiStore> ms, abci::Header header,
                   bool isCheckTx, types::Logger logger);

}  // namespace framework::types
