// Event queries: one or more conditions on event-map keys joined by AND, for example
//   tm.event = 'Tx' AND tx.height > 5 AND block.time >= TIME 2020-01-01T00:00:00Z
// Operators are <=, >=, <, >, =, CONTAINS and EXISTS; operands are quoted texts, integers,
// decimal numbers, TIME date-times and DATE dates. A parsed query never changes and may be used
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/libs/pubsub/events.h"
#include "engine/libs/pubsub/query/parser.h"
#include "engine/libs/pubsub/query/timeparse.h"

namespace engine::libs::pubsub::query {

enum class Operator : uint8_t {
  OpLessEqual = 0,
  OpGreaterEqual = 1,
  OpLess = 2,
  OpGreater = 3,
  OpEqual = 4,
  OpContains = 5,
  OpExists = 6,
};

// None (EXISTS), text, integer, floating-point number or an instant (TIME and DATE).
using OperandValue = std::variant<std::monostate, std::string, int64_t, double, Instant>;

struct Condition {
  std::string CompositeKey;
  Operator Op = Operator::OpEqual;
  OperandValue Operand;
};

class Query : public pubsub::Query {
 public:
  // Parses `s`; the error is the parse error text naming the farthest token.
  static platform::Result<std::shared_ptr<const Query>> New(const std::string& s);
  // As New; a parse error raises "failed to parse <s>: <error>".
  static std::shared_ptr<const Query> MustParse(const std::string& s);

  // The text as passed in.
  std::string String() const override { return str_; }
  // False without error for an event map with no keys. Conditions are evaluated in order and
  // the first that does not hold, or fails, decides.
  platform::Result<bool> Matches(const Events& events) const override;
  // The conditions in query order; an unreadable literal fails the whole call.
  platform::Result<std::vector<Condition>> Conditions() const;

  Query(std::string str, QueryParser parser);

 private:
  std::string str_;
  QueryParser parser_;
  // The conditions read once at parse time when every literal is readable; otherwise empty
  // and each call reads the tokens again (so an unreadable literal fails only when reached).
  std::optional<std::vector<Condition>> conditions_;
};

}  // namespace engine::libs::pubsub::query
