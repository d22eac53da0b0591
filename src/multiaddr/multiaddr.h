// Multiaddresses: self-describing network addresses, a sequence of components each naming a
// protocol of the registry (protocol.h) and, for most protocols, carrying a value. The binary
// form is what a value stores; text is produced on demand.
//
// `Multiaddr` and `Component` are immutable values built only by the constructors below (or by
// the Unmarshal operations, which replace the whole value), so a value always holds a valid
// binary form. Copies share one immutable buffer, and the split operations return views into
// their input's buffer instead of copies. Values may be shared between threads freely.
//
// Operations without an error result raise platform::Panic where the address cannot be what
// they need; on values from the constructors only the cases documented below can happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multiaddr/protocol.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace multiaddr {

class Component;

// "protocol not found in multiaddr"; compare with Error::Is.
const platform::Error& ErrProtocolNotFound();

class Multiaddr {
 public:
  // The empty multiaddress (what Join of no element gives). Its text form is "".
  Multiaddr() = default;

  platform::ByteView Bytes() const { return {data(), len_}; }
  bool empty() const { return len_ == 0; }

  // Text form: "/ip4/1.2.3.4/tcp/80".
  std::string String() const;
  platform::Bytes MarshalBinary() const;
  std::string MarshalText() const { return String(); }
  // The text as a JSON string.
  std::string MarshalJSON() const;
  // Replace the value; on error the value is unchanged.
  platform::Result<void> UnmarshalBinary(platform::ByteView data);
  platform::Result<void> UnmarshalText(std::string_view text);
  platform::Result<void> UnmarshalJSON(std::string_view json);

  bool Equal(const Multiaddr& o) const;
  bool operator==(const Multiaddr& o) const { return Equal(o); }

  // The protocol of each component, in order.
  std::vector<Protocol> Protocols() const;
  // This address followed by `o`.
  Multiaddr Encapsulate(const Multiaddr& o) const;
  // Everything before the last occurrence of o's text in this address's text: none when it
  // occurs at the start, an equal copy when it does not occur. The match is textual and need not
  // fall on a component boundary; when the text before it does not parse, raises
  // "Multiaddr.Decapsulate incorrect byte boundaries.".
  std::optional<Multiaddr> Decapsulate(const Multiaddr& o) const;
  // The value text of the first component with that protocol code, or ErrProtocolNotFound.
  platform::Result<std::string> ValueForProtocol(int code) const;

 private:
  friend class Component;
  friend struct ComponentReader;
  friend platform::Result<Component> NewComponent(std::string_view name, std::string_view value);
  friend platform::Result<Multiaddr> NewMultiaddrBytes(platform::Bytes b);
  friend platform::Result<Multiaddr> NewMultiaddr(std::string_view s);
  friend Multiaddr Join(const std::vector<Multiaddr>& parts);
  friend std::pair<std::optional<Component>, std::optional<Multiaddr>> SplitFirst(const Multiaddr&);
  friend std::pair<std::optional<Multiaddr>, std::optional<Component>> SplitLast(const Multiaddr&);
  friend std::pair<std::optional<Multiaddr>, std::optional<Multiaddr>> SplitFunc(
      const Multiaddr&, const std::function<bool(const Component&)>&);
  friend std::vector<Component> Split(const Multiaddr& m);

  Multiaddr(std::shared_ptr<const platform::Bytes> buf, uint32_t off, uint32_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}
  static Multiaddr Adopt(platform::Bytes b);
  Multiaddr Slice(size_t from, size_t to) const { return {buf_, uint32_t(off_ + from), uint32_t(to - from)}; }
  const uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }

  std::shared_ptr<const platform::Bytes> buf_;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// One component: a multiaddress of exactly one component, with its protocol at hand.
class Component {
 public:
  Component() = default;

  platform::ByteView Bytes() const { return addr_.Bytes(); }
  const ::multiaddr::Protocol& Protocol() const { return *proto_; }
  // The value bytes (after the code and any length prefix).
  platform::ByteView RawValue() const { return Bytes().subspan(offset_); }
  // The value text ("" for a value-less protocol); raises a Panic carrying the transcoder's
  // error when the value cannot be rendered (possible only after UnmarshalBinary, which does not
  // validate).
  std::string Value() const;

  std::string String() const;
  platform::Bytes MarshalBinary() const { return addr_.MarshalBinary(); }
  std::string MarshalText() const { return String(); }
  std::string MarshalJSON() const;
  // Reads the first component of `data` (later bytes are ignored; the value is not validated).
  platform::Result<void> UnmarshalBinary(platform::ByteView data);
  // Parses a whole address and keeps its first component.
  platform::Result<void> UnmarshalText(std::string_view text);
  platform::Result<void> UnmarshalJSON(std::string_view json);

  bool Equal(const Multiaddr& o) const { return addr_.Equal(o); }
  bool operator==(const Component& o) const { return addr_.Equal(o.addr_); }
  std::vector<::multiaddr::Protocol> Protocols() const { return {*proto_}; }
  Multiaddr Encapsulate(const Multiaddr& o) const { return addr_.Encapsulate(o); }
  // None when o is this component; otherwise this component unchanged.
  std::optional<Multiaddr> Decapsulate(const Multiaddr& o) const;
  platform::Result<std::string> ValueForProtocol(int code) const;

  // The component as a one-component address (shares the storage).
  const Multiaddr& AsMultiaddr() const { return addr_; }
  operator const Multiaddr&() const { return addr_; }  // NOLINT: a component is an address

 private:
  friend platform::Result<Component> NewComponent(std::string_view name, std::string_view value);
  friend struct ComponentReader;
  Component(Multiaddr addr, const ::multiaddr::Protocol* proto, uint32_t offset)
      : addr_(std::move(addr)), proto_(proto), offset_(offset) {}

  Multiaddr addr_;
  const ::multiaddr::Protocol* proto_ = &ProtocolWithCode(0);
  uint32_t offset_ = 0;
};

// Parses the text form. Errors begin with "failed to parse multiaddr %q: ".
platform::Result<Multiaddr> NewMultiaddr(std::string_view s);
// Validates a binary form and keeps the bytes. Errors: "empty multiaddr", the varint errors,
// "no protocol with code %d", "invalid value for size %d", the validators' errors.
platform::Result<Multiaddr> NewMultiaddrBytes(platform::Bytes b);
inline platform::Result<Multiaddr> NewMultiaddrBytes(platform::ByteView b) {
  return NewMultiaddrBytes(platform::Bytes(b.begin(), b.end()));
}
// As the constructors, but an error raises "multiaddr failed to parse: %s".
Multiaddr Cast(platform::ByteView b);
Multiaddr StringCast(std::string_view s);
// One component from a protocol name (aliases included) and a value text. Errors:
// "unsupported protocol: %s", "protocol %s doesn't take a value", the transcoder's own.
platform::Result<Component> NewComponent(std::string_view name, std::string_view value);

// The components, each a view of the input; a Component input gives itself.
std::vector<Component> Split(const Multiaddr& m);
// The concatenation; one element gives that element, none the empty address.
Multiaddr Join(const std::vector<Multiaddr>& parts);
// First component and the rest (none when nothing follows); (none, none) for the empty address.
std::pair<std::optional<Component>, std::optional<Multiaddr>> SplitFirst(const Multiaddr& m);
// What comes before the last component (none when it is the only one) and the last component.
std::pair<std::optional<Multiaddr>, std::optional<Component>> SplitLast(const Multiaddr& m);
// Splits in front of the first component for which `pred` holds: (the input, none) when none
// does, (none, the input) when the first does.
std::pair<std::optional<Multiaddr>, std::optional<Multiaddr>> SplitFunc(
    const Multiaddr& m, const std::function<bool(const Component&)>& pred);
// Calls `cb` with each component in order until it returns false.
void ForEach(const Multiaddr& m, const std::function<bool(const Component&)>& cb);

}  // namespace multiaddr
