// The text of a trace-record enum value: its name, or its number in decimal when the schema
// gives the number no name (a record read from a newer writer may carry such values).
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace pb {

template <class E>
std::string EnumValueName(E v) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* vd = d->FindValueByNumber(static_cast<int>(v))) return vd->name();
  return std::to_string(static_cast<int>(v));
}

}  // namespace pb
