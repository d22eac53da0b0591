// Accounts: the `Account` interface every holder of coins implements, the basic account record
// `BaseAccount`, and the genesis helpers over lists of accounts.
//
// An account is a value: whoever reads one from the keeper holds a private copy, and changes
// reach the store only through the keeper's SetAccount. Every account kind of this system can
// stand in a genesis state, so `Validate` is part of the interface.
//
// BaseAccount forms: stored as Amino binary {1 address, 2 coins, 3 public key, 4 account number,
// 5 sequence}; its JSON (and YAML text) writes the balance in standard units (six fraction
// digits), the key as bech32 text under "zulnpub" and the two numbers as bare numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/crypto.h"
#include "framework/types/address.h"
#include "framework/types/coin.h"
#include "platform/amino/fields.h"
#include "platform/error.h"
#include "platform/proto/wire.h"

namespace framework::x::auth::types {

using framework::types::AccAddress;
using framework::types::Coins;
using engine::crypto::PubKeyPtr;
using BlockTime = platform::proto::Time;

class Account : public platform::amino::Registered {
 public:
  virtual uint64_t GetAccountNumber() const = 0;
  virtual const AccAddress& GetAddress() const = 0;
  virtual const Coins& GetCoins() const = 0;
  virtual PubKeyPtr GetPubKey() const = 0;
  virtual uint64_t GetSequence() const = 0;
  virtual platform::Result<void> SetAccountNumber(uint64_t n) = 0;
  virtual platform::Result<void> SetAddress(AccAddress addr) = 0;
  virtual platform::Result<void> SetCoins(Coins coins) = 0;
  virtual platform::Result<void> SetPubKey(PubKeyPtr key) = 0;
  virtual platform::Result<void> SetSequence(uint64_t seq) = 0;
  // What may be spent at the block time; the whole balance unless the kind locks some.
  virtual Coins SpendableCoins(const BlockTime& blockTime) const = 0;
  // The YAML text form.
  virtual std::string String() const = 0;
  // The checks of a genesis account.
  virtual platform::Result<void> Validate() const = 0;
  // An independent copy of the same kind.
  virtual std::shared_ptr<Account> Clone() const = 0;
};

using AccountPtr = std::shared_ptr<Account>;
// Every account kind of this system is a genesis account.
using GenesisAccount = Account;
using GenesisAccountPtr = AccountPtr;

class GenesisAccounts : public std::vector<GenesisAccountPtr> {
 public:
  using std::vector<GenesisAccountPtr>::vector;
  bool Contains(const AccAddress& addr) const;
};

class BaseAccount : public Account {
 public:
  AccAddress Address;
  framework::types::Coins Coins;
  PubKeyPtr PubKey;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;

  uint64_t GetAccountNumber() const override { return AccountNumber; }
  const AccAddress& GetAddress() const override { return Address; }
  const types::Coins& GetCoins() const override { return Coins; }
  PubKeyPtr GetPubKey() const override { return PubKey; }
  uint64_t GetSequence() const override { return Sequence; }
  platform::Result<void> SetAccountNumber(uint64_t n) override;
  // "cannot override BaseAccount address" once an address is set, even the same one.
  platform::Result<void> SetAddress(AccAddress addr) override;
  platform::Result<void> SetCoins(types::Coins coins) override;
  platform::Result<void> SetPubKey(PubKeyPtr key) override;
  platform::Result<void> SetSequence(uint64_t seq) override;
  types::Coins SpendableCoins(const BlockTime&) const override { return Coins; }
  std::string String() const override;
  // "pubkey and address pair is invalid" when both are set and the key's address differs.
  platform::Result<void> Validate() const override;
  std::shared_ptr<Account> Clone() const override { return std::make_shared<BaseAccount>(*this); }

  platform::Result<std::string> MarshalYAML() const;
  platform::Result<std::string> MarshalJSON() const;
  // On error the account holds an unspecified, partly filled value that callers discard.
  platform::Result<void> UnmarshalJSON(std::string_view json);

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.BaseAccount", a::Field(1, "address", &BaseAccount::Address),
                     a::Field(2, "coins", &BaseAccount::Coins),
                     a::Field(3, "public_key", &BaseAccount::PubKey),
                     a::Field(4, "account_number", &BaseAccount::AccountNumber),
                     a::Field(5, "sequence", &BaseAccount::Sequence));
  }
};

BaseAccount NewBaseAccount(AccAddress address, Coins coins, PubKeyPtr pubKey,
                           uint64_t accountNumber, uint64_t sequence);
BaseAccount NewBaseAccountWithAddress(AccAddress address);
// A new, empty basic account: the keeper's prototype.
AccountPtr ProtoBaseAccount();

// The bech32 text of a key under the account public-key prefix; "" without a key.
platform::Result<std::string> PubKeyText(const PubKeyPtr& key);
// A key written by PubKeyText; none for "".
platform::Result<PubKeyPtr> PubKeyFromText(std::string_view text);

// Duplicate addresses and each account's own checks, in list order; the first failure.
platform::Result<void> ValidateGenAccounts(const GenesisAccounts& accounts);
// Sorts by account number (ascending) and each balance by denomination.
GenesisAccounts SanitizeGenesisAccounts(GenesisAccounts accounts);

}  // namespace framework::x::auth::types
