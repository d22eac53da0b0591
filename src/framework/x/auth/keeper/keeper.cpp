#include "framework/x/auth/keeper/keeper.h"

#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "engine/abci/types/types.h"
#include "framework/codec/codec.h"
#include "framework/store/types/utils.h"
#include "framework/types/errors/errors.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/types/keys.h"
#include "framework/x/auth/types/querier.h"
#include "platform/concurrency/after_unlock.h"
#include "platform/amino/amino.h"

namespace framework::x::auth::keeper {

namespace errs = framework::types::errors;

namespace {
const platform::Bytes& CounterKey() {
  static const auto* k = new platform::Bytes(platform::ToBytes(types::GlobalAccountNumberKey));
  return *k;
}
}  // namespace

platform::Bytes AddressStoreKey(const AccAddress& addr) {
  // Made for every account read and write: sized once, so one allocation.
  const platform::ByteView a = addr.Bytes();
  platform::Bytes k;
  k.reserve(1 + a.size());
  k.push_back(types::AddressStoreKeyPrefix);
  k.insert(k.end(), a.begin(), a.end());
  return k;
}

// The accounts decoded last: a signed transfer reads its signer and the fee collector several
// times each with the same bytes.
struct AccountKeeper::Decoded {
  static constexpr size_t kEntries = 8;
  struct Entry {
    platform::Bytes bytes;
    AccountPtr account;  // never handed out itself: callers get copies
  };
  std::mutex mu;
  std::array<Entry, kEntries> entries;  // guarded by mu
  size_t next = 0;                      // guarded by mu

  void Remember(platform::Bytes bytes, AccountPtr account) {
    std::lock_guard lock(mu);
    auto& slot = entries[next];
    next = (next + 1) % kEntries;
    slot.bytes = std::move(bytes);
    slot.account = std::move(account);
  }
};

AccountKeeper::AccountKeeper(const platform::amino::Codec& cdc,
                             std::shared_ptr<store::types::KVStoreKey> key,
                             params::subspace::Subspace paramstore,
                             std::function<AccountPtr()> proto)
    : cdc_(&cdc), key_(std::move(key)),
      paramSubspace_(paramstore.WithKeyTable(types::ParamKeyTable())), proto_(std::move(proto)),
      decoded_(std::make_shared<Decoded>()) {}

framework::types::Logger AccountKeeper::Logger(const Context& ctx) const {
  return ctx.Logger()->With({std::string("module"), std::string("x/") + types::ModuleName});
}

platform::Bytes AccountKeeper::EncodeAccount(const Account& acc) const {
  // A pointer that owns nothing (the aliasing form), so no control block is allocated per write.
  const std::shared_ptr<const Account> p(std::shared_ptr<const Account>(), &acc);
  return cdc_->MustMarshalBinaryBare(p);
}

AccountPtr AccountKeeper::DecodeAccount(platform::ByteView bz) const {
  std::shared_ptr<const Account> acc;
  if (auto r = cdc_->UnmarshalBinaryBare(bz, acc); !r) throw platform::ErrorPanic(r.error());
  if (!acc) throw platform::Panic("stored account is empty");
  // The decoded value is new and held by nobody else.
  return std::const_pointer_cast<Account>(acc);
}

AccountPtr AccountKeeper::NewAccountWithAddress(const Context& ctx, const AccAddress& addr) const {
  AccountPtr acc = proto_();
  if (auto r = acc->SetAddress(addr); !r) throw platform::ErrorPanic(r.error());
  return NewAccount(ctx, std::move(acc));
}

AccountPtr AccountKeeper::NewAccount(const Context& ctx, AccountPtr acc) const {
  if (auto r = acc->SetAccountNumber(GetNextAccountNumber(ctx)); !r) throw platform::ErrorPanic(r.error());
  return acc;
}

namespace {

// An account's store key, built on the stack for the usual address sizes: accounts are read and
// written several times per transaction.
class AccountKey {
 public:
  explicit AccountKey(const AccAddress& addr) {
    const platform::ByteView a = addr.Bytes();
    if (a.size() < small_.size()) {
      small_[0] = types::AddressStoreKeyPrefix;
      std::copy(a.begin(), a.end(), small_.begin() + 1);
      key_ = platform::ByteView(small_.data(), 1 + a.size());
    } else {
      large_ = AddressStoreKey(addr);
      key_ = large_;
    }
  }
  AccountKey(const AccountKey&) = delete;
  AccountKey& operator=(const AccountKey&) = delete;

  platform::ByteView View() const { return key_; }

 private:
  std::array<uint8_t, 1 + 32> small_;
  platform::Bytes large_;
  platform::ByteView key_;
};

}  // namespace

std::shared_ptr<const Account> AccountKeeper::ReadAccount(const Context& ctx, const AccAddress& addr) const {
  const AccountKey key(addr);
  auto bz = ctx.KVStore(*key_)->Get(key.View());
  if (!bz) return nullptr;
  if (!decoded_) return DecodeAccount(*bz);
  {
    std::lock_guard lock(decoded_->mu);
    for (const auto& e : decoded_->entries) {
      if (e.account && e.bytes == *bz) return e.account;
    }
  }
  // Kept as decoded: the memory's accounts are never changed, only replaced.
  AccountPtr acc = DecodeAccount(*bz);
  decoded_->Remember(std::move(*bz), acc);
  return acc;
}

AccountPtr AccountKeeper::GetAccount(const Context& ctx, const AccAddress& addr) const {
  auto acc = ReadAccount(ctx, addr);
  if (!acc) return nullptr;
  // Without the memory the decoded account is this caller's alone.
  if (!decoded_) return std::const_pointer_cast<Account>(acc);
  return acc->Clone();
}

std::vector<AccountPtr> AccountKeeper::GetAllAccounts(const Context& ctx) const {
  std::vector<AccountPtr> out;
  IterateAccounts(ctx, [&](AccountPtr acc) {
    out.push_back(std::move(acc));
    return false;
  });
  return out;
}

void AccountKeeper::SetAccount(const Context& ctx, const Account& acc) const {
  platform::Bytes bz = EncodeAccount(acc);
  const AccountKey key(acc.GetAddress());
  ctx.KVStore(*key_)->Set(key.View(), bz);
  // These bytes decode to the account just written: the reads that follow (the later steps of
  // the transaction, the next transaction on the same state) take a copy instead of decoding.
  if (decoded_) decoded_->Remember(std::move(bz), acc.Clone());
}

void AccountKeeper::RemoveAccount(const Context& ctx, const Account& acc) const {
  ctx.KVStore(*key_)->Delete(AddressStoreKey(acc.GetAddress()));
}

void AccountKeeper::IterateAccounts(const Context& ctx, const std::function<bool(AccountPtr)>& cb) const {
  auto store = ctx.KVStore(*key_);
  const platform::Bytes prefix{types::AddressStoreKeyPrefix};
  auto it = store::types::KVStorePrefixIterator(*store, prefix);
  for (; it->Valid(); it->Next()) {
    if (cb(DecodeAccount(it->Value()))) break;
  }
  it->Close();
}

platform::Result<engine::crypto::PubKeyPtr> AccountKeeper::GetPubKey(const Context& ctx,
                                                                     const AccAddress& addr) const {
  auto acc = ReadAccount(ctx, addr);
  if (!acc) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress, fmt::format("account {} does not exist", addr.String())));
  }
  return acc->GetPubKey();
}

platform::Result<uint64_t> AccountKeeper::GetSequence(const Context& ctx, const AccAddress& addr) const {
  auto acc = ReadAccount(ctx, addr);
  if (!acc) {
    return platform::Err(errs::Wrap(errs::ErrUnknownAddress, fmt::format("account {} does not exist", addr.String())));
  }
  return acc->GetSequence();
}

uint64_t AccountKeeper::GetNextAccountNumber(const Context& ctx) const {
  auto store = ctx.KVStore(*key_);
  uint64_t accNumber = 0;
  if (auto bz = store->Get(CounterKey())) {
    if (auto r = cdc_->UnmarshalBinaryLengthPrefixed(*bz, accNumber); !r) throw platform::ErrorPanic(r.error());
  }
  store->Set(CounterKey(), cdc_->MustMarshalBinaryLengthPrefixed(accNumber + 1));
  return accNumber;
}

types::Params AccountKeeper::GetParams(const Context& ctx) const {
  types::Params p;
  paramSubspace_.GetParamSet(ctx, p);
  return p;
}

void AccountKeeper::SetParams(const Context& ctx, types::Params params) const {
  paramSubspace_.SetParamSet(ctx, params);
}

// ---- Querier ----------------------------------------------------------------------------------

framework::types::Querier NewQuerier(const AccountKeeper& keeper) {
  return [keeper](Context ctx, const std::vector<std::string>& path,
                  const engine::abci::types::RequestQuery& req) -> platform::Result<platform::Bytes> {
    const std::string first = path.empty() ? std::string() : path[0];
    if (first != types::QueryAccount) {
      return platform::Err(errs::Wrap(errs::ErrUnknownRequest, fmt::format("unknown query path: {}", first)));
    }
    types::QueryAccountParams params;
    std::string_view body(reinterpret_cast<const char*>(req.Data.data()), req.Data.size());
    if (auto r = keeper.Codec().UnmarshalJSON(body, params); !r) {
      return platform::Err(errs::Wrap(errs::ErrJSONUnmarshal, r.error().Text()));
    }
    AccountPtr acc = keeper.GetAccount(ctx, params.Address);
    if (!acc) {
      // The query's state is a throw-away copy: the number taken here never reaches the chain.
      acc = keeper.NewAccountWithAddress(ctx, params.Address);
      keeper.SetAccount(ctx, *acc);
    }
    // The account is printed on the console. Queries of every client wait for the application's
    // lock, so the text is made and written after it is released, in one write.
    platform::concurrency::RunAfterUnlock([acc] {
      const std::string text = acc->String() + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
    });
    auto bz = codec::MarshalJSONIndent(keeper.Codec(), std::shared_ptr<const Account>(acc));
    if (!bz) return platform::Err(errs::Wrap(errs::ErrJSONMarshal, bz.error().Text()));
    return platform::ToBytes(*bz);
  };
}

// ---- Account retriever ------------------------------------------------------------------------

platform::Result<std::pair<AccountPtr, int64_t>> AccountRetriever::GetAccountWithHeight(
    const AccAddress& addr) const {
  auto body = types::ModuleCdc().MarshalJSON(types::NewQueryAccountParams(addr));
  if (!body) return std::unexpected(body.error());
  auto res = querier_->QueryWithData(fmt::format("custom/{}/{}", types::QuerierRoute, types::QueryAccount),
                                     platform::ToBytes(*body));
  if (!res) return std::unexpected(res.error());
  std::shared_ptr<const Account> acc;
  std::string_view text(reinterpret_cast<const char*>(res->first.data()), res->first.size());
  if (auto r = types::ModuleCdc().UnmarshalJSON(text, acc); !r) return std::unexpected(r.error());
  if (!acc) return platform::Err("account query answered no account");
  return std::make_pair(acc->Clone(), res->second);
}

platform::Result<AccountPtr> AccountRetriever::GetAccount(const AccAddress& addr) const {
  auto r = GetAccountWithHeight(addr);
  if (!r) return std::unexpected(r.error());
  return r->first;
}

platform::Result<void> AccountRetriever::EnsureExists(const AccAddress& addr) const {
  if (auto r = GetAccountWithHeight(addr); !r) return std::unexpected(r.error());
  return {};
}

platform::Result<std::pair<uint64_t, uint64_t>> AccountRetriever::GetAccountNumberSequence(
    const AccAddress& addr) const {
  auto r = GetAccountWithHeight(addr);
  if (!r) return std::unexpected(r.error());
  return std::make_pair(r->first->GetAccountNumber(), r->first->GetSequence());
}

}  // namespace framework::x::auth::keeper
