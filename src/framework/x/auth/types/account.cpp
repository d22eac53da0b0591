#include "framework/x/auth/types/account.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "framework/types/stand_coin.h"
#include "framework/x/auth/types/yaml.h"
#include "framework/x/coin_json.h"
#include "platform/json/record.h"

namespace framework::x::auth::types {

namespace ft = framework::types;

platform::Result<std::string> PubKeyText(const PubKeyPtr& key) {
  if (!key) return std::string();
  return ft::Bech32ifyPubKey(ft::Bech32PubKeyTypeAccPub, *key);
}

platform::Result<PubKeyPtr> PubKeyFromText(std::string_view text) {
  if (text.empty()) return PubKeyPtr();
  return ft::GetPubKeyFromBech32(ft::Bech32PubKeyTypeAccPub, text);
}

bool GenesisAccounts::Contains(const AccAddress& addr) const {
  return std::any_of(begin(), end(), [&](const auto& a) { return a->GetAddress().Equals(addr); });
}

BaseAccount NewBaseAccount(AccAddress address, Coins coins, PubKeyPtr pubKey,
                           uint64_t accountNumber, uint64_t sequence) {
  BaseAccount a;
  a.Address = std::move(address);
  a.Coins = std::move(coins);
  a.PubKey = std::move(pubKey);
  a.AccountNumber = accountNumber;
  a.Sequence = sequence;
  return a;
}

BaseAccount NewBaseAccountWithAddress(AccAddress address) {
  BaseAccount a;
  a.Address = std::move(address);
  return a;
}

AccountPtr ProtoBaseAccount() { return std::make_shared<BaseAccount>(); }

platform::Result<void> BaseAccount::SetAccountNumber(uint64_t n) {
  AccountNumber = n;
  return {};
}

platform::Result<void> BaseAccount::SetAddress(AccAddress addr) {
  if (!Address.Empty()) return platform::Err("cannot override BaseAccount address");
  Address = std::move(addr);
  return {};
}

platform::Result<void> BaseAccount::SetCoins(types::Coins coins) {
  Coins = std::move(coins);
  return {};
}

platform::Result<void> BaseAccount::SetPubKey(PubKeyPtr key) {
  PubKey = std::move(key);
  return {};
}

platform::Result<void> BaseAccount::SetSequence(uint64_t seq) {
  Sequence = seq;
  return {};
}

platform::Result<void> BaseAccount::Validate() const {
  if (PubKey && !Address.Empty()) {
    auto derived = PubKey->Address();
    platform::ByteView a = Address.Bytes();
    if (!std::equal(a.begin(), a.end(), derived.begin(), derived.end())) {
      return platform::Err("pubkey and address pair is invalid");
    }
  }
  return {};
}

namespace {

struct BaseAccountPretty {
  AccAddress Address;
  CoinListJSON Coins;
  std::string PubKey;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
  static constexpr auto JsonFields() {
    namespace j = platform::json;
    return j::Fields("types.baseAccountPretty", j::Field("address", &BaseAccountPretty::Address),
                     j::Field("coins", &BaseAccountPretty::Coins),
                     j::Field("public_key", &BaseAccountPretty::PubKey),
                     j::Field("account_number", &BaseAccountPretty::AccountNumber),
                     j::Field("sequence", &BaseAccountPretty::Sequence));
  }
};

platform::Result<BaseAccountPretty> Pretty(const BaseAccount& a) {
  BaseAccountPretty p;
  p.Address = a.Address;
  p.Coins.emplace();
  for (const auto& s : ft::FormatCoins2Stands(a.Coins)) p.Coins->push_back({s.Denom, s.Amount});
  auto key = PubKeyText(a.PubKey);
  if (!key) return std::unexpected(key.error());
  p.PubKey = std::move(*key);
  p.AccountNumber = a.AccountNumber;
  p.Sequence = a.Sequence;
  return p;
}

}  // namespace

platform::Result<std::string> BaseAccount::MarshalJSON() const {
  auto p = Pretty(*this);
  if (!p) return std::unexpected(p.error());
  return platform::json::Marshal(*p);
}

platform::Result<std::string> BaseAccount::MarshalYAML() const {
  auto p = Pretty(*this);
  if (!p) return std::unexpected(p.error());
  return yaml::Marshal({{"address", yaml::Node::Text(Address.String())},
                        {"coins", CoinsYAML(p->Coins)},
                        {"public_key", yaml::Node::Text(p->PubKey)},
                        {"account_number", yaml::Node::Unsigned(AccountNumber)},
                        {"sequence", yaml::Node::Unsigned(Sequence)}});
}

std::string BaseAccount::String() const {
  auto y = MarshalYAML();
  return y ? *y : std::string();
}

platform::Result<void> BaseAccount::UnmarshalJSON(std::string_view json) {
  BaseAccountPretty p;
  if (auto r = platform::json::Unmarshal(json, p); !r) return r;
  auto key = PubKeyFromText(p.PubKey);
  if (!key) return std::unexpected(key.error());
  PubKey = std::move(*key);
  Address = std::move(p.Address);
  ft::StandardCoins stands;
  if (p.Coins) {
    for (auto& c : *p.Coins) stands.push_back(ft::StandardCoin{std::move(c.denom), std::move(c.amount)});
  }
  try {
    Coins = ft::FormatStands2Coins(stands);
  } catch (const platform::Panic& e) {
    return platform::Err(e.what());
  }
  AccountNumber = p.AccountNumber;
  Sequence = p.Sequence;
  return {};
}

platform::Result<void> ValidateGenAccounts(const GenesisAccounts& accounts) {
  std::set<std::string> seen;
  for (const auto& acc : accounts) {
    std::string addr = acc->GetAddress().String();
    if (!seen.insert(addr).second) {
      return platform::Err(fmt::format("duplicate account found in genesis state; address: {}", addr));
    }
    if (auto r = acc->Validate(); !r) {
      return platform::Err(fmt::format(
          "invalid account found in genesis state; address: {}, error: {}", addr, r.error().Text()));
    }
  }
  return {};
}

GenesisAccounts SanitizeGenesisAccounts(GenesisAccounts accounts) {
  std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) {
    return a->GetAccountNumber() < b->GetAccountNumber();
  });
  for (auto& acc : accounts) {
    Coins coins = acc->GetCoins();
    coins.Sort();
    (void)acc->SetCoins(std::move(coins));
  }
  return accounts;
}

}  // namespace framework::x::auth::types
