// The copyright keeper: the one owner of the "copyright" store (layout in keys.h). It keeps the
// copyright records, purchases, publisher bindings, certificate authorisations, complaints with
// their votes, the mortgage records and the daily publication counters, and reaches the other
// modules through the interfaces of expected_keepers.h.
//
// Records are stored in the module codec's bare Amino binary form. A stored record that cannot be
// decoded is a broken state and raises platform::Panic; everything a sender can cause comes back
// as a result. The keeper holds no mutable state of its own and runs on the application's one
// execution path (or a query's read-only context).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/node/keeper/expected_keepers.h"
#include "chain/node/types/msgs.h"
#include "chain/util/cert_map.h"
#include "framework/types/store.h"
#include "framework/x/bank/internal/keeper/keeper.h"
#include "platform/proto/wire.h"

namespace framework::x::auth::keeper {
class AccountKeeper;
}  // namespace framework::x::auth::keeper

namespace chain::node::keeper {

namespace t = chain::node::types;
using framework::types::AccAddress;
using framework::types::Coin;
using framework::types::Coins;
using framework::types::Dec;

// The mining cap of the total mortgage amount: 189,000,000 standard units in base units.
inline constexpr int64_t MinerUpperLimit = 189'000'000'000'000;
// The same cap in standard units, as decimal text.
inline constexpr const char* MinerUpperLimitStandand = "189000000";
// The mortgage lock period, in whole hours.
inline constexpr int64_t CopyrightMortgRedeemTimePerioad = 24;
// The answer and voting period of a complaint, in hours.
inline constexpr int64_t VoteResultTimePerioad = 24;

// The settlement of one complaint.
struct ComplainSettlement {
  bool Settled = false;
  std::string Status = "3";
  std::string Text;  // always empty
  std::string DataHash;
  std::string ComplainAccount;
  std::string AccuseAccount;
  Coins Deposit;
};

class Keeper {
 public:
  // `certs` is the certificate list read at start. The bank, supply and distribution keepers
  // must be set; the others may be null where a caller does not reach them (tests).
  Keeper(std::shared_ptr<const framework::x::bank::keeper::Keeper> coinKeeper,
         std::shared_ptr<framework::types::KVStoreKey> storeKey, const platform::amino::Codec& cdc,
         std::shared_ptr<const StakingKeeper> stakingKeeper, std::shared_ptr<const DistributionKeeper> distrKeeper,
         std::shared_ptr<const SlashingKeeper> slashingKeeper, std::shared_ptr<const SupplyKeeper> supplyKeeper,
         std::shared_ptr<const framework::x::auth::keeper::AccountKeeper> accountKeeper,
         util::AuthorizeMapObj certs = {});

  const framework::x::bank::keeper::Keeper& CoinKeeper() const { return *coinKeeper_; }
  const std::shared_ptr<const StakingKeeper>& GetStakingKeeper() const { return stakingKeeper_; }
  const std::shared_ptr<const SlashingKeeper>& GetSlashingKeeper() const { return slashingKeeper_; }
  const std::shared_ptr<const DistributionKeeper>& GetDistributionKeeper() const { return distrKeeper_; }
  const std::shared_ptr<const framework::x::auth::keeper::AccountKeeper>& AccountKeeper() const { return accountKeeper_; }
  const platform::amino::Codec& Codec() const { return *cdc_; }

  // --- copyright records
  bool IsDataHashPresent(const Context& ctx, std::string_view dataHash) const;
  // The record, or the zero record (status 0) when none is stored.
  t::CopyrightInfor GetCopyright(const Context& ctx, std::string_view dataHash) const;
  // Stores a new record with status 1 and returns true; false (nothing stored) when one exists.
  bool CreateCopyright(const Context& ctx, const std::string& dataHash, const std::string& preHash,
                       const std::string& resourceType, const std::string& title, const Coins& price,
                       const Coins& publishPrice, const AccAddress& creator, const t::Files& files, int64_t size,
                       int64_t createTime, int64_t finishTime, int64_t publishTime, const std::string& chargeRate,
                       const std::string& ip, const std::string& fee, const std::string& author,
                       const std::string& originDataHash, const std::string& ext) const;
  // Replaces the editable members; false (nothing stored) when no record exists.
  bool EditorCopyright(const Context& ctx, const std::string& dataHash, const std::string& title,
                       const std::string& chargeRate, const std::string& ip, const std::string& fee,
                       const std::string& author, const Coins& price, int64_t finishTime, int64_t publishTime) const;
  // Gives the record a new creator; false (nothing stored) when no record exists.
  bool SetCopyrightAuthor(const Context& ctx, const std::string& dataHash, const AccAddress& account) const;
  // Removes the record only (purchases, IP and other records stay).
  void DeleteCopyright(const Context& ctx, std::string_view dataHash) const;
  void SetCopyrightIp(const Context& ctx, const std::string& dataHash, const std::string& ip,
                      const AccAddress& creator) const;
  // {"creator", "ip"}, every member empty when none is stored.
  t::CopyrightIpinfor GetCopyrightIp(const Context& ctx, std::string_view dataHash) const;
  void SetCopyrightOriginDataHash(const Context& ctx, const std::string& originDataHash,
                                  const AccAddress& creator) const;
  std::optional<t::CopyrightOriginInfor> GetCopyrightOriginDataHash(const Context& ctx,
                                                                    std::string_view originDataHash) const;

  // --- publication counters
  // Adds one to the day's count (1 when none); returns true.
  bool UploadSpace(const Context& ctx, const std::string& day) const;
  // The day's counter, count 0 when none is stored.
  t::CopyrightCountInfor GetPublishCount(const Context& ctx, const std::string& day) const;

  // --- purchases
  bool IsDataHashHasDown(const Context& ctx, std::string_view dataHash, const AccAddress& buyer) const;
  void SetCopyrightDownRelation(const Context& ctx, std::string_view dataHash, const Coins& price,
                                const AccAddress& buyer) const;
  // The purchase record of `buyerText` (an account's bech32 text), every member empty when none.
  t::CopyrightExtrainfor GetCopyrightDownRelation(const Context& ctx, std::string_view dataHash,
                                                  std::string_view buyerText) const;

  // --- publisher bindings
  bool IsAccountbindPresent(const Context& ctx, std::string_view key) const;
  bool CreateAccountBind(const Context& ctx, const std::string& id, const std::string& intro, std::string_view key,
                         const AccAddress& creator) const;
  // Every member empty when none is stored.
  t::AccountBind GetAccountBind(const Context& ctx, std::string_view key) const;

  // --- certificate authorisations
  bool JudgeAuthorize(const Context& ctx, std::string_view account) const;
  bool JudgeCertificateExist(std::string_view certificate) const;
  // Stores the binding under the account and under the certificate; binds the consensus address
  // through the distribution keeper when it is new or changed for the account.
  platform::Result<void> SetAuthorize(const Context& ctx, const AccAddress& account, const std::string& certificate,
                                      const std::string& consAddr) const;
  // The raw stored binding of a certificate, or nothing.
  std::optional<platform::Bytes> GetAuthorizePubKeyRaw(const Context& ctx, std::string_view certificate) const;
  // Whether a certificate activation signed by `signer` over the message with `messageDigest`
  // has been accepted before, and recording that it has (by `account`).
  bool IsActivationUsed(const Context& ctx, std::string_view signer, std::string_view messageDigest) const;
  void SetActivationUsed(const Context& ctx, std::string_view signer, std::string_view messageDigest,
                         const AccAddress& account) const;
  // Stores the certificate list under "pubkey_all".
  void InitAuthorizePubkeys(const Context& ctx) const;
  // The list stored under "pubkey_all", when there is one and it decodes.
  std::optional<util::AuthorizeMapObj> GetAuthorizePubkeys(const Context& ctx) const;

  // --- complaints
  // Stores the complaint (statuses "0", the deposit) and appends its id to the pending list.
  void CreateCopyrightComplain(const Context& ctx, const t::MsgCopyrightComplain& msg, const Coins& deposit) const;
  t::ComplainResult GetComplainKeyForResult(const Context& ctx) const;
  void SetComplainKeyForResult(const Context& ctx, const std::string& complainId) const;
  // The complaint, or a record with every member empty.
  t::CopyRightComplain GetCopyrightComplainInfor(const Context& ctx, std::string_view complainId) const;
  bool IsComplainPresent(const Context& ctx, std::string_view complainId) const;
  void SetCopyrightComplainInfor(const Context& ctx, const t::CopyRightComplain& complain) const;
  void RemoveFromComplainIds(const Context& ctx, std::string_view complainId) const;
  // Appends the vote; false (nothing stored) when the account has already voted.
  bool SetComplainVoteInfor(const Context& ctx, const std::string& complainId, const std::string& voter,
                            const std::string& voteStatus, const Dec& weight) const;
  void SetComplainVoteShare(const Context& ctx, const std::string& complainId, const std::string& voteStatus,
                            const Dec& weight) const;
  t::ComplainVote GetVoteInfor(const Context& ctx, std::string_view complainId) const;
  bool HasVoteInfor(const Context& ctx, std::string_view complainId) const;
  t::ComplainShareInfor QueryComplainVoteShare(const Context& ctx, std::string_view complainId) const;
  // No pending complaint is due before this Unix time (a lower bound kept beside the pending list,
  // so that a block with nothing due need not read every complaint); none when never computed.
  std::optional<int64_t> GetComplainNextDue(const Context& ctx) const;
  void SetComplainNextDue(const Context& ctx, int64_t unixSeconds) const;
  // The answer and voting period of a complaint in seconds: what the network's genesis set, else
  // `VoteResultTimePerioad` hours. The genesis initialisation sets it once (a value above 0).
  int64_t GetComplainPeriod(const Context& ctx) const;
  void SetComplainPeriod(const Context& ctx, int64_t seconds) const;
  // The Unix time at which the complaint's period runs out, when its reference time reads.
  std::optional<int64_t> ComplainDeadline(const Context& ctx, const t::CopyRightComplain& c) const;
  // Settles the complaint when its period has run out at `blockTime`.
  ComplainSettlement CalculateComplainVote(const Context& ctx, const std::string& complainId,
                                           const platform::proto::Time& blockTime) const;

  // --- mortgages and mining
  t::MortgageAccountCopyright GetMortgageCopyrightInfor(const Context& ctx) const;
  void SetMortgageCopyrightInfor(const Context& ctx, const t::MortgageAccountCopyright& record) const;
  t::MortgageAccountList GetMortgageAccountList(const Context& ctx, std::string_view account) const;
  void SetMortgageAccountList(const Context& ctx, std::string_view account, const t::MortgageAccountList& list) const;
  std::string GetMortgageAccountDay(const Context& ctx, std::string_view day) const;
  void SetMortgageAccountDay(const Context& ctx, std::string_view day, std::string_view accounts) const;
  // The mined total, when one is stored.
  std::optional<Coin> GetMiningAmount(const Context& ctx) const;
  // Adds `coin` to the mined total; false (nothing stored) when the sum would pass the cap.
  bool AddMiningAmount(const Context& ctx, const Coin& coin) const;
  // True when the mined total has reached the cap.
  bool JudgeCopyrightBonusRate(const Context& ctx) const;
  // Inflates the total supply by `coin`.
  void AddSupply(const Context& ctx, const Coin& coin) const;

  // --- revenue-split payments owed until the next begin block
  // Appends the dues of one split of transaction `txHash` as one record after every one already
  // recorded, in the given order. A split that owes nothing is recorded too (with no dues), so
  // that the n-th record of a transaction is always its n-th split.
  void RecordPaymentDues(const Context& ctx, const std::string& txHash, const std::vector<t::PaymentDue>& dues) const;
  // Every record, one a split, in recording order.
  std::vector<t::PaymentDues> GetPaymentDueRecords(const Context& ctx) const;
  // Every recorded due, in recording order.
  std::vector<t::PaymentDue> GetPaymentDues(const Context& ctx) const;
  // Removes every recorded due.
  void ClearPaymentDues(const Context& ctx) const;

 private:
  std::shared_ptr<framework::types::KVStore> Store(const Context& ctx) const;
  template <class T>
  std::optional<T> Read(const Context& ctx, platform::ByteView key) const;
  template <class T>
  void Write(const Context& ctx, platform::ByteView key, const T& v) const;

  std::shared_ptr<const framework::x::bank::keeper::Keeper> coinKeeper_;
  std::shared_ptr<framework::types::KVStoreKey> storeKey_;
  const platform::amino::Codec* cdc_;
  std::shared_ptr<const StakingKeeper> stakingKeeper_;
  std::shared_ptr<const DistributionKeeper> distrKeeper_;
  std::shared_ptr<const SlashingKeeper> slashingKeeper_;
  std::shared_ptr<const SupplyKeeper> supplyKeeper_;
  std::shared_ptr<const framework::x::auth::keeper::AccountKeeper> accountKeeper_;
  util::AuthorizeMapObj certs_;
};

std::shared_ptr<const Keeper> NewKeeper(
    std::shared_ptr<const framework::x::bank::keeper::Keeper> coinKeeper,
    std::shared_ptr<framework::types::KVStoreKey> storeKey, const platform::amino::Codec& cdc,
    std::shared_ptr<const StakingKeeper> stakingKeeper, std::shared_ptr<const DistributionKeeper> distrKeeper,
    std::shared_ptr<const SlashingKeeper> slashingKeeper, std::shared_ptr<const SupplyKeeper> supplyKeeper,
    std::shared_ptr<const framework::x::auth::keeper::AccountKeeper> accountKeeper, util::AuthorizeMapObj certs = {});

}  // namespace chain::node::keeper
