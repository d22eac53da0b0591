// The download revenue split: how a payment for a resource divides among its creator, the
// community account and the accounts that served the download (certificate-node accounts
// favoured), and how many bytes each serving account supplied.
//
// A split is planned first, from the record, the contribution list and the mining state, without
// touching anything, so that a list the split cannot read is refused before any coin moves.
// Applying a plan appends its two events and records each part as a payment owed by the account
// that received the payment; the next begin block pays the recorded dues (PayRecordedDues).
//
// Amounts are decimals in standard units with the rounding rules of the chain's texts:
// quotients at ten fraction digits (half away from zero), parts at six (half to even).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain/node/keeper/keeper.h"
#include "chain/node/types/records.h"
#include "framework/types/context.h"
#include "platform/error.h"
#include "util/decimal/decimal.h"

namespace chain::node {

using ::util::decimal::Decimal;

// One entry of a contribution list: an account text and its share in per mille.
struct AccountShare {
  std::string Account;
  Decimal ShareNum;
};

// One class of serving accounts: the sum of their shares and the entries in list order.
struct AccountShareInfor {
  Decimal TotalNum;
  std::vector<AccountShare> AccoutShares;
};

// Key → amount text (standard units, six fraction digits); std::map keeps byte order, which is
// the order of the JSON keys and of the payments.
using AwardMap = std::map<std::string, std::string>;
// Account text → bytes supplied.
using SizeMap = std::map<std::string, int64_t>;

// Whether `share` has a magnitude a per-mille share can have: an exponent within ±30 and at most
// 30 coefficient digits. Sums of such shares stay a few dozen digits long, where one of absurd
// magnitude (such as 1e100001) would make exact arithmetic raise instead of answering.
bool ShareMagnitudeFits(const ::util::decimal::Decimal& share);

// Reads a contribution list: entries joined by "-", each an account, ":" and a decimal share.
// Refuses (copyright code 25) an empty text, an entry without ":", an empty account and a share
// that is not a decimal number or whose magnitude does not fit.
platform::Result<std::vector<AccountShare>> ParseOfferAccountShare(std::string_view offerAccountShare);

// Splits the entries into (ordinary accounts, certificate-node accounts); the shares of each
// class add up in its TotalNum.
std::pair<AccountShareInfor, AccountShareInfor> anylseAccount(const framework::types::Context& ctx,
                                                              const keeper::Keeper& k,
                                                              const std::vector<AccountShare>& entries);

// Adds each account of the class its part of `amount`, in proportion to its share of the class's
// total; an account named twice is owed the sum of its parts. Refuses a class whose shares sum
// to zero (copyright code 25).
platform::Result<void> caculateAccountAward(const AccountShareInfor& cls, const Decimal& amount, AwardMap& award);

// Each account's part of `size` bytes (per mille of it, truncated); an account named twice gets
// the sum of its entries' parts, as its payment is the sum of theirs.
SizeMap caculateCopyrightSize(int64_t size, const std::vector<AccountShare>& entries);

// Keeps the parts of one payment within `amount` (base units). Each part is rounded to six digits
// on its own, so the rounded parts can sum to a few base units more than the amount divided (3
// base units at a charge rate of 0.5 round to 2 + 1 + 1). The parts are taken in a fixed order,
// the creator's first, then the community account's, then the others in byte order of their
// keys, each at most what the earlier ones left. When the rounded parts fit, nothing changes. A
// community part cut to nothing is left out, as one that rounds to nothing is; another part keeps
// its key, as a serving part that rounds to nothing does.
void KeepWithinAmount(AwardMap& award, const framework::types::Int& amount, const std::string& community);

// The award map as one JSON object with string values; the size map with integer values.
std::string AwardMapJSON(const AwardMap& award);
std::string SizeMapJSON(const SizeMap& sizes);

// A planned split, ready to be applied.
struct SplitPlan {
  bool HasAward = false;  // the creator's part is above zero
  AwardMap Award;
  SizeMap Sizes;
  std::string DataHash;
  framework::types::AccAddress Creator;
  // The amount divided, in base units: the price, or its half at the cap. The parts never sum
  // above it.
  framework::types::Int Amount;
};

// Plans the split of the record's price (half of it when `capReached`) at the record's charge
// rate. The parts, each rounded to six digits, are kept within the amount divided: the creator's,
// the community account's, then the serving accounts' in byte order, each at most what the
// earlier ones left. Refuses a contribution list it cannot read and a class whose shares sum to zero (code
// 25), a record whose price holds no coin and a charge rate that is not a decimal number.
platform::Result<SplitPlan> PlanSplit(const framework::types::Context& ctx, const keeper::Keeper& k,
                                      const std::string& offerAccountShare, const types::CopyrightInfor& record,
                                      bool capReached);

// Appends "copyright-down-bonus-offer" (when the creator's part is above zero) and
// "copyright-size-offer", and records each part above zero as a payment that `payer` (the account
// that received the payment) owes its receiver in `tokenName`: "creator" is owed to the record's
// creator, every other key to the account it names. Dues are recorded in receiver-text order, as
// one record of the transaction, written with the award event even when no part is owed.
platform::Result<void> ApplySplit(const framework::types::Context& ctx, const keeper::Keeper& k,
                                  const std::string& txHash, const framework::types::AccAddress& payer,
                                  const std::string& tokenName, const SplitPlan& plan);

// Plans and applies in one step, as the purchase and the mortgage call it.
platform::Result<void> dealBonusAuthrizeLogic(const framework::types::Context& ctx, const keeper::Keeper& k,
                                              const std::string& txHash,
                                              const framework::types::AccAddress& datahashAccount,
                                              const std::string& tokenName, const std::string& offerAccountShare,
                                              const types::CopyrightInfor& copyrightInfo);

}  // namespace chain::node
