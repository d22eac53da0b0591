#include "engine/types/validator_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/types/key_ops.h"
#include "platform/encoding/hex.h"

namespace engine::types {

namespace {

using platform::Err;

bool AddressLess(const ValidatorPtr& a, const ValidatorPtr& b) {
  return platform::Compare(a->Address, b->Address) < 0;
}

// "[v1 v2 ...]" with each validator's text form.
std::string ListText(const std::vector<ValidatorPtr>& vals) {
  std::string out = "[";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i) out += ' ';
    out += vals[i]->String();
  }
  return out + "]";
}

[[noreturn]] void PanicEmpty() { throw platform::Panic("empty validator set"); }

}  // namespace

std::shared_ptr<ValidatorSet> ValidatorSet::New(const std::vector<ValidatorPtr>& vals) {
  auto s = std::make_shared<ValidatorSet>();
  if (auto r = s->updateWithChangeSet(vals, false); !r) {
    throw platform::Panic(fmt::format("cannot create validator set: {}", r.error().Text()));
  }
  if (!vals.empty()) s->IncrementProposerPriority(1);
  return s;
}

bool ValidatorSet::HasAddress(platform::ByteView address) const {
  return GetByAddress(address).first >= 0;
}

std::pair<int64_t, ValidatorPtr> ValidatorSet::GetByAddress(platform::ByteView address) const {
  auto it = std::partition_point(Validators.begin(), Validators.end(), [&](const ValidatorPtr& v) {
    return platform::Compare(v->Address, address) < 0;
  });
  if (it != Validators.end() && platform::Compare((*it)->Address, address) == 0) {
    return {it - Validators.begin(), (*it)->Copy()};
  }
  return {-1, nullptr};
}

std::pair<Bytes, ValidatorPtr> ValidatorSet::GetByIndex(int64_t index) const {
  if (index < 0 || index >= Size()) return {Bytes{}, nullptr};
  const auto& v = Validators[static_cast<size_t>(index)];
  return {v->Address, v->Copy()};
}

void ValidatorSet::updateTotalVotingPower() {
  int64_t sum = 0;
  for (const auto& v : Validators) {
    sum = SafeAddClip(sum, v->VotingPower);
    if (sum > kMaxTotalVotingPower) {
      throw platform::Panic(fmt::format(
          "Total voting power should be guarded to not exceed {}; got: {}", kMaxTotalVotingPower,
          sum));
    }
  }
  totalVotingPower_ = sum;
}

int64_t ValidatorSet::TotalVotingPower() {
  if (totalVotingPower_ == 0) updateTotalVotingPower();
  return totalVotingPower_;
}

ValidatorPtr ValidatorSet::findProposer() const {
  ValidatorPtr proposer;
  for (const auto& v : Validators) {
    if (!proposer || platform::Compare(v->Address, proposer->Address) != 0) {
      proposer = CompareProposerPriority(proposer, v);
    }
  }
  return proposer;
}

ValidatorPtr ValidatorSet::GetProposer() {
  if (Validators.empty()) return nullptr;
  if (!Proposer) Proposer = findProposer();
  return Proposer->Copy();
}

void ValidatorSet::RescalePriorities(int64_t diffMax) {
  if (Validators.empty()) PanicEmpty();
  if (diffMax <= 0) return;
  int64_t mx = std::numeric_limits<int64_t>::min();
  int64_t mn = std::numeric_limits<int64_t>::max();
  for (const auto& v : Validators) {
    mx = std::max(mx, v->ProposerPriority);
    mn = std::min(mn, v->ProposerPriority);
  }
  // The spread as a wrapping difference, negated when negative.
  auto diff = static_cast<int64_t>(static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn));
  if (diff < 0) diff = static_cast<int64_t>(0 - static_cast<uint64_t>(diff));
  const auto ratio = static_cast<int64_t>(static_cast<uint64_t>(diff) +
                                          static_cast<uint64_t>(diffMax) - 1) /
                     diffMax;
  if (diff > diffMax) {
    for (auto& v : Validators) v->ProposerPriority /= ratio;
  }
}

void ValidatorSet::shiftByAvgProposerPriority() {
  if (Validators.empty()) PanicEmpty();
  __int128 sum = 0;
  for (const auto& v : Validators) sum += v->ProposerPriority;
  const auto n = static_cast<__int128>(Validators.size());
  __int128 q = sum / n;
  if (sum % n != 0 && sum < 0) --q;  // floor
  const auto avg = static_cast<int64_t>(q);
  for (auto& v : Validators) v->ProposerPriority = SafeSubClip(v->ProposerPriority, avg);
}

ValidatorPtr ValidatorSet::incrementProposerPriority() {
  for (auto& v : Validators) v->ProposerPriority = SafeAddClip(v->ProposerPriority, v->VotingPower);
  ValidatorPtr most;
  for (const auto& v : Validators) most = CompareProposerPriority(most, v);
  most->ProposerPriority = SafeSubClip(most->ProposerPriority, TotalVotingPower());
  return most;
}

void ValidatorSet::IncrementProposerPriority(int64_t times) {
  if (Validators.empty()) PanicEmpty();
  if (times <= 0) {
    throw platform::Panic("Cannot call IncrementProposerPriority with non-positive times");
  }
  RescalePriorities(kPriorityWindowSizeFactor * TotalVotingPower());
  shiftByAvgProposerPriority();
  ValidatorPtr proposer;
  for (int64_t i = 0; i < times; ++i) proposer = incrementProposerPriority();
  Proposer = proposer;
}

std::shared_ptr<ValidatorSet> ValidatorSet::CopyIncrementProposerPriority(int64_t times) const {
  auto c = Copy();
  c->IncrementProposerPriority(times);
  return c;
}

std::shared_ptr<ValidatorSet> ValidatorSet::Copy() const {
  auto c = std::make_shared<ValidatorSet>();
  c->Validators = ValidatorListCopy(Validators);
  c->Proposer = Proposer;
  c->totalVotingPower_ = totalVotingPower_;
  return c;
}

Bytes ValidatorSet::Hash() const {
  if (Validators.empty()) return {};
  std::vector<Bytes> items;
  items.reserve(Validators.size());
  for (const auto& v : Validators) items.push_back(v->HashBytes());
  return MerkleRoot(items);
}

void ValidatorSet::Iterate(const std::function<bool(int64_t, const ValidatorPtr&)>& fn) const {
  for (size_t i = 0; i < Validators.size(); ++i) {
    if (fn(static_cast<int64_t>(i), Validators[i]->Copy())) return;
  }
}

std::string ValidatorSet::StringIndented(std::string_view indent) {
  std::vector<std::string> texts;
  for (const auto& v : Validators) texts.push_back(v->String());
  const auto proposer = GetProposer();
  return fmt::format("ValidatorSet{{\n{0}  Proposer: {1}\n{0}  Validators:\n{0}    {2}\n{0}}}",
                     indent, ValidatorString(proposer.get()),
                     fmt::join(texts, fmt::format("\n{}    ", indent)));
}

std::string ValidatorSetString(ValidatorSet* s, std::string_view indent) {
  return s ? s->StringIndented(indent) : "nil-ValidatorSet";
}

platform::Result<void> ValidatorSet::UpdateWithChangeSet(const std::vector<ValidatorPtr>& changes) {
  return updateWithChangeSet(changes, true);
}

platform::Result<void> ValidatorSet::updateWithChangeSet(const std::vector<ValidatorPtr>& changes,
                                                         bool allowDeletes) {
  if (changes.empty()) return {};

  // Split into updates and removals, both sorted by address, with the per-change checks.
  std::vector<ValidatorPtr> sorted = ValidatorListCopy(changes);
  std::stable_sort(sorted.begin(), sorted.end(), AddressLess);
  std::vector<ValidatorPtr> updates, removals;
  Bytes prev;
  for (const auto& c : sorted) {
    if (platform::Compare(c->Address, prev) == 0) {
      return Err(fmt::format("duplicate entry {} in {}", c->String(), ListText(sorted)));
    }
    if (c->VotingPower < 0) {
      return Err(fmt::format("voting power can't be negative: {}", c->VotingPower));
    }
    if (c->VotingPower > kMaxTotalVotingPower) {
      return Err(fmt::format(
          "to prevent clipping/overflow, voting power can't be higher than {}, got {}",
          kMaxTotalVotingPower, c->VotingPower));
    }
    (c->VotingPower == 0 ? removals : updates).push_back(c);
    prev = c->Address;
  }

  if (!allowDeletes && !removals.empty()) {
    return Err(fmt::format("cannot process validators with voting power 0: {}", ListText(removals)));
  }

  int64_t numNew = 0;
  for (const auto& u : updates) {
    if (!HasAddress(u->Address)) ++numNew;
  }
  if (numNew == 0 && removals.size() == Validators.size()) {
    return Err("applying the validator changes would result in empty set");
  }

  // Removals must name members.
  int64_t removedPower = 0;
  for (const auto& r : removals) {
    auto [idx, member] = GetByAddress(r->Address);
    if (idx < 0) {
      return Err(fmt::format("failed to find validator {} to remove",
                             platform::encoding::HexEncodeUpper(r->Address)));
    }
    removedPower += member->VotingPower;
  }

  // Updates, smallest change first, must keep the running total within the limit.
  struct Delta {
    const ValidatorPtr* update;
    int64_t delta;
  };
  std::vector<Delta> deltas;
  deltas.reserve(updates.size());
  for (const auto& u : updates) {
    auto [idx, member] = GetByAddress(u->Address);
    deltas.push_back({&u, idx < 0 ? u->VotingPower : u->VotingPower - member->VotingPower});
  }
  std::stable_sort(deltas.begin(), deltas.end(),
                   [](const Delta& a, const Delta& b) { return a.delta < b.delta; });
  int64_t running = TotalVotingPower() - removedPower;
  for (const auto& d : deltas) {
    running += d.delta;
    if (running > kMaxTotalVotingPower) {
      return Err(fmt::format(
          "failed to add/update validator {}, total voting power would exceed the max allowed {}",
          platform::encoding::HexEncodeUpper((*d.update)->Address), kMaxTotalVotingPower));
    }
  }
  const int64_t totalAfterUpdates = running + removedPower;

  // Members keep their priority; newcomers start well behind (-1.125 x the total).
  for (auto& u : updates) {
    auto [idx, member] = GetByAddress(u->Address);
    u->ProposerPriority = idx < 0 ? -(totalAfterUpdates + (totalAfterUpdates >> 3))
                                  : member->ProposerPriority;
  }

  // Merge the updates into the members.
  std::vector<ValidatorPtr> merged;
  merged.reserve(Validators.size() + updates.size());
  size_t i = 0, j = 0;
  while (i < Validators.size() && j < updates.size()) {
    const int c = platform::Compare(Validators[i]->Address, updates[j]->Address);
    if (c < 0) {
      merged.push_back(Validators[i++]);
    } else {
      if (c == 0) ++i;
      merged.push_back(updates[j++]);
    }
  }
  for (; i < Validators.size(); ++i) merged.push_back(Validators[i]);
  for (; j < updates.size(); ++j) merged.push_back(updates[j]);

  // Drop the removed members.
  std::vector<ValidatorPtr> kept;
  kept.reserve(merged.size());
  size_t k = 0;
  for (auto& v : merged) {
    if (k < removals.size() && platform::Compare(v->Address, removals[k]->Address) == 0) {
      ++k;
      continue;
    }
    kept.push_back(std::move(v));
  }
  Validators = std::move(kept);

  updateTotalVotingPower();
  RescalePriorities(kPriorityWindowSizeFactor * TotalVotingPower());
  shiftByAvgProposerPriority();
  return {};
}

}  // namespace engine::types
