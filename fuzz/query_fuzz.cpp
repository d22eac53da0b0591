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
  for (auto& [k, v] : ev) ev[k + "x"] = v;
  (void)(*q)->Matches(ev);
  return 0;
}
