// Field-table protobuf codec. A record declares its fields once, as a static `Fields()` tuple of
// `Field<&Record::Member>{number, "schema_name", "Member", "jsonName"}` in ascending field-number
// order, plus `kName` (its message name) and a `Bytes XXX_unrecognized` member. Every codec here
// reads that declaration: size, encoding written from the end of an exactly sized buffer,
// decoding that keeps unknown fields whole, equality, the compact text form and the protobuf
// JSON mapping.
//
// Member types select the wire kind: signed and unsigned 32/64-bit integers and enumerations
// (varint, two's complement, no zig-zag), bool, std::string, Bytes, a nested record held in place
// (always written), std::optional<record> (written when present), std::vector<record> and
// std::vector<std::string> (one occurrence per element), Time (standard Timestamp, always
// written) and std::chrono::nanoseconds (standard Duration, always written).
//
// An envelope record instead holds `Value`, a std::variant of std::monostate and wrapper records;
// each wrapper declares kNumber, kName (schema name), kMember, kJSON and `Inner(w)`, giving its
// std::optional<inner record>.
//
// Include this header only from .cpp files that instantiate the codec for their records.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "platform/json/writer.h"
#include "platform/proto/field.h"
#include "platform/proto/wire.h"

namespace platform::proto {

namespace detail {

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using type = T;
};
template <auto Ptr>
using MemberType = typename MemberOf<decltype(Ptr)>::type;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Byte strings are a kind of their own, not a list.
template <>
struct IsVector<std::vector<uint8_t>> : std::false_type {};

}  // namespace detail

template <class T>
concept Record = requires { T::kName; T::Fields(); };
template <class T>
concept EnvelopeRecord = requires(T t) {
  T::kName;
  t.Value;
  T::kEnvelope;
};
template <class T>
concept AnyRecord = Record<T> || EnvelopeRecord<T>;

template <class T>
constexpr bool kIsVarint = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
constexpr uint64_t ToWire(T v) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
constexpr T FromWire(uint64_t w) {
  if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<std::make_unsigned_t<U>>(w)));
  } else {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(w));
  }
}

template <class T>
constexpr int WireTypeOf() {
  if constexpr (kIsVarint<T> || std::is_same_v<T, bool>) {
    return 0;
  } else {
    return 2;
  }
}

constexpr uint64_t Key(int32_t number, int wire) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire);
}

template <class M, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](auto... field) { (f(field), ...); }, M::Fields());
}

// Calls f for each field from the last to the first; f returns false to stop.
template <class M, class F>
constexpr void ForEachFieldReverse(F&& f) {
  constexpr auto fields = M::Fields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)(f(std::get<n - 1 - I>(fields)) && ...);
  }(std::make_index_sequence<n>{});
}

// Calls f with a default-constructed value of each wrapper alternative of variant V.
template <class V, class F>
constexpr void ForEachKind(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::variant_alternative_t<I + 1, V>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<V> - 1>{});
}

// ---------------------------------------------------------------------------------------------
// Size

template <AnyRecord M>
size_t Size(const M& m);

inline size_t TimeSize(const Time& t) {
  if (!CheckTimestamp(t.seconds, t.nanos)) return 0;  // counted as an empty Timestamp
  size_t n = 0;
  if (t.seconds != 0) n += 1 + SizeVarint(static_cast<uint64_t>(t.seconds));
  if (t.nanos != 0) n += 1 + SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(t.nanos)));
  return n;
}

inline size_t DurationSize(std::chrono::nanoseconds d) {
  int64_t s;
  int32_t ns;
  DurationToParts(d, s, ns);
  size_t n = 0;
  if (s != 0) n += 1 + SizeVarint(static_cast<uint64_t>(s));
  if (ns != 0) n += 1 + SizeVarint(static_cast<uint64_t>(static_cast<int64_t>(ns)));
  return n;
}

template <class T>
size_t ValueSize(size_t key_len, const T& v) {
  if constexpr (kIsVarint<T>) {
    return v == T{} ? 0 : key_len + SizeVarint(ToWire(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? key_len + 1 : 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty() ? 0 : key_len + SizeVarint(v.size()) + v.size();
  } else if constexpr (std::is_same_v<T, Time>) {
    size_t l = TimeSize(v);
    return key_len + SizeVarint(l) + l;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    size_t l = DurationSize(v);
    return key_len + SizeVarint(l) + l;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return 0;
    size_t l = Size(*v);
    return key_len + SizeVarint(l) + l;
  } else if constexpr (detail::IsVector<T>::value) {
    size_t n = 0;
    for (const auto& e : v) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        n += key_len + SizeVarint(e.size()) + e.size();
      } else {
        size_t l = Size(e);
        n += key_len + SizeVarint(l) + l;
      }
    }
    return n;
  } else {
    static_assert(AnyRecord<T>);
    size_t l = Size(v);
    return key_len + SizeVarint(l) + l;
  }
}

template <AnyRecord M>
size_t Size(const M& m) {
  size_t n = m.XXX_unrecognized.size();
  if constexpr (EnvelopeRecord<M>) {
    std::visit(
        [&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (!std::is_same_v<W, std::monostate>) {
            const auto& inner = W::Inner(w);
            if (inner) {
              size_t l = Size(*inner);
              n += SizeVarint(Key(W::kNumber, 2)) + SizeVarint(l) + l;
            }
          }
        },
        m.Value);
  } else {
    ForEachField<M>([&]<auto P>(Field<P> f) {
      using T = detail::MemberType<P>;
      n += ValueSize(SizeVarint(Key(f.number, WireTypeOf<T>())), m.*P);
    });
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Encoding, written from the end of the buffer

template <AnyRecord M>
Result<size_t> MarshalToSizedBuffer(const M& m, uint8_t* buf, size_t len);

inline size_t PutKey(uint8_t* buf, size_t i, int32_t number, int wire) {
  return EncodeVarint(buf, i, Key(number, wire));
}

inline size_t PutBytes(uint8_t* buf, size_t i, const void* data, size_t n) {
  i -= n;
  if (n) std::memcpy(buf + i, data, n);
  return EncodeVarint(buf, i, n);
}

inline Result<size_t> PutTime(uint8_t* buf, size_t i, const Time& t) {
  if (auto ok = CheckTimestamp(t.seconds, t.nanos); !ok) return std::unexpected(ok.error());
  size_t end = i;
  if (t.nanos != 0) {
    i = EncodeVarint(buf, i, static_cast<uint64_t>(static_cast<int64_t>(t.nanos)));
    buf[--i] = 0x10;
  }
  if (t.seconds != 0) {
    i = EncodeVarint(buf, i, static_cast<uint64_t>(t.seconds));
    buf[--i] = 0x08;
  }
  return EncodeVarint(buf, i, end - i);
}

inline size_t PutDuration(uint8_t* buf, size_t i, std::chrono::nanoseconds d) {
  int64_t s;
  int32_t ns;
  DurationToParts(d, s, ns);
  size_t end = i;
  if (ns != 0) {
    i = EncodeVarint(buf, i, static_cast<uint64_t>(static_cast<int64_t>(ns)));
    buf[--i] = 0x10;
  }
  if (s != 0) {
    i = EncodeVarint(buf, i, static_cast<uint64_t>(s));
    buf[--i] = 0x08;
  }
  return EncodeVarint(buf, i, end - i);
}

// Writes one nested record with its length and key in front of buf[i].
template <AnyRecord T>
Result<size_t> PutNested(uint8_t* buf, size_t i, int32_t number, const T& v) {
  auto n = MarshalToSizedBuffer(v, buf, i);
  if (!n) return std::unexpected(n.error());
  i -= *n;
  i = EncodeVarint(buf, i, *n);
  return PutKey(buf, i, number, 2);
}

template <class T>
Result<size_t> PutValue(uint8_t* buf, size_t i, int32_t number, const T& v) {
  if constexpr (kIsVarint<T>) {
    if (v == T{}) return i;
    i = EncodeVarint(buf, i, ToWire(v));
    return PutKey(buf, i, number, 0);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v) return i;
    buf[--i] = 1;
    return PutKey(buf, i, number, 0);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    if (v.empty()) return i;
    i = PutBytes(buf, i, v.data(), v.size());
    return PutKey(buf, i, number, 2);
  } else if constexpr (std::is_same_v<T, Time>) {
    auto r = PutTime(buf, i, v);
    if (!r) return r;
    return PutKey(buf, *r, number, 2);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    i = PutDuration(buf, i, v);
    return PutKey(buf, i, number, 2);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return i;
    return PutNested(buf, i, number, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        i = PutBytes(buf, i, it->data(), it->size());
        i = PutKey(buf, i, number, 2);
      } else {
        auto r = PutNested(buf, i, number, *it);
        if (!r) return r;
        i = *r;
      }
    }
    return i;
  } else {
    return PutNested(buf, i, number, v);
  }
}

template <AnyRecord M>
Result<size_t> MarshalToSizedBuffer(const M& m, uint8_t* buf, size_t len) {
  size_t i = len;
  if (!m.XXX_unrecognized.empty()) {
    i -= m.XXX_unrecognized.size();
    std::memcpy(buf + i, m.XXX_unrecognized.data(), m.XXX_unrecognized.size());
  }
  std::optional<Error> err;
  if constexpr (EnvelopeRecord<M>) {
    std::visit(
        [&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (!std::is_same_v<W, std::monostate>) {
            const auto& inner = W::Inner(w);
            if (inner) {
              auto r = PutNested(buf, i, W::kNumber, *inner);
              if (r) {
                i = *r;
              } else {
                err = r.error();
              }
            }
          }
        },
        m.Value);
  } else {
    ForEachFieldReverse<M>([&]<auto P>(Field<P> f) {
      auto r = PutValue(buf, i, f.number, m.*P);
      if (!r) {
        err = r.error();
        return false;
      }
      i = *r;
      return true;
    });
  }
  if (err) return std::unexpected(*err);
  return len - i;
}

// The encoding of `m` in a new buffer of exactly Size(m) bytes.
template <AnyRecord M>
Result<Bytes> Marshal(const M& m) {
  Bytes out(Size(m));
  auto n = MarshalToSizedBuffer(m, out.data(), out.size());
  if (!n) return std::unexpected(n.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

template <AnyRecord M>
Result<void> Unmarshal(M& m, ByteView in);

// Reads a length prefix at in[p] and returns the end of the value; the checks and their order
// are those of the generated decoders.
inline Result<size_t> ReadLength(ByteView in, size_t& p) {
  auto raw = ReadVarint(in, p);
  if (!raw) return std::unexpected(raw.error());
  auto length = static_cast<int64_t>(*raw);
  if (length < 0) return std::unexpected(ErrInvalidLength());
  uint64_t end = static_cast<uint64_t>(p) + static_cast<uint64_t>(length);
  if (static_cast<int64_t>(end) < 0) return std::unexpected(ErrInvalidLength());
  if (end > in.size()) return std::unexpected(ErrUnexpectedEOF());
  return static_cast<size_t>(end);
}

// Timestamp and Duration as records, so that they decode by the same rules.
struct TimestampRecord {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "Timestamp";
  static constexpr auto Fields() {
    return std::tuple{Field<&TimestampRecord::Seconds>{1, "seconds", "Seconds", "seconds"},
                      Field<&TimestampRecord::Nanos>{2, "nanos", "Nanos", "nanos"}};
  }
};
struct DurationRecord {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  Bytes XXX_unrecognized;
  static constexpr std::string_view kName = "Duration";
  static constexpr auto Fields() {
    return std::tuple{Field<&DurationRecord::Seconds>{1, "seconds", "Seconds", "seconds"},
                      Field<&DurationRecord::Nanos>{2, "nanos", "Nanos", "nanos"}};
  }
};

template <class T>
Result<void> DecodeLengthDelimited(T& v, ByteView body) {
  if constexpr (std::is_same_v<T, std::string>) {
    v.assign(reinterpret_cast<const char*>(body.data()), body.size());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v.assign(body.begin(), body.end());
  } else if constexpr (std::is_same_v<T, Time>) {
    TimestampRecord ts;
    if (auto r = Unmarshal(ts, body); !r) return r;
    if (auto r = CheckTimestamp(ts.Seconds, ts.Nanos, ts.XXX_unrecognized); !r) return r;
    v = Time{ts.Seconds, ts.Nanos};
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    DurationRecord d;
    if (auto r = Unmarshal(d, body); !r) return r;
    auto ns = DurationFromParts(d.Seconds, d.Nanos, d.XXX_unrecognized);
    if (!ns) return std::unexpected(ns.error());
    v = *ns;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    return Unmarshal(*v, body);
  } else if constexpr (detail::IsVector<T>::value) {
    v.emplace_back();
    if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      v.back().assign(reinterpret_cast<const char*>(body.data()), body.size());
    } else {
      return Unmarshal(v.back(), body);
    }
  } else {
    return Unmarshal(v, body);
  }
  return {};
}

template <AnyRecord M>
Result<void> Unmarshal(M& m, ByteView in) {
  const size_t n = in.size();
  size_t p = 0;
  while (p < n) {
    const size_t s = p;
    auto tag = ReadVarint(in, p);
    if (!tag) return std::unexpected(tag.error());
    const int wire = static_cast<int>(*tag & 7);
    if (wire == 4)
      return Err(fmt::format("proto: {}: wiretype end group for non-group", M::kName));
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(*tag >> 3));
    if (number <= 0)
      return Err(fmt::format("proto: {}: illegal tag {} (wire type {})", M::kName, number, wire));

    bool known = false;
    Result<void> result;
    if constexpr (EnvelopeRecord<M>) {
      using V = decltype(m.Value);
      ForEachKind<V>([&](auto kind) {
        using W = decltype(kind);
        if (known || W::kNumber != number) return;
        known = true;
        if (wire != 2) {
          result = Err(fmt::format("proto: wrong wireType = {} for field {}", wire, W::kMember));
          return;
        }
        auto end = ReadLength(in, p);
        if (!end) {
          result = std::unexpected(end.error());
          return;
        }
        auto& inner = W::Inner(kind);
        inner.emplace();
        result = Unmarshal(*inner, in.subspan(p, *end - p));
        if (result) m.Value = std::move(kind);
        p = *end;
      });
    } else {
      ForEachField<M>([&]<auto P>(Field<P> f) {
        if (known || f.number != number) return;
        known = true;
        using T = detail::MemberType<P>;
        if (wire != WireTypeOf<T>()) {
          result = Err(fmt::format("proto: wrong wireType = {} for field {}", wire, f.member));
          return;
        }
        auto& v = m.*P;
        if constexpr (WireTypeOf<T>() == 0) {
          v = T{};
          auto raw = ReadVarint(in, p);
          if (!raw) {
            result = std::unexpected(raw.error());
            return;
          }
          if constexpr (std::is_same_v<T, bool>) {
            v = *raw != 0;
          } else {
            v = FromWire<T>(*raw);
          }
        } else {
          auto end = ReadLength(in, p);
          if (!end) {
            result = std::unexpected(end.error());
            return;
          }
          result = DecodeLengthDelimited(v, in.subspan(p, *end - p));
          p = *end;
        }
      });
    }
    if (!known) {
      auto k = SkipField(in.subspan(s));
      if (!k) return std::unexpected(k.error());
      if (*k > n - s) return std::unexpected(ErrUnexpectedEOF());
      m.XXX_unrecognized.insert(m.XXX_unrecognized.end(), in.begin() + s, in.begin() + s + *k);
      p = s + *k;
    }
    if (!result) return result;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Equality: members in declared order, then the unrecognised bytes. Absent and empty byte
// strings are one value here; times compare by instant.

template <AnyRecord M>
bool Equal(const M& a, const M& b);

template <class T>
bool ValueEqual(const T& a, const T& b) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!a || !b) return !a && !b;
    return Equal(*a, *b);
  } else if constexpr (detail::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        if (a[i] != b[i]) return false;
      } else {
        if (!Equal(a[i], b[i])) return false;
      }
    }
    return true;
  } else if constexpr (AnyRecord<T>) {
    return Equal(a, b);
  } else {
    return a == b;
  }
}

template <AnyRecord M>
bool Equal(const M& a, const M& b) {
  if constexpr (EnvelopeRecord<M>) {
    if (a.Value.index() != b.Value.index()) return false;
    bool same = true;
    std::visit(
        [&](const auto& wa) {
          using W = std::decay_t<decltype(wa)>;
          if constexpr (!std::is_same_v<W, std::monostate>) {
            same = ValueEqual(W::Inner(wa), W::Inner(std::get<W>(b.Value)));
          }
        },
        a.Value);
    if (!same) return false;
  } else {
    bool same = true;
    ForEachField<M>([&]<auto P>(Field<P>) {
      if (same) same = ValueEqual(a.*P, b.*P);
    });
    if (!same) return false;
  }
  return a.XXX_unrecognized == b.XXX_unrecognized;
}

// ---------------------------------------------------------------------------------------------
// Dropping unknown fields, here and in every nested record

template <AnyRecord M>
void DiscardUnknown(M& m);

template <class T>
void DiscardValue(T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v) DiscardUnknown(*v);
  } else if constexpr (detail::IsVector<T>::value) {
    if constexpr (AnyRecord<typename T::value_type>) {
      for (auto& e : v) DiscardUnknown(e);
    }
  } else if constexpr (AnyRecord<T>) {
    DiscardUnknown(v);
  }
}

template <AnyRecord M>
void DiscardUnknown(M& m) {
  m.XXX_unrecognized.clear();
  if constexpr (EnvelopeRecord<M>) {
    std::visit(
        [&](auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (!std::is_same_v<W, std::monostate>) DiscardValue(W::Inner(w));
        },
        m.Value);
  } else {
    ForEachField<M>([&]<auto P>(Field<P>) { DiscardValue(m.*P); });
  }
}

// ---------------------------------------------------------------------------------------------
// Compact text form: `name:value ` per written field, nested records as `name:<...> `.

template <AnyRecord M>
void AppendText(std::string& out, const M& m);

template <class T>
void AppendTextValue(std::string& out, std::string_view name, const T& v) {
  auto nested = [&](auto&& body) {
    out += name;
    out += ":<";
    body();
    out += "> ";
  };
  if constexpr (std::is_enum_v<T>) {
    if (v == T{}) return;
    out += name;
    out += ':';
    std::string_view known = ProtoEnumName(v);
    if (known.empty()) {
      out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
    } else {
      out += known;
    }
    out += ' ';
  } else if constexpr (kIsVarint<T>) {
    if (v == T{}) return;
    out += fmt::format("{}:{} ", name, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) out += fmt::format("{}:true ", name);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    if (v.empty()) return;
    out += fmt::format("{}:{} ",
                       name, QuoteText(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
  } else if constexpr (std::is_same_v<T, Time>) {
    nested([&] {
      if (v.seconds) out += fmt::format("seconds:{} ", v.seconds);
      if (v.nanos) out += fmt::format("nanos:{} ", v.nanos);
    });
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t s;
    int32_t ns;
    DurationToParts(v, s, ns);
    nested([&] {
      if (s) out += fmt::format("seconds:{} ", s);
      if (ns) out += fmt::format("nanos:{} ", ns);
    });
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) nested([&] { AppendText(out, *v); });
  } else if constexpr (detail::IsVector<T>::value) {
    for (const auto& e : v) AppendTextValue(out, name, e);
  } else {
    nested([&] { AppendText(out, v); });
  }
}

template <AnyRecord M>
void AppendText(std::string& out, const M& m) {
  if constexpr (EnvelopeRecord<M>) {
    std::visit(
        [&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (!std::is_same_v<W, std::monostate>) {
            AppendTextValue(out, W::kName, W::Inner(w));
          }
        },
        m.Value);
  } else {
    ForEachField<M>([&]<auto P>(Field<P> f) { AppendTextValue(out, f.name, m.*P); });
    if constexpr (requires { M::AppendExtraText(out, m); }) M::AppendExtraText(out, m);
  }
  if (!m.XXX_unrecognized.empty())
    out += fmt::format("/* {} unknown bytes */ ", m.XXX_unrecognized.size());
}

template <AnyRecord M>
std::string CompactText(const M& m) {
  std::string out;
  AppendText(out, m);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Protobuf JSON mapping with the settings the engine uses: every field written, default values
// included, under its JSON name; enumerations as numbers; 64-bit integers as strings; byte
// strings in base64; an absent nested record as null; no indentation.

template <Record M>
void AppendJSON(std::string& out, const M& m);

template <class T>
void AppendJSONValue(std::string& out, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    out += fmt::format("\"{}\"", v);
  } else if constexpr (kIsVarint<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::AppendString(out, v, /*escape_html=*/true);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out += '"';
    out += encoding::Base64Encode(v);
    out += '"';
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      AppendJSON(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      AppendJSONValue(out, v[i]);
    }
    out += ']';
  } else {
    static_assert(Record<T>, "no JSON mapping for this member kind");
    AppendJSON(out, v);
  }
}

template <Record M>
void AppendJSON(std::string& out, const M& m) {
  out += '{';
  bool first = true;
  ForEachField<M>([&]<auto P>(Field<P> f) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.json;
    out += "\":";
    AppendJSONValue(out, m.*P);
  });
  out += '}';
}

template <Record M>
std::string MarshalJSON(const M& m) {
  std::string out;
  AppendJSON(out, m);
  return out;
}

}  // namespace platform::proto
