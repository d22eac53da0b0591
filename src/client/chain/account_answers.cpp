#include "client/chain/account_answers.h"

#include "client/chain/search.h"

namespace client::chain {

std::optional<int64_t> ParseAnswerHeight(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int64_t> AccountAnswers::Stored() const {
  if (!stored_height_) return std::nullopt;
  return stored_height_();
}

AccountFigures AccountAnswers::Get(const Bridge& bridge, const std::string& address, const Pair& pair) {
  const std::optional<int64_t> before = Stored();
  if (before) {
    std::lock_guard l(mu_);
    if (height_ == *before) {
      if (auto it = kept_.find(address); it != kept_.end()) return {it->second.balances, it->second.publisher};
    }
  }
  // Read before the publisher question goes out: the committed height was at least this then.
  const int64_t floor = seen_.load();
  AccountFigures f{std::unexpected(platform::Error("not asked")), std::unexpected(platform::Error("not asked"))};
  pair([&] { f.publisher = BoundPublisher(bridge, address); }, [&] { f.balances = BankBalances(bridge, address); });
  if (!before || !f.balances) return f;
  const std::optional<int64_t> read_at = ParseAnswerHeight(f.balances->height);
  if (!read_at) return f;
  for (int64_t seen = seen_.load(); seen < *read_at && !seen_.compare_exchange_weak(seen, *read_at);) {
  }
  // Both answers came from the state of height h when the balances were read at h, the
  // committed height was h or above before the publisher was asked, and the stored height is
  // still h: no commit can have passed in between.
  const std::optional<int64_t> after = Stored();
  if (!f.publisher || !after || *read_at != *after || floor != *after) return f;
  std::lock_guard l(mu_);
  if (*after > height_) {
    kept_.clear();
    height_ = *after;
  }
  if (*after == height_) kept_.insert_or_assign(address, Kept{*f.balances, *f.publisher});
  return f;
}

}  // namespace client::chain
