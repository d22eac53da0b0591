// The Amino JSON form of `Dec`: the quoted decimal text with 18 fraction digits
// ("1.500000000000000000"; "0" for an unset value), read back by the decimal parser. The binary
// form stays the raw scaled digits of MarshalAmino. Include this header wherever a record
// holding a `Dec` is encoded to or decoded from Amino JSON, beside amino.h, so that every such
// encoder sees the same form.
#pragma once

#include "framework/types/dec.h"
#include "platform/amino/json.h"

namespace platform::amino {

template <>
struct Json<framework::types::Dec> {
  static bool IsEmpty(const framework::types::Dec& v) { return v.IsNil(); }
  static void Encode(const Codec&, const framework::types::Dec& v, json::Writer& w) { w.Raw(v.MarshalJSON()); }
  static Result<void> Decode(const Codec&, const json::Node& n, framework::types::Dec& v) {
    v = framework::types::Dec();
    if (n.IsNull()) return {};
    return v.UnmarshalJSON(n.raw);
  }
};

}  // namespace platform::amino
