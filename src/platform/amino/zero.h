// The zero value of a record as its decoders produce it. Include amino.h rather than this header.
#pragma once

#include <tuple>

#include "platform/amino/fields.h"

namespace platform::amino {

// Sets every declared field of a record to the zero value of its type, nested records held by
// value field by field. An absent field means the zero value on the wire, never an initial
// value the C++ declaration gives a member for construction in code (a proposal's POL round of
// -1): decoders start from here, so an explicit 0 and an absent field read back alike.
template <class M>
void ZeroValue(M& m) {
  if constexpr (Record<M>) {
    std::apply([&](const auto&... f) { (ZeroValue(m.*(f.member)), ...); }, kFieldsOf<M>.fields);
  } else {
    m = M{};
  }
}

}  // namespace platform::amino
