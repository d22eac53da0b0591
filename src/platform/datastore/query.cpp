#include "platform/datastore/query.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/datastore/key.h"

namespace platform::datastore {
namespace {

bool Apply(Op op, int cmp) {
  switch (op) {
    case Op::kEqual:
      return cmp == 0;
    case Op::kNotEqual:
      return cmp != 0;
    case Op::kGreaterThan:
      return cmp > 0;
    case Op::kGreaterThanOrEqual:
      return cmp >= 0;
    case Op::kLessThan:
      return cmp < 0;
    case Op::kLessThanOrEqual:
      return cmp <= 0;
  }
  return false;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

class FuncResults final : public Results {
 public:
  explicit FuncResults(std::function<Result<std::optional<Entry>>()> next)
      : next_(std::move(next)) {}
  Result<std::optional<Entry>> Next() override {
    if (done_) return done_.value();
    auto r = next_();
    if (!r || !r->has_value()) {
      done_ = r;
      next_ = nullptr;
    }
    return r;
  }
  void Close() override {
    next_ = nullptr;
    if (!done_) done_ = Result<std::optional<Entry>>(std::nullopt);
  }

 private:
  std::function<Result<std::optional<Entry>>()> next_;
  std::optional<Result<std::optional<Entry>>> done_;
};

}  // namespace

Filter FilterValueCompare(Op op, Bytes value) {
  return [op, value = std::move(value)](const Entry& e) {
    return Apply(op, Compare(e.Value, value));
  };
}

Filter FilterKeyCompare(Op op, std::string key) {
  return [op, key = std::move(key)](const Entry& e) { return Apply(op, Sign(e.Key.compare(key))); };
}

Filter FilterKeyPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](const Entry& e) { return e.Key.starts_with(prefix); };
}

Order OrderByKey() {
  return [](const Entry& a, const Entry& b) {
    auto c = Key::Raw(a.Key) <=> Key::Raw(b.Key);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
}

Order OrderByKeyDescending() {
  return [](const Entry& a, const Entry& b) { return -OrderByKey()(a, b); };
}

Order OrderByValue() { return [](const Entry& a, const Entry& b) { return Compare(a.Value, b.Value); }; }

Order OrderByValueDescending() {
  return [](const Entry& a, const Entry& b) { return -Compare(a.Value, b.Value); };
}

Order OrderByFunction(std::function<int(const Entry&, const Entry&)> fn) {
  return [fn = std::move(fn)](const Entry& a, const Entry& b) {
    int c = fn(a, b);
    return c != 0 ? c : OrderByKey()(a, b);
  };
}

std::string Query::String() const {
  std::string s = KeysOnly ? "SELECT keys" : "SELECT keys,vals";
  if (!Prefix.empty()) s += fmt::format(" FROM \"{}\"", Prefix);
  if (!Filters.empty()) s += fmt::format(" FILTER [{}]", Filters.size());
  if (!Orders.empty()) s += fmt::format(" ORDER [{}]", Orders.size());
  if (Offset > 0) s += fmt::format(" OFFSET {}", Offset);
  if (Limit > 0) s += fmt::format(" LIMIT {}", Limit);
  return s;
}

Result<std::vector<Entry>> Results::Rest() {
  std::vector<Entry> out;
  for (;;) {
    auto e = Next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return out;
    out.push_back(std::move(**e));
  }
}

std::unique_ptr<Results> ResultsFromFunction(std::function<Result<std::optional<Entry>>()> next) {
  return std::make_unique<FuncResults>(std::move(next));
}

std::unique_ptr<Results> ResultsFromEntries(std::vector<Entry> entries) {
  auto list = std::make_shared<std::vector<Entry>>(std::move(entries));
  size_t i = 0;
  return ResultsFromFunction([list, i]() mutable -> Result<std::optional<Entry>> {
    if (i >= list->size()) return std::optional<Entry>();
    return std::optional<Entry>(std::move((*list)[i++]));
  });
}

bool MatchesPrefix(const std::string& prefix, const std::string& key) {
  if (prefix.empty() || prefix == "/") return true;
  return key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == '/';
}

std::unique_ptr<Results> NaiveQueryApply(const Query& q, std::unique_ptr<Results> source) {
  std::string prefix = q.Prefix.empty() ? "/" : CleanKey(q.Prefix);
  std::shared_ptr<Results> src(std::move(source));
  auto filters = q.Filters;
  // Pulls the next entry that passes the prefix and the filters.
  auto pull = [src, prefix, filters]() -> Result<std::optional<Entry>> {
    for (;;) {
      auto e = src->Next();
      if (!e || !*e) return e;
      if (!MatchesPrefix(prefix, (*e)->Key)) continue;
      bool keep = true;
      for (const Filter& f : filters) keep = keep && f(**e);
      if (keep) return e;
    }
  };
  std::function<Result<std::optional<Entry>>()> next = pull;
  if (!q.Orders.empty()) {
    // Ordering needs every entry: gather them on the first pull.
    auto orders = q.Orders;
    auto sorted = std::make_shared<std::optional<std::vector<Entry>>>();
    size_t i = 0;
    next = [pull, orders, sorted, i]() mutable -> Result<std::optional<Entry>> {
      if (!*sorted) {
        std::vector<Entry> all;
        for (;;) {
          auto e = pull();
          if (!e) return std::unexpected(e.error());
          if (!*e) break;
          all.push_back(std::move(**e));
        }
        std::stable_sort(all.begin(), all.end(), [&](const Entry& a, const Entry& b) {
          for (const Order& o : orders) {
            int c = o(a, b);
            if (c != 0) return c < 0;
          }
          return false;
        });
        *sorted = std::move(all);
      }
      if (i >= (*sorted)->size()) return std::optional<Entry>();
      return std::optional<Entry>(std::move((**sorted)[i++]));
    };
  }
  int64_t skip = q.Offset;
  int64_t left = q.Limit > 0 ? q.Limit : -1;
  bool keysOnly = q.KeysOnly, sizes = q.ReturnsSizes;
  return ResultsFromFunction(
      [next, skip, left, keysOnly, sizes, src]() mutable -> Result<std::optional<Entry>> {
        if (left == 0) {
          src->Close();
          return std::optional<Entry>();
        }
        for (;;) {
          auto e = next();
          if (!e || !*e) return e;
          if (skip > 0) {
            --skip;
            continue;
          }
          if (left > 0) --left;
          if (sizes && (*e)->Size < 0) (*e)->Size = static_cast<int64_t>((*e)->Value.size());
          if (!sizes) (*e)->Size = -1;
          if (keysOnly) (*e)->Value.clear();
          return e;
        }
      });
}

}  // namespace platform::datastore
