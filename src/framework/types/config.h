// The process-wide address configuration: the six bech32 prefixes (account, validator and
// consensus addresses and their public keys), the BIP-44 coin type and derivation path of new
// wallet keys, and the optional transaction encoder and address verifier.
//
// `GetConfig` creates the one configuration with the network's defaults on first use. The chain
// node sets its prefixes at start and then seals it; after `Seal` every setter raises
// platform::Panic("Config is sealed") and the configuration is read-only.
//
// Threads: any thread may call any operation. Setters and `Seal` take the configuration's mutex,
// and so do getters until the configuration is sealed; once sealed (nothing writes any more)
// getters read without it, because addresses are printed on every thread at a high rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/concurrency/mutex.h"
#include "platform/error.h"

namespace framework::types {

class Tx;

// Turns a transaction into bytes; an error when it cannot be encoded.
using TxEncoder = std::function<platform::Result<platform::Bytes>(const std::shared_ptr<const Tx>&)>;
// Checks the bytes of an address read from text; replaces the 20-byte length rule.
using AddressVerifier = std::function<platform::Result<void>(platform::ByteView)>;

// The network's prefixes, coin type and derivation path.
inline constexpr std::string_view Bech32MainPrefix = "zuln";
inline constexpr std::string_view Bech32PrefixAccAddr = "zuln";
inline constexpr std::string_view Bech32PrefixAccPub = "zulnpub";
inline constexpr std::string_view Bech32PrefixValAddr = "zulnvaloper";
inline constexpr std::string_view Bech32PrefixValPub = "zulnvaloperpub";
inline constexpr std::string_view Bech32PrefixConsAddr = "zulnvalcons";
inline constexpr std::string_view Bech32PrefixConsPub = "zulnvalconspub";
inline constexpr uint32_t CoinType = 118;
inline constexpr std::string_view FullFundraiserPath = "44'/118'/0'/0/0";

// Length of the addresses of this chain, enforced when text is read.
inline constexpr size_t AddrLen = 20;

class Config {
 public:
  // A configuration with the defaults. Addresses always use the one of GetConfig(); a separate
  // instance serves checks of the configuration itself.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  void SetBech32PrefixForAccount(std::string addressPrefix, std::string pubKeyPrefix);
  void SetBech32PrefixForValidator(std::string addressPrefix, std::string pubKeyPrefix);
  void SetBech32PrefixForConsensusNode(std::string addressPrefix, std::string pubKeyPrefix);
  void SetTxEncoder(TxEncoder encoder);
  void SetAddressVerifier(AddressVerifier addressVerifier);
  void SetCoinType(uint32_t coinType);
  void SetFullFundraiserPath(std::string fullFundraiserPath);
  // Makes the configuration read-only; sealing twice is harmless.
  Config& Seal();
  bool IsSealed() const { return sealed_.load(std::memory_order_acquire); }

  std::string GetBech32AccountAddrPrefix() const { return Prefix("account_addr"); }
  std::string GetBech32ValidatorAddrPrefix() const { return Prefix("validator_addr"); }
  std::string GetBech32ConsensusAddrPrefix() const { return Prefix("consensus_addr"); }
  std::string GetBech32AccountPubPrefix() const { return Prefix("account_pub"); }
  std::string GetBech32ValidatorPubPrefix() const { return Prefix("validator_pub"); }
  std::string GetBech32ConsensusPubPrefix() const { return Prefix("consensus_pub"); }
  TxEncoder GetTxEncoder() const;
  AddressVerifier GetAddressVerifier() const;
  uint32_t GetCoinType() const;
  std::string GetFullFundraiserPath() const;

 private:
  // The map entry under `key` ("account_addr", ..., "consensus_pub").
  std::string Prefix(std::string_view key) const;
  // Raises "Config is sealed" when sealed.
  void CheckUnsealed() const REQUIRES(mtx_);
  // Runs `read` under the mutex, or without it once sealed.
  template <class F>
  auto Read(F&& read) const;

  mutable platform::concurrency::Mutex mtx_;
  std::string fullFundraiserPath_ GUARDED_BY(mtx_);
  std::map<std::string, std::string, std::less<>> bech32AddressPrefix_ GUARDED_BY(mtx_);
  TxEncoder txEncoder_ GUARDED_BY(mtx_);
  AddressVerifier addressVerifier_ GUARDED_BY(mtx_);
  uint32_t coinType_ GUARDED_BY(mtx_) = CoinType;
  // Set under the mutex; read with acquire order so that an unlocked reader sees every
  // write made before sealing.
  std::atomic<bool> sealed_{false};
};

// The process-wide configuration, created with the defaults on the first call.
Config& GetConfig();

}  // namespace framework::types
