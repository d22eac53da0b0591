#include "chain/node/keeper/keeper.h"

#include <charconv>

#include "chain/node/keeper/keys.h"
#include "framework/store/types/utils.h"
#include "framework/x/distribution/keeper/keeper.h"
#include "framework/x/slashing/keeper/keeper.h"
#include "framework/x/staking/keeper/keeper.h"
#include "framework/x/supply/internal/keeper/keeper.h"
#include "platform/amino/amino.h"

namespace chain::node::keeper {

namespace {

class SupplyAdapter final : public SupplyKeeper {
 public:
  explicit SupplyAdapter(std::shared_ptr<const framework::x::supply::keeper::Keeper> k) : k_(std::move(k)) {}
  framework::x::supply::types::Supply GetSupply(const Context& ctx) const override { return k_->GetSupply(ctx); }
  void SetSupply(const Context& ctx, const framework::x::supply::types::Supply& s) const override {
    k_->SetSupply(ctx, s);
  }

 private:
  std::shared_ptr<const framework::x::supply::keeper::Keeper> k_;
};

class StakingAdapter final : public StakingKeeper {
 public:
  explicit StakingAdapter(std::shared_ptr<const framework::x::staking::keeper::Keeper> k) : k_(std::move(k)) {}
  platform::Result<Dec> CreateValidator(const Context& ctx,
                                        const framework::x::staking::types::MsgCreateValidator& msg) const override {
    return k_->CreateValidator(ctx, msg);
  }
  std::optional<framework::x::staking::types::Validator> GetValidator(
      const Context& ctx, const framework::types::ValAddress& addr) const override {
    return k_->GetValidator(ctx, addr);
  }
  platform::Result<Dec> Delegate(const Context& ctx, const AccAddress& delegator, const framework::types::Int& amount,
                                 framework::types::BondStatus tokenSrc,
                                 const framework::x::staking::types::Validator& validator,
                                 bool subtractAccount) const override {
    return k_->Delegate(ctx, delegator, amount, tokenSrc, validator, subtractAccount);
  }
  platform::Result<Unbonding> Undelegate2020(const Context& ctx, const AccAddress& delegator,
                                             const framework::types::ValAddress& validator,
                                             const Dec& shares) const override {
    auto r = k_->Undelegate2020(ctx, delegator, validator, shares);
    if (!r) return std::unexpected(r.error());
    return Unbonding{r->amount, r->completionTime};
  }
  Dec GetTotalDelegateFromAddr(const Context& ctx, const AccAddress& delegator) const override {
    return k_->GetTotalDelegateFromAddr(ctx, delegator);
  }

 private:
  std::shared_ptr<const framework::x::staking::keeper::Keeper> k_;
};

class DistributionAdapter final : public DistributionKeeper {
 public:
  explicit DistributionAdapter(std::shared_ptr<const framework::x::distribution::keeper::Keeper> k)
      : k_(std::move(k)) {}
  platform::Result<void> BindValidatorPubkey(const Context& ctx, const std::string& oldValidatorPubkey,
                                             const std::string& validatorConsPubAddr) const override {
    return k_->BindValidatorPubkey(ctx, oldValidatorPubkey, validatorConsPubAddr);
  }
  bool GetBindValidatorPubkey(const Context& ctx, const std::string& validatorConsPubAddr) const override {
    return k_->GetBindValidatorPubkey(ctx, validatorConsPubAddr);
  }
  platform::Result<Coins> WithdrawDelegationRewards(const Context& ctx, const AccAddress& delegator,
                                                    const framework::types::ValAddress& validator) const override {
    return k_->WithdrawDelegationRewards(ctx, delegator, validator);
  }
  platform::Result<Coins> WithdrawValidatorCommission(const Context& ctx,
                                                      const framework::types::ValAddress& validator) const override {
    return k_->WithdrawValidatorCommission(ctx, validator);
  }
  AccAddress GetDelegatorWithdrawAddr(const Context& ctx, const AccAddress& delegator) const override {
    return k_->GetDelegatorWithdrawAddr(ctx, delegator);
  }
  platform::Result<Coins> WithdrawCommunityPool(const Context& ctx, const AccAddress& owner) const override {
    return k_->WithdrawCommunityPool(ctx, owner);
  }
  std::string CommunityAccount(const Context& ctx) const override { return k_->GetCommunityAccount(ctx); }

 private:
  std::shared_ptr<const framework::x::distribution::keeper::Keeper> k_;
};

class SlashingAdapter final : public SlashingKeeper {
 public:
  explicit SlashingAdapter(std::shared_ptr<const framework::x::slashing::keeper::Keeper> k) : k_(std::move(k)) {}
  platform::Result<void> Unjail(const Context& ctx, const framework::types::ValAddress& validator) const override {
    return k_->Unjail(ctx, validator);
  }

 private:
  std::shared_ptr<const framework::x::slashing::keeper::Keeper> k_;
};

platform::Bytes Singleton(std::string_view name) { return keys::Key(keys::kSingleton, name); }

Coin MinerCap() { return framework::types::NewCoin("kqz", framework::types::Int::NewInt(MinerUpperLimit)); }

std::vector<std::string_view> SplitBar(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t bar = list.find('|', start);
    out.push_back(list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::shared_ptr<const SupplyKeeper> AdaptSupplyKeeper(std::shared_ptr<const framework::x::supply::keeper::Keeper> k) {
  return std::make_shared<SupplyAdapter>(std::move(k));
}

std::shared_ptr<const StakingKeeper> AdaptStakingKeeper(std::shared_ptr<const framework::x::staking::keeper::Keeper> k) {
  return std::make_shared<StakingAdapter>(std::move(k));
}

std::shared_ptr<const DistributionKeeper> AdaptDistributionKeeper(
    std::shared_ptr<const framework::x::distribution::keeper::Keeper> k) {
  return std::make_shared<DistributionAdapter>(std::move(k));
}

std::shared_ptr<const SlashingKeeper> AdaptSlashingKeeper(std::shared_ptr<const framework::x::slashing::keeper::Keeper> k) {
  return std::make_shared<SlashingAdapter>(std::move(k));
}

Keeper::Keeper(std::shared_ptr<const framework::x::bank::keeper::Keeper> coinKeeper,
               std::shared_ptr<framework::types::KVStoreKey> storeKey, const platform::amino::Codec& cdc,
               std::shared_ptr<const StakingKeeper> stakingKeeper, std::shared_ptr<const DistributionKeeper> distrKeeper,
               std::shared_ptr<const SlashingKeeper> slashingKeeper, std::shared_ptr<const SupplyKeeper> supplyKeeper,
               std::shared_ptr<const framework::x::auth::keeper::AccountKeeper> accountKeeper,
               util::AuthorizeMapObj certs)
    : coinKeeper_(std::move(coinKeeper)),
      storeKey_(std::move(storeKey)),
      cdc_(&cdc),
      stakingKeeper_(std::move(stakingKeeper)),
      distrKeeper_(std::move(distrKeeper)),
      slashingKeeper_(std::move(slashingKeeper)),
      supplyKeeper_(std::move(supplyKeeper)),
      accountKeeper_(std::move(accountKeeper)),
      certs_(std::move(certs)) {}

std::shared_ptr<const Keeper> NewKeeper(
    std::shared_ptr<const framework::x::bank::keeper::Keeper> coinKeeper,
    std::shared_ptr<framework::types::KVStoreKey> storeKey, const platform::amino::Codec& cdc,
    std::shared_ptr<const StakingKeeper> stakingKeeper, std::shared_ptr<const DistributionKeeper> distrKeeper,
    std::shared_ptr<const SlashingKeeper> slashingKeeper, std::shared_ptr<const SupplyKeeper> supplyKeeper,
    std::shared_ptr<const framework::x::auth::keeper::AccountKeeper> accountKeeper, util::AuthorizeMapObj certs) {
  return std::make_shared<const Keeper>(std::move(coinKeeper), std::move(storeKey), cdc, std::move(stakingKeeper),
                                        std::move(distrKeeper), std::move(slashingKeeper), std::move(supplyKeeper),
                                        std::move(accountKeeper), std::move(certs));
}

std::shared_ptr<framework::types::KVStore> Keeper::Store(const Context& ctx) const { return ctx.KVStore(*storeKey_); }

template <class T>
std::optional<T> Keeper::Read(const Context& ctx, platform::ByteView key) const {
  auto bz = Store(ctx)->Get(key);
  if (!bz) return std::nullopt;
  T v{};
  if (auto r = cdc_->UnmarshalBinaryBare(*bz, v); !r) {
    throw platform::Panic("copyright store: undecodable record: " + r.error().Text());
  }
  return v;
}

template <class T>
void Keeper::Write(const Context& ctx, platform::ByteView key, const T& v) const {
  Store(ctx)->Set(key, cdc_->MustMarshalBinaryBare(v));
}

// --- copyright records

bool Keeper::IsDataHashPresent(const Context& ctx, std::string_view dataHash) const {
  return Store(ctx)->Has(keys::Key(keys::kCopyright, dataHash));
}

t::CopyrightInfor Keeper::GetCopyright(const Context& ctx, std::string_view dataHash) const {
  return Read<t::CopyrightInfor>(ctx, keys::Key(keys::kCopyright, dataHash)).value_or(t::CopyrightInfor{});
}

bool Keeper::CreateCopyright(const Context& ctx, const std::string& dataHash, const std::string& preHash,
                             const std::string& resourceType, const std::string& title, const Coins& price,
                             const Coins& publishPrice, const AccAddress& creator, const t::Files& files, int64_t size,
                             int64_t createTime, int64_t finishTime, int64_t publishTime, const std::string& chargeRate,
                             const std::string& ip, const std::string& fee, const std::string& author,
                             const std::string& originDataHash, const std::string& ext) const {
  if (IsDataHashPresent(ctx, dataHash)) return false;
  t::CopyrightInfor c;
  c.DataHash = dataHash;
  c.Creator = creator;
  c.Price = price;
  c.Status = 1;
  c.ResourceType = resourceType;
  c.PreHash = preHash;
  c.Title = title;
  c.Files_ = files;
  c.Size = size;
  c.CreateTime = createTime;
  c.ChargeRate = chargeRate;
  c.Ip = ip;
  c.Fee = fee;
  c.FinishTime = finishTime;
  c.PublishTime = publishTime;
  c.Author = author;
  c.OriginDataHash = originDataHash;
  c.Ext = ext;
  c.PublishPrice = publishPrice;
  Write(ctx, keys::Key(keys::kCopyright, dataHash), c);
  return true;
}

bool Keeper::EditorCopyright(const Context& ctx, const std::string& dataHash, const std::string& title,
                             const std::string& chargeRate, const std::string& ip, const std::string& fee,
                             const std::string& author, const Coins& price, int64_t finishTime,
                             int64_t publishTime) const {
  auto c = Read<t::CopyrightInfor>(ctx, keys::Key(keys::kCopyright, dataHash));
  if (!c) return false;
  c->Title = title;
  c->ChargeRate = chargeRate;
  c->Ip = ip;
  c->Fee = fee;
  c->Author = author;
  c->Price = price;
  c->FinishTime = finishTime;
  c->PublishTime = publishTime;
  Write(ctx, keys::Key(keys::kCopyright, dataHash), *c);
  return true;
}

bool Keeper::SetCopyrightAuthor(const Context& ctx, const std::string& dataHash, const AccAddress& account) const {
  auto c = Read<t::CopyrightInfor>(ctx, keys::Key(keys::kCopyright, dataHash));
  if (!c) return false;
  c->Creator = account;
  Write(ctx, keys::Key(keys::kCopyright, dataHash), *c);
  return true;
}

void Keeper::DeleteCopyright(const Context& ctx, std::string_view dataHash) const {
  Store(ctx)->Delete(keys::Key(keys::kCopyright, dataHash));
}

void Keeper::SetCopyrightIp(const Context& ctx, const std::string& dataHash, const std::string& ip,
                            const AccAddress& creator) const {
  Write(ctx, keys::Key(keys::kCopyrightIp, dataHash), t::CopyrightIpinfor{creator, ip});
}

t::CopyrightIpinfor Keeper::GetCopyrightIp(const Context& ctx, std::string_view dataHash) const {
  return Read<t::CopyrightIpinfor>(ctx, keys::Key(keys::kCopyrightIp, dataHash)).value_or(t::CopyrightIpinfor{});
}

void Keeper::SetCopyrightOriginDataHash(const Context& ctx, const std::string& originDataHash,
                                        const AccAddress& creator) const {
  Write(ctx, keys::Key(keys::kOrigin, originDataHash), t::CopyrightOriginInfor{creator, originDataHash});
}

std::optional<t::CopyrightOriginInfor> Keeper::GetCopyrightOriginDataHash(const Context& ctx,
                                                                          std::string_view originDataHash) const {
  return Read<t::CopyrightOriginInfor>(ctx, keys::Key(keys::kOrigin, originDataHash));
}

// --- publication counters

bool Keeper::UploadSpace(const Context& ctx, const std::string& day) const {
  const auto key = keys::Key(keys::kPublishCount, day);
  auto c = Read<t::CopyrightCountInfor>(ctx, key).value_or(t::CopyrightCountInfor{day, 0});
  c.DateStr = day;
  c.Count += 1;
  Write(ctx, key, c);
  return true;
}

t::CopyrightCountInfor Keeper::GetPublishCount(const Context& ctx, const std::string& day) const {
  auto c = Read<t::CopyrightCountInfor>(ctx, keys::Key(keys::kPublishCount, day));
  return c ? *c : t::CopyrightCountInfor{day, 0};
}

// --- purchases

bool Keeper::IsDataHashHasDown(const Context& ctx, std::string_view dataHash, const AccAddress& buyer) const {
  return Store(ctx)->Has(keys::PurchaseKey(dataHash, buyer.String()));
}

void Keeper::SetCopyrightDownRelation(const Context& ctx, std::string_view dataHash, const Coins& price,
                                      const AccAddress& buyer) const {
  Write(ctx, keys::PurchaseKey(dataHash, buyer.String()), t::CopyrightExtrainfor{buyer, price, "0"});
}

t::CopyrightExtrainfor Keeper::GetCopyrightDownRelation(const Context& ctx, std::string_view dataHash,
                                                        std::string_view buyerText) const {
  return Read<t::CopyrightExtrainfor>(ctx, keys::PurchaseKey(dataHash, buyerText)).value_or(t::CopyrightExtrainfor{});
}

// --- publisher bindings

bool Keeper::IsAccountbindPresent(const Context& ctx, std::string_view key) const {
  return Store(ctx)->Has(keys::Key(keys::kAccountBind, key));
}

bool Keeper::CreateAccountBind(const Context& ctx, const std::string& id, const std::string& intro,
                               std::string_view key, const AccAddress& creator) const {
  Write(ctx, keys::Key(keys::kAccountBind, key), t::AccountBind{id, intro, creator.String()});
  return true;
}

t::AccountBind Keeper::GetAccountBind(const Context& ctx, std::string_view key) const {
  return Read<t::AccountBind>(ctx, keys::Key(keys::kAccountBind, key)).value_or(t::AccountBind{});
}

// --- certificate authorisations

bool Keeper::JudgeAuthorize(const Context& ctx, std::string_view account) const {
  ctx.Logger()->Info("判断当前账号", {"account", std::string(account)});
  return Store(ctx)->Has(keys::Key(keys::kAuthorize, account));
}

namespace {
platform::Bytes UsedActivationKey(std::string_view signer, std::string_view messageDigest) {
  return keys::Key(keys::kUsedActivation, std::string(signer) + "_" + std::string(messageDigest));
}
}  // namespace

bool Keeper::IsActivationUsed(const Context& ctx, std::string_view signer, std::string_view messageDigest) const {
  return Store(ctx)->Has(UsedActivationKey(signer, messageDigest));
}

void Keeper::SetActivationUsed(const Context& ctx, std::string_view signer, std::string_view messageDigest,
                               const AccAddress& account) const {
  const std::string text = account.String();
  Store(ctx)->Set(UsedActivationKey(signer, messageDigest), platform::Bytes(text.begin(), text.end()));
}

bool Keeper::JudgeCertificateExist(std::string_view certificate) const { return certs_.Contains(certificate); }

platform::Result<void> Keeper::SetAuthorize(const Context& ctx, const AccAddress& account,
                                            const std::string& certificate, const std::string& consAddr) const {
  const std::string accountText = account.String();
  const auto accountKey = keys::Key(keys::kAuthorize, accountText);
  const auto old = Read<t::AuthorizeAccount>(ctx, accountKey);
  // Bind first: when the binding fails nothing of the authorisation is stored.
  if (!old || old->ValidatorPubkey != consAddr) {
    if (auto r = distrKeeper_->BindValidatorPubkey(ctx, old ? old->ValidatorPubkey : std::string(), consAddr); !r) {
      return r;
    }
  }
  const t::AuthorizeAccount record{consAddr, accountText};
  Write(ctx, accountKey, record);
  Write(ctx, keys::Key(keys::kPubkey, certificate), record);
  return {};
}

std::optional<platform::Bytes> Keeper::GetAuthorizePubKeyRaw(const Context& ctx, std::string_view certificate) const {
  return Store(ctx)->Get(keys::Key(keys::kPubkey, certificate));
}

void Keeper::InitAuthorizePubkeys(const Context& ctx) const {
  Store(ctx)->Set(Singleton(keys::kPubkeyAll), platform::ToBytes(util::MarshalAuthorizeMap(certs_)));
}

std::optional<util::AuthorizeMapObj> Keeper::GetAuthorizePubkeys(const Context& ctx) const {
  auto bz = Store(ctx)->Get(Singleton(keys::kPubkeyAll));
  if (!bz) return std::nullopt;
  auto m = util::ParseAuthorizeMap(std::string_view(reinterpret_cast<const char*>(bz->data()), bz->size()));
  if (!m) {
    ctx.Logger()->Error("解析数据失败", {"err", m.error().Text()});
    return std::nullopt;
  }
  return *m;
}

// --- complaints

void Keeper::CreateCopyrightComplain(const Context& ctx, const t::MsgCopyrightComplain& msg,
                                     const Coins& deposit) const {
  t::CopyRightComplain c;
  c.DataHash = msg.DataHash;
  c.Author = msg.Author;
  c.Productor = msg.Productor;
  c.LegalNumber = msg.LegalNumber;
  c.LegalTime = msg.LegalTime;
  c.ComplainInfor = msg.ComplainInfor;
  c.ComplainAccount = msg.ComplainAccount;
  c.AccuseAccount = msg.AccuseAccount;
  c.ComplainId = msg.ComplainId;
  c.ComplainStatus = "0";
  c.AccusedStatus = "0";
  c.ComplainTime = msg.ComplainTime;
  c.MortgAmount = deposit;
  Write(ctx, keys::Key(keys::kComplain, c.ComplainId), c);
  SetComplainKeyForResult(ctx, c.ComplainId);
  if (const auto due = ComplainDeadline(ctx, c)) {
    const auto next = GetComplainNextDue(ctx);
    if (next && *due < *next) SetComplainNextDue(ctx, *due);
  }
}

std::optional<int64_t> Keeper::GetComplainNextDue(const Context& ctx) const {
  auto bz = Store(ctx)->Get(Singleton(keys::kComplainNextDue));
  if (!bz) return std::nullopt;
  if (bz->size() != 8) throw platform::Panic("copyright store: malformed complaint deadline");
  uint64_t v = 0;
  for (uint8_t b : *bz) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

void Keeper::SetComplainNextDue(const Context& ctx, int64_t unixSeconds) const {
  platform::Bytes bz(8);
  const auto v = static_cast<uint64_t>(unixSeconds);
  for (int i = 0; i < 8; ++i) bz[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  Store(ctx)->Set(Singleton(keys::kComplainNextDue), bz);
}

int64_t Keeper::GetComplainPeriod(const Context& ctx) const {
  auto bz = Store(ctx)->Get(Singleton(keys::kComplainPeriod));
  if (!bz) return VoteResultTimePerioad * 3600;
  if (bz->size() != 8) throw platform::Panic("copyright store: malformed complaint period");
  uint64_t v = 0;
  for (uint8_t b : *bz) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

void Keeper::SetComplainPeriod(const Context& ctx, int64_t seconds) const {
  if (seconds <= 0) throw platform::Panic("copyright store: complaint period must be above 0");
  platform::Bytes bz(8);
  const auto v = static_cast<uint64_t>(seconds);
  for (int i = 0; i < 8; ++i) bz[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  Store(ctx)->Set(Singleton(keys::kComplainPeriod), bz);
}

std::optional<int64_t> Keeper::ComplainDeadline(const Context& ctx, const t::CopyRightComplain& c) const {
  std::string_view ref;
  if (c.AccusedStatus == "0") {
    ref = c.ComplainTime;
  } else if (c.AccusedStatus == "2") {
    ref = c.ResponseTime;
  }
  int64_t refSeconds = 0;
  const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), refSeconds);
  if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size()) return std::nullopt;
  const int64_t period = GetComplainPeriod(ctx);
  if (refSeconds > INT64_MAX - period) return std::nullopt;
  return refSeconds + period;
}

t::ComplainResult Keeper::GetComplainKeyForResult(const Context& ctx) const {
  return Read<t::ComplainResult>(ctx, Singleton(keys::kComplainForResult)).value_or(t::ComplainResult{});
}

void Keeper::SetComplainKeyForResult(const Context& ctx, const std::string& complainId) const {
  auto list = GetComplainKeyForResult(ctx);
  list.ComplainList = list.ComplainList.empty() ? complainId : list.ComplainList + "|" + complainId;
  Write(ctx, Singleton(keys::kComplainForResult), list);
}

t::CopyRightComplain Keeper::GetCopyrightComplainInfor(const Context& ctx, std::string_view complainId) const {
  return Read<t::CopyRightComplain>(ctx, keys::Key(keys::kComplain, complainId)).value_or(t::CopyRightComplain{});
}

bool Keeper::IsComplainPresent(const Context& ctx, std::string_view complainId) const {
  return Store(ctx)->Has(keys::Key(keys::kComplain, complainId));
}

void Keeper::SetCopyrightComplainInfor(const Context& ctx, const t::CopyRightComplain& complain) const {
  Write(ctx, keys::Key(keys::kComplain, complain.ComplainId), complain);
}

void Keeper::RemoveFromComplainIds(const Context& ctx, std::string_view complainId) const {
  auto list = GetComplainKeyForResult(ctx);
  if (list.ComplainList.empty()) return;
  std::string rest;
  bool found = false;
  for (auto id : SplitBar(list.ComplainList)) {
    if (!found && id == complainId) {
      found = true;
      continue;
    }
    if (!rest.empty()) rest += '|';
    rest += id;
  }
  if (!found) return;
  if (rest.empty()) {
    Store(ctx)->Delete(Singleton(keys::kComplainForResult));
  } else {
    Write(ctx, Singleton(keys::kComplainForResult), t::ComplainResult{rest});
  }
}

bool Keeper::SetComplainVoteInfor(const Context& ctx, const std::string& complainId, const std::string& voter,
                                  const std::string& voteStatus, const Dec& weight) const {
  const auto key = keys::Key(keys::kVote, complainId);
  auto votes = Read<t::ComplainVote>(ctx, key).value_or(t::ComplainVote{});
  for (const auto& v : votes.AccountsVote) {
    if (v.Account == voter) return false;
  }
  votes.ComplainId = complainId;
  votes.AccountsVote.push_back(t::AccountVote{voter, voteStatus, weight});
  Write(ctx, key, votes);
  return true;
}

void Keeper::SetComplainVoteShare(const Context& ctx, const std::string& complainId, const std::string& voteStatus,
                                  const Dec& weight) const {
  const auto key = keys::Key(keys::kVoteShare, complainId);
  auto totals = Read<t::ComplainShareInfor>(ctx, key);
  if (!totals) totals = t::ComplainShareInfor{complainId, Dec::ZeroDec(), Dec::ZeroDec()};
  auto add = [&](Dec& total) { total = (total.IsNil() ? Dec::ZeroDec() : total).Add(weight); };
  add(voteStatus == "0" ? totals->FavorTotal : totals->AgainstTotal);
  Write(ctx, key, *totals);
}

t::ComplainVote Keeper::GetVoteInfor(const Context& ctx, std::string_view complainId) const {
  return Read<t::ComplainVote>(ctx, keys::Key(keys::kVote, complainId)).value_or(t::ComplainVote{});
}

bool Keeper::HasVoteInfor(const Context& ctx, std::string_view complainId) const {
  return Store(ctx)->Has(keys::Key(keys::kVote, complainId));
}

t::ComplainShareInfor Keeper::QueryComplainVoteShare(const Context& ctx, std::string_view complainId) const {
  return Read<t::ComplainShareInfor>(ctx, keys::Key(keys::kVoteShare, complainId)).value_or(t::ComplainShareInfor{});
}

ComplainSettlement Keeper::CalculateComplainVote(const Context& ctx, const std::string& complainId,
                                                 const platform::proto::Time& blockTime) const {
  auto c = GetCopyrightComplainInfor(ctx, complainId);
  ComplainSettlement out;
  out.DataHash = c.DataHash;
  out.ComplainAccount = c.ComplainAccount.String();
  out.AccuseAccount = c.AccuseAccount.String();
  out.Deposit = c.MortgAmount;

  const auto deadline = ComplainDeadline(ctx, c);
  if (!deadline) {
    ctx.Logger()->Error("时间戳转化失败", {"complainId", complainId});
    return out;
  }
  if (*deadline > blockTime.seconds) return out;

  if (c.AccusedStatus == "0") {
    SetCopyrightAuthor(ctx, c.DataHash, c.ComplainAccount);
    c.ComplainStatus = "2";
    SetCopyrightComplainInfor(ctx, c);
    out.Settled = true;
    out.Status = "2";
  } else if (c.AccusedStatus == "2" && c.ComplainStatus == "4") {
    std::string status = "3";
    if (HasVoteInfor(ctx, complainId)) {
      auto totals = Read<t::ComplainShareInfor>(ctx, keys::Key(keys::kVoteShare, complainId));
      if (totals) {
        const Dec favor = totals->FavorTotal.IsNil() ? Dec::ZeroDec() : totals->FavorTotal;
        const Dec against = totals->AgainstTotal.IsNil() ? Dec::ZeroDec() : totals->AgainstTotal;
        ctx.Logger()->Info("支持数,反对数,投票比重", {"favor", favor.String(), "against", against.String()});
        if (favor.GT(against)) status = "5";
      }
    }
    c.ComplainStatus = status;
    SetCopyrightComplainInfor(ctx, c);
    out.Settled = true;
    out.Status = status;
  }
  RemoveFromComplainIds(ctx, complainId);
  return out;
}

// --- mortgages and mining

t::MortgageAccountCopyright Keeper::GetMortgageCopyrightInfor(const Context& ctx) const {
  return Read<t::MortgageAccountCopyright>(ctx, Singleton(keys::kMortgageForCopyright))
      .value_or(t::MortgageAccountCopyright{});
}

void Keeper::SetMortgageCopyrightInfor(const Context& ctx, const t::MortgageAccountCopyright& record) const {
  Write(ctx, Singleton(keys::kMortgageForCopyright), record);
}

t::MortgageAccountList Keeper::GetMortgageAccountList(const Context& ctx, std::string_view account) const {
  return Read<t::MortgageAccountList>(ctx, keys::Key(keys::kMortgAccountList, account))
      .value_or(t::MortgageAccountList{});
}

void Keeper::SetMortgageAccountList(const Context& ctx, std::string_view account,
                                    const t::MortgageAccountList& list) const {
  Write(ctx, keys::Key(keys::kMortgAccountList, account), list);
}

std::string Keeper::GetMortgageAccountDay(const Context& ctx, std::string_view day) const {
  auto bz = Store(ctx)->Get(keys::Key(keys::kMortgAccountDay, day));
  return bz ? std::string(bz->begin(), bz->end()) : std::string();
}

void Keeper::SetMortgageAccountDay(const Context& ctx, std::string_view day, std::string_view accounts) const {
  Store(ctx)->Set(keys::Key(keys::kMortgAccountDay, day), platform::ToBytes(accounts));
}

std::optional<Coin> Keeper::GetMiningAmount(const Context& ctx) const {
  return Read<Coin>(ctx, Singleton(keys::kMortgageTotalAmount));
}

bool Keeper::AddMiningAmount(const Context& ctx, const Coin& coin) const {
  auto total = GetMiningAmount(ctx);
  if (!total) {
    Write(ctx, Singleton(keys::kMortgageTotalAmount), coin);
    return true;
  }
  const Coin sum = total->Add(coin);
  if (sum.Amount.GT(MinerCap().Amount)) return false;
  Write(ctx, Singleton(keys::kMortgageTotalAmount), sum);
  return true;
}

bool Keeper::JudgeCopyrightBonusRate(const Context& ctx) const {
  auto total = GetMiningAmount(ctx);
  return total && total->Amount.GTE(MinerCap().Amount);
}

void Keeper::AddSupply(const Context& ctx, const Coin& coin) const {
  auto supply = supplyKeeper_->GetSupply(ctx);
  supplyKeeper_->SetSupply(ctx, supply.Inflate(Coins(std::vector<Coin>{coin})));
}

// --- revenue-split payments owed until the next begin block

namespace {

platform::Bytes DueKey(uint64_t seq) {
  platform::Bytes k{keys::kPaymentDue};
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  return k;
}

}  // namespace

void Keeper::RecordPaymentDues(const Context& ctx, const std::string& txHash,
                               const std::vector<t::PaymentDue>& dues) const {
  auto store = Store(ctx);
  const platform::Bytes prefix{keys::kPaymentDue};
  // The next sequence follows the last one recorded, so iteration order is recording order.
  uint64_t next = 0;
  {
    auto it = framework::store::types::KVStoreReversePrefixIterator(*store, prefix);
    if (it->Valid()) {
      const auto key = it->Key();
      if (key.size() != 9) throw platform::Panic("copyright store: malformed payment-due key");
      for (size_t i = 1; i < 9; ++i) next = (next << 8) | key[i];
      ++next;
    }
  }
  // One record per split: a block's dues cost one read and one delete each, whatever their number.
  Write(ctx, DueKey(next), t::PaymentDues{dues, txHash});
}

std::vector<t::PaymentDues> Keeper::GetPaymentDueRecords(const Context& ctx) const {
  auto store = Store(ctx);
  std::vector<t::PaymentDues> out;
  auto it = framework::store::types::KVStorePrefixIterator(*store, platform::Bytes{keys::kPaymentDue});
  for (; it->Valid(); it->Next()) {
    t::PaymentDues d;
    if (auto r = cdc_->UnmarshalBinaryBare(it->Value(), d); !r) {
      throw platform::Panic("copyright store: undecodable record: " + r.error().Text());
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<t::PaymentDue> Keeper::GetPaymentDues(const Context& ctx) const {
  std::vector<t::PaymentDue> out;
  for (auto& record : GetPaymentDueRecords(ctx)) {
    for (auto& due : record.Dues) out.push_back(std::move(due));
  }
  return out;
}

void Keeper::ClearPaymentDues(const Context& ctx) const {
  auto store = Store(ctx);
  std::vector<platform::Bytes> keysToDelete;
  {
    auto it = framework::store::types::KVStorePrefixIterator(*store, platform::Bytes{keys::kPaymentDue});
    for (; it->Valid(); it->Next()) keysToDelete.emplace_back(it->Key().begin(), it->Key().end());
  }
  for (const auto& key : keysToDelete) store->Delete(key);
}

}  // namespace chain::node::keeper
