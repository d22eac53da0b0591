#include "engine/libs/kv/kv.h"

#include <algorithm>

#include "platform/proto/json_read.h"
#include "platform/proto/message.h"
#include "platform/proto/registry.h"

namespace engine::libs::kv {

ZULN_PROTO_RECORD_DEFINE(Pair)
ZULN_PROTO_RECORD_DEFINE(KI64Pair)

std::string Pair::MarshalJSON() const { return platform::proto::MarshalJSON(*this); }
platform::Result<void> Pair::UnmarshalJSON(std::string_view json) {
  return platform::proto::UnmarshalJSON(*this, json);
}
std::string KI64Pair::MarshalJSON() const { return platform::proto::MarshalJSON(*this); }
platform::Result<void> KI64Pair::UnmarshalJSON(std::string_view json) {
  return platform::proto::UnmarshalJSON(*this, json);
}

namespace {
bool PairLess(const Pair& a, const Pair& b) {
  int c = platform::Compare(a.Key, b.Key);
  if (c != 0) return c < 0;
  return platform::Compare(a.Value, b.Value) < 0;
}
}  // namespace

bool Pairs::Less(size_t i, size_t j) const { return PairLess(items[i], items[j]); }

void Pairs::Sort() { std::stable_sort(items.begin(), items.end(), PairLess); }

void RegisterTypes() {
  constexpr std::string_view kFile = "libs/kv/types.proto";
  platform::proto::RegisterType(std::string(Pair::kFullName), {std::string(kFile), 0});
  platform::proto::RegisterType(std::string(KI64Pair::kFullName), {std::string(kFile), 1});
  platform::proto::RegisterFile(std::string(kFile),
                                {std::string(Pair::kFullName), std::string(KI64Pair::kFullName)});
}

}  // namespace engine::libs::kv
