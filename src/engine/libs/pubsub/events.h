// Event maps and the query interface of the publish/subscribe server. An event map takes a
// text key ("tm.event", "tx.hash", or an event type and an attribute joined by a dot) to its
// list of values. A `Query` decides whether an event map is wanted; two queries with the same
// text are the same query for the server. Queries are immutable and safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace engine::libs::pubsub {

using Events = std::map<std::string, std::vector<std::string>>;

class Query {
 public:
  virtual ~Query() = default;
  virtual platform::Result<bool> Matches(const Events& events) const = 0;
  virtual std::string String() const = 0;
};
using QueryPtr = std::shared_ptr<const Query>;

}  // namespace engine::libs::pubsub
