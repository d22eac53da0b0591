// Datastore queries: which keys (a prefix and filters), in which order, how many (offset and
// limit) and what of each entry (keys only, sizes). Results are pulled one entry at a time, so a
// query over a large store never holds it all unless it asks for an order. A query and its
// results are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::datastore {

struct Entry {
  std::string Key;
  Bytes Value;       // empty for keys-only queries
  int64_t Size = -1;  // the value's size when the query asked for sizes, else -1

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A filter keeps an entry when it returns true.
using Filter = std::function<bool(const Entry&)>;
// An order compares two entries: below zero when a comes first.
using Order = std::function<int(const Entry&, const Entry&)>;

enum class Op { kEqual, kNotEqual, kGreaterThan, kGreaterThanOrEqual, kLessThan, kLessThanOrEqual };

Filter FilterValueCompare(Op op, Bytes value);
Filter FilterKeyCompare(Op op, std::string key);
// Keeps keys that start with `prefix` as text.
Filter FilterKeyPrefix(std::string prefix);

Order OrderByKey();
Order OrderByKeyDescending();
Order OrderByValue();
Order OrderByValueDescending();
// Orders by `fn`, then by key to make the order total.
Order OrderByFunction(std::function<int(const Entry&, const Entry&)> fn);

struct Query {
  // Only keys below this key ("/" or empty: every key). "/a" matches "/a/b", never "/ab".
  std::string Prefix;
  std::vector<Filter> Filters;
  // Applied as a whole: the first order that tells two entries apart decides.
  std::vector<Order> Orders;
  int64_t Limit = 0;   // 0: no limit
  int64_t Offset = 0;  // entries skipped after filtering and ordering
  bool KeysOnly = false;
  bool ReturnsSizes = false;

  // "SELECT keys,vals FROM \"/a\" FILTER [2] ORDER [1] OFFSET 1 LIMIT 2", for logs.
  std::string String() const;
};

// A stream of entries. Next gives the next entry or none at the end; after an error or the end
// it keeps giving the same answer. Close releases what the stream holds; it is idempotent.
class Results {
 public:
  virtual ~Results() = default;
  virtual Result<std::optional<Entry>> Next() = 0;
  virtual void Close() {}
  // Every remaining entry.
  Result<std::vector<Entry>> Rest();
};

// Results from a pull function.
std::unique_ptr<Results> ResultsFromFunction(std::function<Result<std::optional<Entry>>()> next);
// Results from a list.
std::unique_ptr<Results> ResultsFromEntries(std::vector<Entry> entries);

// Whether `key` is below the query prefix `prefix` (cleaned; "/" matches every key).
bool MatchesPrefix(const std::string& prefix, const std::string& key);

// Applies the whole query to `source`, whose entries may be any superset of the matching ones
// in any order: prefix, filters, orders (materialising the stream only when there are orders),
// offset, limit, keys-only and sizes.
std::unique_ptr<Results> NaiveQueryApply(const Query& q, std::unique_ptr<Results> source);

}  // namespace platform::datastore
