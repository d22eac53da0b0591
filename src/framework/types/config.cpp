#include "framework/types/config.h"

namespace framework::types {

using platform::concurrency::ScopedLock;

Config::Config()
    : fullFundraiserPath_(FullFundraiserPath),
      bech32AddressPrefix_{
          {"account_addr", std::string(Bech32PrefixAccAddr)},
          {"validator_addr", std::string(Bech32PrefixValAddr)},
          {"consensus_addr", std::string(Bech32PrefixConsAddr)},
          {"account_pub", std::string(Bech32PrefixAccPub)},
          {"validator_pub", std::string(Bech32PrefixValPub)},
          {"consensus_pub", std::string(Bech32PrefixConsPub)},
      } {}

Config& GetConfig() {
  // Created on first use, by whichever caller comes first; never destroyed, so that addresses
  // may still be printed while the process exits.
  static Config* config = new Config();
  return *config;
}

void Config::CheckUnsealed() const {
  if (sealed_.load(std::memory_order_relaxed)) throw platform::Panic("Config is sealed");
}

template <class F>
auto Config::Read(F&& read) const {
  if (sealed_.load(std::memory_order_acquire)) {
    // Sealed: nothing writes any more, and the acquire load orders every earlier write before
    // this read.
    return read();
  }
  ScopedLock lock(mtx_);
  return read();
}

void Config::SetBech32PrefixForAccount(std::string addressPrefix, std::string pubKeyPrefix) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  bech32AddressPrefix_["account_addr"] = std::move(addressPrefix);
  bech32AddressPrefix_["account_pub"] = std::move(pubKeyPrefix);
}

void Config::SetBech32PrefixForValidator(std::string addressPrefix, std::string pubKeyPrefix) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  bech32AddressPrefix_["validator_addr"] = std::move(addressPrefix);
  bech32AddressPrefix_["validator_pub"] = std::move(pubKeyPrefix);
}

void Config::SetBech32PrefixForConsensusNode(std::string addressPrefix, std::string pubKeyPrefix) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  bech32AddressPrefix_["consensus_addr"] = std::move(addressPrefix);
  bech32AddressPrefix_["consensus_pub"] = std::move(pubKeyPrefix);
}

void Config::SetTxEncoder(TxEncoder encoder) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  txEncoder_ = std::move(encoder);
}

void Config::SetAddressVerifier(AddressVerifier addressVerifier) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  addressVerifier_ = std::move(addressVerifier);
}

void Config::SetCoinType(uint32_t coinType) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  coinType_ = coinType;
}

void Config::SetFullFundraiserPath(std::string fullFundraiserPath) {
  ScopedLock lock(mtx_);
  CheckUnsealed();
  fullFundraiserPath_ = std::move(fullFundraiserPath);
}

Config& Config::Seal() {
  ScopedLock lock(mtx_);
  sealed_.store(true, std::memory_order_release);
  return *this;
}

std::string Config::Prefix(std::string_view key) const {
  return Read([&]() NO_THREAD_SAFETY_ANALYSIS {
    auto it = bech32AddressPrefix_.find(key);
    return it == bech32AddressPrefix_.end() ? std::string() : it->second;
  });
}

TxEncoder Config::GetTxEncoder() const {
  return Read([&]() NO_THREAD_SAFETY_ANALYSIS { return txEncoder_; });
}

AddressVerifier Config::GetAddressVerifier() const {
  return Read([&]() NO_THREAD_SAFETY_ANALYSIS { return addressVerifier_; });
}

uint32_t Config::GetCoinType() const {
  return Read([&]() NO_THREAD_SAFETY_ANALYSIS { return coinType_; });
}

std::string Config::GetFullFundraiserPath() const {
  return Read([&]() NO_THREAD_SAFETY_ANALYSIS { return fullFundraiserPath_; });
}

}  // namespace framework::types
