// The account keeper: reads, numbers, writes, removes and walks accounts in the store "acc",
// and keeps the auth parameters in the subspace "auth".
//
// Store layout: 0x01 + address bytes → the account as Amino binary of its registered kind;
// "globalAccountNumber" → the next account number, a length-prefixed unsigned varint (absent
// means 0). Every access goes through the context's gas-metered store.
//
// The keeper is built once and copied into the modules that use it; its copies share a few of the
// accounts decoded last, each beside the stored bytes it was decoded from, so that reading the
// same bytes again hands out a copy instead of decoding them (the read itself, and its gas, are
// unchanged). Any thread may use it. A stored value that does not decode (a broken state) raises
// platform::Panic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/store/types/store_key.h"
#include "framework/types/context.h"
#include "framework/types/tx_msg.h"
#include "framework/x/auth/types/account.h"
#include "framework/x/auth/types/params.h"
#include "framework/x/params/subspace/subspace.h"
#include "platform/amino/codec.h"

namespace framework::x::auth::keeper {

using types::Account;
using types::AccountPtr;
using framework::types::AccAddress;
using framework::types::Context;

class AccountKeeper {
 public:
  AccountKeeper() = default;
  // Attaches the auth key table to `paramstore`.
  AccountKeeper(const platform::amino::Codec& cdc, std::shared_ptr<store::types::KVStoreKey> key,
                params::subspace::Subspace paramstore, std::function<AccountPtr()> proto);

  framework::types::Logger Logger(const Context& ctx) const;

  // A new account of the prototype with `addr` and the next number; not stored.
  AccountPtr NewAccountWithAddress(const Context& ctx, const AccAddress& addr) const;
  // `acc` with the next account number; not stored.
  AccountPtr NewAccount(const Context& ctx, AccountPtr acc) const;
  // The stored account, or null.
  AccountPtr GetAccount(const Context& ctx, const AccAddress& addr) const;
  // As GetAccount (the same read and gas), for a caller that only reads the account: the value
  // may be shared with the keeper's memory and other callers, so it is never changed; one that
  // changes an account takes GetAccount's own copy.
  std::shared_ptr<const Account> ReadAccount(const Context& ctx, const AccAddress& addr) const;
  std::vector<AccountPtr> GetAllAccounts(const Context& ctx) const;
  void SetAccount(const Context& ctx, const Account& acc) const;
  void RemoveAccount(const Context& ctx, const Account& acc) const;
  // Ascending address order until `cb` answers true.
  void IterateAccounts(const Context& ctx, const std::function<bool(AccountPtr)>& cb) const;
  // "unknown address: account <bech32> does not exist" when there is no account.
  platform::Result<engine::crypto::PubKeyPtr> GetPubKey(const Context& ctx, const AccAddress& addr) const;
  platform::Result<uint64_t> GetSequence(const Context& ctx, const AccAddress& addr) const;
  // The counter's value, which is advanced by one.
  uint64_t GetNextAccountNumber(const Context& ctx) const;

  types::Params GetParams(const Context& ctx) const;
  // The number of parameter writes of the auth subspace so far (see Subspace::Writes).
  uint64_t ParamsWrites() const { return paramSubspace_.Writes(); }
  // Validates each value (a refused one raises) and writes the set.
  void SetParams(const Context& ctx, types::Params params) const;

  const platform::amino::Codec& Codec() const { return *cdc_; }
  const std::shared_ptr<store::types::KVStoreKey>& StoreKey() const { return key_; }

  // The binary forms of the store (no gas, no store).
  platform::Bytes EncodeAccount(const Account& acc) const;
  AccountPtr DecodeAccount(platform::ByteView bz) const;

 private:
  const platform::amino::Codec* cdc_ = nullptr;
  std::shared_ptr<store::types::KVStoreKey> key_;
  params::subspace::Subspace paramSubspace_;
  std::function<AccountPtr()> proto_;
  struct Decoded;
  std::shared_ptr<Decoded> decoded_;
};

// 0x01 followed by the address bytes.
platform::Bytes AddressStoreKey(const AccAddress& addr);

// The querier of the route "acc": its one path is "account".
framework::types::Querier NewQuerier(const AccountKeeper& keeper);

// Anything that runs an application query: the answer and the height it was answered at.
class NodeQuerier {
 public:
  virtual ~NodeQuerier() = default;
  virtual platform::Result<std::pair<platform::Bytes, int64_t>> QueryWithData(
      const std::string& path, platform::ByteView data) const = 0;
};

// Reads accounts through the account query.
class AccountRetriever {
 public:
  explicit AccountRetriever(const NodeQuerier& querier) : querier_(&querier) {}
  platform::Result<std::pair<AccountPtr, int64_t>> GetAccountWithHeight(const AccAddress& addr) const;
  platform::Result<AccountPtr> GetAccount(const AccAddress& addr) const;
  platform::Result<void> EnsureExists(const AccAddress& addr) const;
  // The account number and sequence (both 0 with an error).
  platform::Result<std::pair<uint64_t, uint64_t>> GetAccountNumberSequence(const AccAddress& addr) const;

 private:
  const NodeQuerier* querier_;
};

}  // namespace framework::x::auth::keeper
