// Event query parser and evaluator on arbitrary text: parsing must never crash, and a query
// that parses must answer Conditions and Matches with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/libs/pubsub/query/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto q = engine::libs::pubsub::query::Query::New(text);
  if (!q) return 0;
  (void)(*q)->Conditions();
  engine::libs::pubsub::Events ev{{"tm.event", {"Tx", "12"}}, {"tx.height", {"5.5", "2020-01-01"}},
                                  {"a", {"2020-01-01T00:00:00Z", "x"}}};
  // Each event again under a longer name. Inserting into the map while walking it would visit
  // the new names too and never end, so they are collected first.
  engine::libs::pubsub::Events longer;
  for (const auto& [k, v] : ev) longer[k + "x"] = v;
  ev.merge(longer);
  (void)(*q)->Matches(ev);
  return 0;
}
