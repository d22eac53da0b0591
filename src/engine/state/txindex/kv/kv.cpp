#include "engine/state/txindex/kv/kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "engine/types/codec.h"
#include "engine/types/tx.h"
#include "platform/amino/amino.h"
#include "platform/encoding/hex.h"
#include "platform/gotext/strconv.h"
#include "platform/crypto/hash.h"
#include "platform/gotext/time.h"

namespace engine::state::txindex::kv {

namespace query = libs::pubsub::query;
using platform::Bytes;
using platform::ByteView;
using Operand = query::OperandValue;

namespace {

constexpr std::string_view kTxHeightKey = "tx.height";
constexpr std::string_view kTxHashKey = "tx.hash";
constexpr char kSep = '/';

// Hashes found so far, keyed by their bytes.
using HashSet = std::map<Bytes, Bytes>;

std::string OperandText(const Operand& v) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return platform::gotext::FormatFloat(d, 'g', -1); }
    std::string operator()(const query::Instant& t) const {
      return platform::gotext::Time::Unix(t.seconds, t.nanos).String();
    }
  } visit;
  return std::visit(visit, v);
}

bool IsTagKey(std::string_view key) { return std::count(key.begin(), key.end(), kSep) == 3; }

// The part between the first and second separator.
std::string_view ValueFromKey(std::string_view key) {
  const size_t a = key.find(kSep);
  const size_t b = key.find(kSep, a + 1);
  return key.substr(a + 1, b - a - 1);
}

// Calls `fn(key, value)` for every key that begins with `prefix`, in key order.
template <class Fn>
platform::Result<void> IteratePrefix(platform::kv::DB& db, std::string_view prefix, Fn&& fn) {
  Bytes start(prefix.begin(), prefix.end());
  // The end bound: the prefix with its last byte below 0xFF raised by one, trailing 0xFF bytes
  // dropped first; none (unbounded) for a prefix of 0xFF bytes only.
  Bytes end = start;
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (!end.empty()) ++end.back();
  auto it = db.Iterator(start, end);
  if (!it) throw platform::Panic(it.error().Text());
  for (; (*it)->Valid(); (*it)->Next()) {
    auto r = fn(platform::AsStringView((*it)->Key()), (*it)->Value());
    if (!r) return r;
  }
  if (auto e = (*it)->Error(); !e) throw platform::Panic(e.error().Text());
  return {};
}

// Narrows `set` by `matches` as one AND-ed condition: the first condition's matches become the
// set; later ones keep only what they also matched; no match empties the set.
void Intersect(HashSet& set, bool& initialised, HashSet matches) {
  if (matches.empty() || !initialised) {
    set = std::move(matches);
  } else {
    for (auto it = set.begin(); it != set.end();) {
      it = matches.count(it->first) ? std::next(it) : set.erase(it);
    }
  }
  initialised = true;
}

bool IsRangeOp(query::Operator op) {
  return op == query::Operator::OpGreater || op == query::Operator::OpGreaterEqual ||
         op == query::Operator::OpLess || op == query::Operator::OpLessEqual;
}

bool IsLower(query::Operator op) {
  return op == query::Operator::OpGreater || op == query::Operator::OpGreaterEqual;
}
bool IsInclusive(query::Operator op) {
  return op == query::Operator::OpGreaterEqual || op == query::Operator::OpLessEqual;
}

// The integer bounds that the range conditions of one composite key set together; `empty`
// when no integer can meet them all.
struct IntRange {
  std::optional<int64_t> lower, upper;
  bool empty = false;
};

// The range conditions of one key, all with integer operands, as one range: each condition's
// bound made inclusive, then the tightest of each side, so that the range is what every
// condition asks for.
IntRange TightestIntRange(const std::vector<const query::Condition*>& conds) {
  IntRange r;
  for (const auto* c : conds) {
    int64_t v = std::get<int64_t>(c->Operand);
    if (!IsInclusive(c->Op)) {
      const int64_t step = IsLower(c->Op) ? 1 : -1;
      if (__builtin_add_overflow(v, step, &v)) {
        r.empty = true;  // above the largest or below the smallest integer
        continue;
      }
    }
    if (IsLower(c->Op)) {
      r.lower = r.lower ? std::max(*r.lower, v) : v;
    } else {
      r.upper = r.upper ? std::min(*r.upper, v) : v;
    }
  }
  return r;
}

// Range conditions of one key with other operands (decimals, times, or a mix): a later bound of
// a side replaces the earlier and an inclusive mark once set stays; an exclusive integer or time
// bound moves by one (a time becomes its Unix seconds), an exclusive decimal cannot be moved.
// Only a range whose first bound is an integer can match stored values.
platform::Result<IntRange> FoldedRange(const std::vector<const query::Condition*>& conds) {
  std::optional<Operand> lower, upper;
  bool includeLower = false, includeUpper = false;
  for (const auto* c : conds) {
    if (IsLower(c->Op)) {
      lower = c->Operand;
      includeLower = includeLower || IsInclusive(c->Op);
    } else {
      upper = c->Operand;
      includeUpper = includeUpper || IsInclusive(c->Op);
    }
  }
  auto effective = [](const std::optional<Operand>& b, bool include,
                      int64_t step) -> platform::Result<std::optional<Operand>> {
    if (!b || include) return b;
    if (auto* i = std::get_if<int64_t>(&*b)) {
      int64_t v;
      if (__builtin_add_overflow(*i, step, &v)) return std::optional<Operand>();
      return Operand(v);
    }
    if (auto* t = std::get_if<query::Instant>(&*b)) return Operand(t->seconds + step);
    return platform::Err("not implemented");
  };
  auto lo = effective(lower, includeLower, +1);
  if (!lo) return std::unexpected(lo.error());
  auto hi = effective(upper, includeUpper, -1);
  if (!hi) return std::unexpected(hi.error());
  IntRange r;
  const Operand& first = lower ? *lower : *upper;
  if (!std::holds_alternative<int64_t>(first)) {
    r.empty = true;  // times and decimals are never compared with stored values
    return r;
  }
  // An integer range with a bound of another kind on its other side cannot be compared.
  for (const auto* b : {&*lo, &*hi}) {
    if (*b && !std::holds_alternative<int64_t>(**b)) return platform::Err("not implemented");
  }
  if (*lo) r.lower = std::get<int64_t>(**lo);
  if (*hi) r.upper = std::get<int64_t>(**hi);
  return r;
}

}  // namespace

std::string keyForEvent(std::string_view compositeKey, ByteView value, int64_t height,
                        uint32_t index) {
  return fmt::format("{}/{}/{}/{}", compositeKey, platform::AsStringView(value), height, index);
}

std::string keyForHeight(int64_t height, uint32_t index) {
  return fmt::format("{}/{}/{}/{}", kTxHeightKey, height, height, index);
}

Option IndexEvents(std::vector<std::string> compositeKeys) {
  return [keys = std::move(compositeKeys)](TxIndex& t) { t.compositeKeysToIndex_ = keys; };
}

Option IndexAllEvents() {
  return [](TxIndex& t) { t.indexAllEvents_ = true; };
}

TxIndex::TxIndex(std::shared_ptr<platform::kv::DB> store, std::vector<Option> options)
    : store_(std::move(store)) {
  types::InitCodec();
  for (auto& o : options) o(*this);
}

std::shared_ptr<TxIndex> NewTxIndex(std::shared_ptr<platform::kv::DB> store,
                                    std::vector<Option> options) {
  return std::make_shared<TxIndex>(std::move(store), std::move(options));
}

bool TxIndex::indexed(std::string_view compositeKey) const {
  return indexAllEvents_ || std::find(compositeKeysToIndex_.begin(), compositeKeysToIndex_.end(),
                                      compositeKey) != compositeKeysToIndex_.end();
}

platform::Result<void> TxIndex::write(platform::kv::Batch& batch, const types::TxResult& result) {
  const auto digest = platform::crypto::Sha256(result.Tx);
  const ByteView hash(digest);
  for (const auto& event : result.Result.Events) {
    if (event.Type.empty()) continue;
    for (const auto& attr : event.Attributes) {
      if (attr.Key.empty()) continue;
      const std::string compositeKey = event.Type + "." + platform::ToString(attr.Key);
      if (!indexed(compositeKey)) continue;
      const std::string key = keyForEvent(compositeKey, attr.Value, result.Height, result.Index);
      if (auto r = batch.Set(platform::AsBytes(key), hash); !r) return r;
    }
  }
  if (indexed(kTxHeightKey)) {
    const std::string key = keyForHeight(result.Height, result.Index);
    if (auto r = batch.Set(platform::AsBytes(key), hash); !r) return r;
  }
  auto raw = types::Cdc().MarshalBinaryBare(result);
  if (!raw) return std::unexpected(raw.error());
  return batch.Set(hash, *raw);
}

platform::Result<void> TxIndex::AddBatch(const Batch& b) {
  auto batch = store_->NewBatch();
  for (const auto& result : b.Ops) {
    if (!result) continue;
    if (auto r = write(*batch, *result); !r) {
      batch->Close();
      return r;
    }
  }
  return batch->WriteSync();
}

platform::Result<void> TxIndex::Index(const types::TxResult& result) {
  auto batch = store_->NewBatch();
  if (auto r = write(*batch, result); !r) {
    batch->Close();
    return r;
  }
  return batch->WriteSync();
}

platform::Result<TxResultPtr> TxIndex::Get(ByteView hash) {
  if (hash.empty()) return platform::Err(ErrorEmptyHash());
  auto raw = store_->Get(hash);
  if (!raw) throw platform::Panic(raw.error().Text());
  if (!*raw) return TxResultPtr{};
  auto result = std::make_shared<types::TxResult>();
  if (auto r = types::Cdc().UnmarshalBinaryBare(**raw, *result); !r) {
    return platform::Err("error reading TxResult: " + r.error().Text());
  }
  return TxResultPtr(std::move(result));
}

platform::Result<std::vector<TxResultPtr>> TxIndex::Search(const query::Query& q) {
  auto conditions = q.Conditions();
  if (!conditions) {
    return platform::Err(
        platform::Error::Wrap(conditions.error(), "error during parsing conditions from query"));
  }

  // A hash condition alone decides.
  for (const auto& c : *conditions) {
    if (c.CompositeKey != kTxHashKey) continue;
    const auto* text = std::get_if<std::string>(&c.Operand);
    auto hash = text ? platform::encoding::HexDecode(*text)
                     : platform::Result<Bytes>(platform::Err("tx.hash operand must be text"));
    if (!hash) {
      return platform::Err(
          platform::Error::Wrap(hash.error(), "error during searching for a hash in the query"));
    }
    auto res = Get(*hash);
    if (!res) {
      return platform::Err(platform::Error::Wrap(res.error(), "error while retrieving the result"));
    }
    if (!*res) return std::vector<TxResultPtr>{};
    return std::vector<TxResultPtr>{*res};
  }

  HashSet set;
  bool initialised = false;

  // Ranges first, one per composite key.
  std::map<std::string, std::vector<const query::Condition*>> ranges;
  std::vector<bool> skip(conditions->size(), false);
  for (size_t i = 0; i < conditions->size(); ++i) {
    const auto& c = (*conditions)[i];
    if (!IsRangeOp(c.Op)) continue;
    ranges[c.CompositeKey].push_back(&c);
    skip[i] = true;
  }
  for (const auto& [key, conds] : ranges) {
    if (initialised && set.empty()) break;
    const bool allInt = std::all_of(conds.begin(), conds.end(), [](const query::Condition* c) {
      return std::holds_alternative<int64_t>(c->Operand);
    });
    IntRange r;
    if (allInt) {
      r = TightestIntRange(conds);
    } else {
      auto folded = FoldedRange(conds);
      if (!folded) return std::unexpected(folded.error());
      r = *folded;
    }
    HashSet matches;
    if (!r.empty && !(r.lower && r.upper && *r.lower > *r.upper)) {
      auto walked = IteratePrefix(*store_, key + kSep, [&](std::string_view k, ByteView v) {
        if (!IsTagKey(k)) return platform::Result<void>();
        auto n = platform::gotext::ParseInt(ValueFromKey(k), 10, 64);
        if (!n) return platform::Result<void>();
        if ((r.lower && *n < *r.lower) || (r.upper && *n > *r.upper)) return platform::Result<void>();
        matches.emplace(Bytes(v.begin(), v.end()), Bytes(v.begin(), v.end()));
        return platform::Result<void>();
      });
      if (!walked) return std::unexpected(walked.error());
    }
    Intersect(set, initialised, std::move(matches));
  }

  // A height equality narrows the start keys of the other conditions.
  int64_t height = 0;
  for (const auto& c : *conditions) {
    if (c.CompositeKey == kTxHeightKey && c.Op == query::Operator::OpEqual) {
      const auto* h = std::get_if<int64_t>(&c.Operand);
      if (!h) return platform::Err("tx.height must be compared with an integer");
      height = *h;
      break;
    }
  }

  for (size_t i = 0; i < conditions->size(); ++i) {
    if (skip[i]) continue;
    if (initialised && set.empty()) break;
    const auto& c = (*conditions)[i];
    HashSet matches;
    auto collect = [&](ByteView v) { matches.emplace(Bytes(v.begin(), v.end()), Bytes(v.begin(), v.end())); };
    if (c.Op == query::Operator::OpEqual) {
      std::string start = c.CompositeKey + kSep + OperandText(c.Operand) + kSep;
      if (height > 0) start += std::to_string(height) + kSep;
      auto walked = IteratePrefix(*store_, start, [&](std::string_view, ByteView v) {
        collect(v);
        return platform::Result<void>();
      });
      if (!walked) return std::unexpected(walked.error());
    } else if (c.Op == query::Operator::OpContains) {
      auto walked = IteratePrefix(*store_, c.CompositeKey + kSep,
                                  [&](std::string_view k, ByteView v) -> platform::Result<void> {
                                    if (!IsTagKey(k)) return {};
                                    const auto* text = std::get_if<std::string>(&c.Operand);
                                    if (!text) return platform::Err("CONTAINS needs a text operand");
                                    if (ValueFromKey(k).find(*text) != std::string_view::npos) collect(v);
                                    return {};
                                  });
      if (!walked) return std::unexpected(walked.error());
    } else {
      return platform::Err("other operators should be handled already");
    }
    Intersect(set, initialised, std::move(matches));
  }

  std::vector<TxResultPtr> results;
  results.reserve(set.size());
  for (const auto& [hash, _] : set) {
    auto res = Get(hash);
    if (!res) {
      return platform::Err(platform::Error::Wrap(
          res.error(), fmt::format("failed to get Tx{{{}}}", platform::encoding::HexEncodeUpper(hash))));
    }
    if (*res) results.push_back(*res);
  }
  std::stable_sort(results.begin(), results.end(), [](const TxResultPtr& a, const TxResultPtr& b) {
    return a->Height != b->Height ? a->Height < b->Height : a->Index < b->Index;
  });
  return results;
}

}  // namespace engine::state::txindex::kv
