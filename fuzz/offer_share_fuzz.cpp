// The contribution list of a purchase with revenue split, as a sender writes it: parsing must
// either refuse with an error value or give entries whose sizes and award texts can be computed
// and written as JSON, and the parts of one payment, once kept within it, never sum above it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/node/split.h"
#include "chain/testutil/init.h"
#include "framework/types/stand_coin.h"

namespace {

void CheckWithin(const chain::node::AccountShareInfor& cls, const char* standard, int64_t baseUnits) {
  chain::node::AwardMap award;
  if (!chain::node::caculateAccountAward(cls, ::util::decimal::RequireFromString(standard), award)) return;
  (void)chain::node::AwardMapJSON(award);
  const auto amount = framework::types::Int::NewInt(baseUnits);
  chain::node::KeepWithinAmount(award, amount, "community");
  auto sum = framework::types::Int::ZeroInt();
  for (const auto& [key, text] : award) {
    const auto part = framework::types::FormatDecimal2Int(text);
    if (part.IsPositive()) sum = sum.Add(part);
  }
  if (sum.GT(amount)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    chain::testutil::InitChain();
    return true;
  }();
  (void)init;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = chain::node::ParseOfferAccountShare(text);
  if (!entries) return 0;
  (void)chain::node::SizeMapJSON(chain::node::caculateCopyrightSize(1'234'567, *entries));
  chain::node::AccountShareInfor cls;
  for (const auto& e : *entries) {
    cls.AccoutShares.push_back(e);
    cls.TotalNum = cls.TotalNum.Add(e.ShareNum);
  }
  CheckWithin(cls, "1.5", 1'500'000);
  // Parts of a few base units, where rounding each on its own overshoots most.
  CheckWithin(cls, "0.000003", 3);
  return 0;
}
