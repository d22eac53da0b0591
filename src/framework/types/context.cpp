#include "framework/types/context.h"

#include "engine/abci/types/types.h"
#include "framework/store/gaskv/store.h"

namespace framework::types {


Context NewContext(std::shared_ptr<store::types::MultiStore> ms, abci::Header header,
                   bool isCheckTx, types::Logger logger) {
  // Header times are held as UTC instants (seconds and nanoseconds since 1970), so the block time
  // is UTC whatever zone its source used.
  Context c;
  c.ctx_ = platform::concurrency::Background();
  c.ms_ = std::move(ms);
  c.chainID_ = header.ChainID;
  c.header_ = std::make_shared<const abci::Header>(std::move(header));
  c.checkTx_ = isCheckTx;
  c.logger_ = std::move(logger);
  c.gasMeter_ = store::types::NewInfiniteGasMeter();
  c.minGasPrice_ = std::make_shared<const DecCoins>(std::vector<DecCoin>{});
  c.eventManager_ = std::make_shared<types::EventManager>();
  return c;
}

abci::Header Context::BlockHeader() const { return header_ ? *header_ : abci::Header{}; }

int64_t Context::BlockHeight() const { return header_ ? header_->Height : 0; }

platform::proto::Time Context::BlockTime() const {
  return header_ ? header_->Time : platform::proto::Time{};
}

platform::ByteView Context::TxBytes() const {
  return txBytes_ ? platform::ByteView(*txBytes_) : platform::ByteView();
}

const std::vector<abci::VoteInfo>& Context::VoteInfos() const {
  static const auto* empty = new std::vector<abci::VoteInfo>();
  return voteInfo_ ? *voteInfo_ : *empty;
}

const DecCoins& Context::MinGasPrices() const {
  static const auto* absent = new DecCoins();
  return minGasPrice_ ? *minGasPrice_ : *absent;
}

std::optional<abci::ConsensusParams> Context::ConsensusParams() const {
  if (!consParams_) return std::nullopt;
  return *consParams_;
}

Context Context::WithContext(platform::concurrency::Context ctx) const {
  Context c = *this;
  c.ctx_ = std::move(ctx);
  return c;
}

Context Context::WithMultiStore(std::shared_ptr<store::types::MultiStore> ms) const {
  Context c = *this;
  c.ms_ = std::move(ms);
  return c;
}

Context Context::WithBlockHeader(abci::Header header) const {
  Context c = *this;
  c.header_ = std::make_shared<const abci::Header>(std::move(header));
  return c;
}

Context Context::WithBlockTime(platform::proto::Time t) const {
  abci::Header h = BlockHeader();
  h.Time = t;
  return WithBlockHeader(std::move(h));
}

Context Context::WithProposer(const ConsAddress& addr) const {
  abci::Header h = BlockHeader();
  h.ProposerAddress = addr.Marshal();
  return WithBlockHeader(std::move(h));
}

Context Context::WithBlockHeight(int64_t height) const {
  abci::Header h = BlockHeader();
  h.Height = height;
  return WithBlockHeader(std::move(h));
}

Context Context::WithChainID(std::string chainID) const {
  Context c = *this;
  c.chainID_ = std::move(chainID);
  return c;
}

Context Context::WithTxBytes(platform::Bytes txBytes) const {
  Context c = *this;
  c.txBytes_ = std::make_shared<const platform::Bytes>(std::move(txBytes));
  return c;
}

Context Context::WithLogger(types::Logger logger) const {
  Context c = *this;
  c.logger_ = std::move(logger);
  return c;
}

Context Context::WithVoteInfos(std::vector<abci::VoteInfo> voteInfo) const {
  Context c = *this;
  c.voteInfo_ = std::make_shared<const std::vector<abci::VoteInfo>>(std::move(voteInfo));
  return c;
}

Context Context::WithGasMeter(std::shared_ptr<store::types::GasMeter> meter) const {
  Context c = *this;
  c.gasMeter_ = std::move(meter);
  return c;
}

Context Context::WithBlockGasMeter(std::shared_ptr<store::types::GasMeter> meter) const {
  Context c = *this;
  c.blockGasMeter_ = std::move(meter);
  return c;
}

Context Context::WithIsCheckTx(bool isCheckTx) const {
  Context c = *this;
  c.checkTx_ = isCheckTx;
  return c;
}

Context Context::WithIsReCheckTx(bool isRecheckTx) const {
  Context c = *this;
  if (isRecheckTx) c.checkTx_ = true;
  c.recheckTx_ = isRecheckTx;
  return c;
}

Context Context::WithMinGasPrices(DecCoins gasPrices) const {
  Context c = *this;
  c.minGasPrice_ = std::make_shared<const DecCoins>(std::move(gasPrices));
  return c;
}

Context Context::WithConsensusParams(std::shared_ptr<abci::ConsensusParams> params) const {
  Context c = *this;
  c.consParams_ = std::move(params);
  return c;
}

Context Context::WithEventManager(std::shared_ptr<types::EventManager> em) const {
  Context c = *this;
  c.eventManager_ = std::move(em);
  return c;
}

std::shared_ptr<store::types::KVStore> Context::KVStore(const store::types::StoreKey& key) const {
  return store::gaskv::NewStore(ms_->GetKVStore(key), gasMeter_, store::types::KVGasConfig());
}

std::shared_ptr<store::types::KVStore> Context::TransientStore(
    const store::types::StoreKey& key) const {
  return store::gaskv::NewStore(ms_->GetKVStore(key), gasMeter_,
                                store::types::TransientGasConfig());
}

std::pair<Context, std::function<void()>> Context::CacheContext() const {
  std::shared_ptr<store::types::CacheMultiStore> cms = ms_->CacheMultiStore();
  Context c = WithMultiStore(cms).WithEventManager(std::make_shared<types::EventManager>());
  return {std::move(c), [cms] { cms->Write(); }};
}

}  // namespace framework::types
