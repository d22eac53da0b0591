// The contribution list of a purchase with revenue split, as a sender writes it: parsing must
// either refuse with an error value or give entries whose sizes and award texts can be computed
// and written as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chain/node/split.h"
#include "chain/testutil/init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    chain::testutil::InitChain();
    return true;
  }();
  (void)init;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = chain::node::ParseOfferAccountShare(text);
  if (!entries) return 0;
  {
    (void)chain::node::SizeMapJSON(chain::node::caculateCopyrightSize(1'234'567, *entries));
    chain::node::AccountShareInfor cls;
    for (const auto& e : *entries) {
      cls.AccoutShares.push_back(e);
      cls.TotalNum = cls.TotalNum.Add(e.ShareNum);
    }
    chain::node::AwardMap award;
    if (chain::node::caculateAccountAward(cls, ::util::decimal::RequireFromString("1.5"), award)) {
      (void)chain::node::AwardMapJSON(award);
    }
  }
  return 0;
}
