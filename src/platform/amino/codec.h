// The Amino codec: a registry of interfaces and concrete types under their names, and the
// binary and JSON encoders and decoders that consult it.
//
// A codec is filled by explicit registration calls at start (RegisterInterface,
// RegisterConcrete), then sealed; after that it is only read and any thread may use it.
// Registering after Seal, or a name, type or prefix twice, is a programming error (Panic).
//
// Forms:
// - binary bare: a registered concrete value is its 4 prefix bytes followed by its bare
//   encoding (the fields of a record; the value encoding of anything else); a record is its
//   fields; a list of records or byte strings is a repeated field 1; a number is its varint.
// - binary length-prefixed: the varint length of the bare form, then the bare form.
// - JSON: records as objects in declared field order; 64-bit integers as decimal strings;
//   byte strings in Base64; times in RFC 3339 (UTC, nanoseconds, trailing zeros dropped);
//   registered concrete values (at top level and behind interfaces) wrapped as
//   {"type": name, "value": ...}. An empty list or byte string is null unless it is held in a
//   std::optional (Go's nil versus empty slice).
// - a std::shared_ptr to a value that is not behind an interface (a Go pointer to a record) is
//   its value when set; when null it is left out of the binary form and null in JSON.
//
// The JSON traits live in json.h; the template members are defined in amino.h; include that
// header to use them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/amino/fields.h"
#include "platform/amino/prefix.h"
#include "platform/amino/wire.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace platform::json {
class Writer;
struct Node;
}  // namespace platform::json

namespace platform::amino {

class Codec;

namespace detail {
// A small number per C++ type, handed out on first use, that indexes a codec's registrations
// without hashing the type's name.
size_t NextTypeSlot();
template <class T>
size_t TypeSlot() {
  static const size_t slot = NextTypeSlot();
  return slot;
}
}  // namespace detail

// What the codec knows of one registered concrete type. The functions work on a `const void*`
// (or produce a value) of the registered type.
struct ConcreteInfo {
  std::string name;
  Disfix disfix;
  std::type_index type = typeid(void);
  // Bare binary encoding (without prefix bytes).
  Result<void> (*encode_bare)(const Codec&, const void*, Bytes&) = nullptr;
  // Decodes the bare encoding into a new value; null when the type does not derive from
  // Registered (it can then only be decoded at top level, not behind an interface).
  Result<std::shared_ptr<Registered>> (*decode_bare)(const Codec&, ByteView) = nullptr;
  // The JSON of the value without the {"type","value"} wrapper.
  void (*encode_json)(const Codec&, const void*, json::Writer&) = nullptr;
  // Decodes the JSON value (without the wrapper) into a new value; null as for decode_bare.
  Result<std::shared_ptr<Registered>> (*decode_json)(const Codec&, const json::Node&) = nullptr;
};

class Codec {
 public:
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Records an interface type I (deriving from Registered) under a name, for error texts.
  template <class I>
  void RegisterInterface(std::string name);
  // Registers the concrete type T under `name`; its prefix bytes follow from the name.
  template <class T>
  void RegisterConcrete(std::string name);
  // Ends registration.
  void Seal() { sealed_ = true; }
  bool Sealed() const { return sealed_; }

  const ConcreteInfo* LookupType(std::type_index t) const;
  // As LookupType(typeid(T)), for a type known at compile time.
  template <class T>
  const ConcreteInfo* LookupTypeOf() const {
    if (by_slot_.empty()) return nullptr;
    const size_t slot = detail::TypeSlot<T>();
    return slot < by_slot_.size() ? by_slot_[slot] : nullptr;
  }
  const ConcreteInfo* LookupPrefix(const PrefixBytes& p) const;
  const ConcreteInfo* LookupName(std::string_view name) const;
  // The registered name of an interface type, or its C++ name when it was not registered.
  std::string InterfaceName(std::type_index t) const;

  template <class T>
  Result<Bytes> MarshalBinaryBare(const T& v) const;
  template <class T>
  Result<Bytes> MarshalBinaryLengthPrefixed(const T& v) const;
  // Decoding replaces `out` wholly; on error `out` holds an unspecified valid value.
  template <class T>
  Result<void> UnmarshalBinaryBare(ByteView bz, T& out) const;
  template <class T>
  Result<void> UnmarshalBinaryLengthPrefixed(ByteView bz, T& out) const;
  template <class T>
  Result<std::string> MarshalJSON(const T& v) const;
  // As MarshalJSON, indented as Go's json.MarshalIndent does.
  template <class T>
  Result<std::string> MarshalJSONIndent(const T& v, std::string_view prefix,
                                        std::string_view indent) const;
  // Decoding replaces `out` wholly; on error `out` holds an unspecified valid value.
  template <class T>
  Result<void> UnmarshalJSON(std::string_view text, T& out) const;

  // As above, but an encoding failure raises platform::Panic with the error's text.
  template <class T>
  Bytes MustMarshalBinaryBare(const T& v) const;
  template <class T>
  Bytes MustMarshalBinaryLengthPrefixed(const T& v) const;
  template <class T>
  std::string MustMarshalJSON(const T& v) const;

 private:
  void Add(std::unique_ptr<ConcreteInfo> info, size_t slot);
  void CheckOpen(std::string_view what) const;

  bool sealed_ = false;
  std::vector<std::unique_ptr<ConcreteInfo>> concretes_;
  std::unordered_map<std::type_index, const ConcreteInfo*> by_type_;
  std::vector<const ConcreteInfo*> by_slot_;  // by detail::TypeSlot of the registered type
  std::map<PrefixBytes, const ConcreteInfo*> by_prefix_;
  std::map<std::string, const ConcreteInfo*, std::less<>> by_name_;
  std::unordered_map<std::type_index, std::string> interfaces_;
};

}  // namespace platform::amino
