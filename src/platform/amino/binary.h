// The Amino binary form of each kind of value, as traits `Binary<T>`. Include amino.h rather
// than this header. Every trait has:
//   Typ(flags)            the wire type of a field holding the value
//   IsDefault(v)          whether a field holding v is left out
//   Encode(c, v, out, f)  the value as a field value (length-prefixed kinds carry their length)
//   Decode(c, r, v, f)    the reverse, reading from r
// Records, interfaces and times also have EncodeBare / DecodeBare (without the length).
#pragma once

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "platform/amino/codec.h"
#include "platform/amino/depth.h"
#include "platform/amino/fields.h"
#include "platform/amino/zero.h"
#include "platform/amino/wire.h"
#include "platform/gotext/time.h"

namespace platform::amino {

template <class T, class = void>
struct Binary;

template <class T>
struct IsUnpackedList : std::false_type {};

namespace detail {

template <class T>
constexpr bool kIsByteArray = false;
template <size_t N>
constexpr bool kIsByteArray<std::array<uint8_t, N>> = true;

template <class T>
constexpr bool kIsInterfacePtr = false;
template <class I>
constexpr bool kIsInterfacePtr<std::shared_ptr<const I>> = std::is_base_of_v<Registered, I>;

inline Result<void> TypMismatch(uint32_t num, std::string_view type, Typ3 want, Typ3 got) {
  return Err(fmt::format("expected field type {} for # {} of {}, got {}", Typ3Name(want), num,
                         type, Typ3Name(got)));
}

// Decodes a length-prefixed value body with `fn(ByteView)`. Binary decoding recurses only
// through here, so the guard bounds its nesting.
template <class Fn>
Result<void> WithBody(Reader& r, Fn&& fn) {
  auto body = r.ByteSlice();
  if (!body) return std::unexpected(body.error());
  DepthGuard guard;
  if (!guard.ok) return std::unexpected(DepthGuard::TooDeep());
  return fn(*body);
}

// Resetting a record before decoding into it (`v = T{}`, then its declared fields to their zero
// values) frees the buffers of its texts, byte strings and lists, and decoding allocates them
// again. `Keep<M>` holds such a buffer across the reset: Take moves it out of the old value,
// Give puts it back emptied, but only into a field the reset left empty, so the record still
// equals its zero value. Records held by value keep the buffers of their own declared fields;
// other values keep nothing.
template <class M>
struct Keep {
  void Take(M&) {}
  void Give(M&) {}
};

template <class M>
  requires(std::is_base_of_v<Bytes, M> || std::is_same_v<M, std::string> ||
           requires { typename M::value_type; requires std::is_same_v<M, std::vector<typename M::value_type>>; })
struct Keep<M> {
  // A byte string derived from Bytes (hex bytes) keeps its storage as the base.
  using S = std::conditional_t<std::is_base_of_v<Bytes, M>, Bytes, M>;
  S kept;
  void Take(M& m) { kept = std::move(static_cast<S&>(m)); }
  void Give(M& m) {
    S& into = static_cast<S&>(m);
    if (!into.empty()) return;
    kept.clear();
    into = std::move(kept);
  }
};

template <Record M>
struct Keep<M> {
  template <class... F>
  static auto KeepsOf(const std::tuple<F...>&)
      -> std::tuple<Keep<std::remove_cvref_t<decltype(std::declval<M&>().*(F::member))>>...>;
  decltype(KeepsOf(kFieldsOf<M>.fields)) kept;
  void Take(M& m) {
    EachField(m, [](auto& k, auto& field) { k.Take(field); });
  }
  void Give(M& m) {
    EachField(m, [](auto& k, auto& field) { k.Give(field); });
  }

 private:
  template <class Fn>
  void EachField(M& m, Fn fn) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (fn(std::get<I>(kept), m.*(std::get<I>(kFieldsOf<M>.fields).member)), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(kept)>>());
  }
};

}  // namespace detail

// Booleans: a varint 0 or 1.
template <>
struct Binary<bool> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kVarint; }
  static bool IsDefault(bool v) { return !v; }
  static Result<void> Encode(const Codec&, bool v, Bytes& out, uint8_t) {
    out.push_back(v ? 1 : 0);
    return {};
  }
  static Result<void> Decode(const Codec&, Reader& r, bool& v, uint8_t) {
    auto u = r.Uvarint();
    if (!u) return std::unexpected(u.error());
    if (*u > 1) return Err(fmt::format("invalid bool value {}", *u));
    v = *u == 1;
    return {};
  }
};

// Integers and enumerations: varints (signed ones as their 64-bit two's complement), or fixed
// little-endian bytes when the field says so.
template <class T>
struct Binary<T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                  std::is_enum_v<T>>> {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  static constexpr Typ3 Typ(uint8_t f) {
    return (f & kFixed64) ? Typ3::k8Byte : (f & kFixed32) ? Typ3::k4Byte : Typ3::kVarint;
  }
  static bool IsDefault(T v) { return static_cast<U>(v) == 0; }
  static Result<void> Encode(const Codec&, T v, Bytes& out, uint8_t f) {
    const U u = static_cast<U>(v);
    uint64_t bits = std::is_signed_v<U> ? static_cast<uint64_t>(static_cast<int64_t>(u))
                                        : static_cast<uint64_t>(u);
    if (f & kFixed64) {
      PutFixed64(out, bits);
    } else if (f & kFixed32) {
      PutFixed32(out, static_cast<uint32_t>(bits));
    } else {
      PutUvarint(out, bits);
    }
    return {};
  }
  static Result<void> Decode(const Codec&, Reader& r, T& v, uint8_t f) {
    uint64_t bits;
    if (f & kFixed64) {
      auto x = r.Fixed64();
      if (!x) return std::unexpected(x.error());
      bits = *x;
    } else if (f & kFixed32) {
      auto x = r.Fixed32();
      if (!x) return std::unexpected(x.error());
      // A 4-byte signed value is sign-extended.
      bits = std::is_signed_v<U> ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*x)))
                                 : *x;
    } else {
      auto x = r.Uvarint();
      if (!x) return std::unexpected(x.error());
      bits = *x;
    }
    if constexpr (std::is_signed_v<U>) {
      const int64_t s = static_cast<int64_t>(bits);
      if (s < std::numeric_limits<U>::min() || s > std::numeric_limits<U>::max()) {
        return Err(fmt::format("value {} out of range for int{}", s, sizeof(U) * 8));
      }
      v = static_cast<T>(static_cast<U>(s));
    } else {
      if (bits > std::numeric_limits<U>::max()) {
        return Err(fmt::format("value {} out of range for uint{}", bits, sizeof(U) * 8));
      }
      v = static_cast<T>(static_cast<U>(bits));
    }
    return {};
  }
};

// Texts and byte strings: a length, then the bytes.
template <class T>
struct Binary<T, std::enable_if_t<std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>>> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  static bool IsDefault(const T& v) { return v.empty(); }
  static Result<void> Encode(const Codec&, const T& v, Bytes& out, uint8_t) {
    PutByteSlice(out, ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    return {};
  }
  static Result<void> Decode(const Codec&, Reader& r, T& v, uint8_t) {
    auto b = r.ByteSlice();
    if (!b) return std::unexpected(b.error());
    v.assign(b->begin(), b->end());
    return {};
  }
};

// Fixed-size byte arrays: a byte string of exactly that length.
template <size_t N>
struct Binary<std::array<uint8_t, N>> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  static bool IsDefault(const std::array<uint8_t, N>&) { return N == 0; }
  static Result<void> Encode(const Codec&, const std::array<uint8_t, N>& v, Bytes& out, uint8_t) {
    PutByteSlice(out, v);
    return {};
  }
  static Result<void> Decode(const Codec&, Reader& r, std::array<uint8_t, N>& v, uint8_t) {
    auto b = r.ByteSlice();
    if (!b) return std::unexpected(b.error());
    if (b->size() != N) {
      return Err(fmt::format("mismatched byte array length: expected {}, got {}", N, b->size()));
    }
    std::copy(b->begin(), b->end(), v.begin());
    return {};
  }
};

// Types with their own representation.
template <class T>
  requires(HasRepr<T> && !Record<T>)
struct Binary<T> {
  using R = ReprOf<T>;
  static constexpr Typ3 Typ(uint8_t f) { return Binary<R>::Typ(f); }
  static bool IsDefault(const T& v) { return Binary<R>::IsDefault(v.MarshalAmino()); }
  static Result<void> Encode(const Codec& c, const T& v, Bytes& out, uint8_t f) {
    return Binary<R>::Encode(c, v.MarshalAmino(), out, f);
  }
  static Result<void> Decode(const Codec& c, Reader& r, T& v, uint8_t f) {
    // A type that is its representation (hex bytes are bytes) lends its buffer to the decoded
    // representation, which overwrites it wholly and is handed back.
    constexpr bool kLends = std::is_base_of_v<R, T> &&
                            (std::is_same_v<R, Bytes> || std::is_same_v<R, std::string>);
    R repr{};
    if constexpr (kLends) repr = std::move(static_cast<R&>(v));
    if (auto d = Binary<R>::Decode(c, r, repr, f); !d) return d;
    return v.UnmarshalAmino(std::move(repr));
  }
};

// Times: the record {1: seconds since 1970, 2: nanoseconds} of the instant in UTC, zeros left
// out; the zero time is written with its seconds (-62135596800). A time outside years 1 to 9999
// fails to encode. A field holding 1970-01-01T00:00:00Z has an empty body and is left out, so
// an absent time field decodes as that instant.
template <>
struct Binary<gotext::Time> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  static bool IsDefault(const gotext::Time&) { return false; }
  static Result<void> EncodeBare(const Codec&, const gotext::Time& v, Bytes& out) {
    return PutTimeBody(out, v.UnixSeconds(), v.Nanosecond());
  }
  static Result<void> Encode(const Codec& c, const gotext::Time& v, Bytes& out, uint8_t) {
    const size_t mark = BeginLength(out);
    if (auto r = EncodeBare(c, v, out); !r) return r;
    EndLength(out, mark);
    return {};
  }
  static Result<void> DecodeBare(const Codec&, ByteView body, gotext::Time& v) {
    auto t = ReadTimeBody(body);
    if (!t) return std::unexpected(t.error());
    static const gotext::Zone kUtc = gotext::Zone::UTC();
    v = gotext::Time::Unix(t->first, t->second, kUtc);
    return {};
  }
  static Result<void> Decode(const Codec& c, Reader& r, gotext::Time& v, uint8_t) {
    return detail::WithBody(r, [&](ByteView body) { return DecodeBare(c, body, v); });
  }
};

// Optional values (Go pointers): absent is left out; present is the value.
template <class T>
struct Binary<std::optional<T>> {
  static constexpr Typ3 Typ(uint8_t f) { return Binary<T>::Typ(f); }
  static bool IsDefault(const std::optional<T>& v) { return !v || Binary<T>::IsDefault(*v); }
  static Result<void> Encode(const Codec& c, const std::optional<T>& v, Bytes& out, uint8_t f) {
    if (!v) return Err("cannot encode an absent value here");
    return Binary<T>::Encode(c, *v, out, f);
  }
  static Result<void> Decode(const Codec& c, Reader& r, std::optional<T>& v, uint8_t f) {
    v.emplace();
    return Binary<T>::Decode(c, r, *v, f);
  }
};

// Nullable references to values that are not behind an interface (Go pointers to records):
// null is left out like an absent optional; a present value is encoded as the value itself.
// Decoding makes a new value.
template <class T>
  requires(!std::is_base_of_v<Registered, std::remove_const_t<T>>)
struct Binary<std::shared_ptr<T>> {
  using V = std::remove_const_t<T>;
  static constexpr Typ3 Typ(uint8_t f) { return Binary<V>::Typ(f); }
  static bool IsDefault(const std::shared_ptr<T>& v) { return !v || Binary<V>::IsDefault(*v); }
  static Result<void> Encode(const Codec& c, const std::shared_ptr<T>& v, Bytes& out, uint8_t f) {
    if (!v) return Err("cannot encode an absent value here");
    return Binary<V>::Encode(c, *v, out, f);
  }
  static Result<void> Decode(const Codec& c, Reader& r, std::shared_ptr<T>& v, uint8_t f) {
    auto fresh = std::make_shared<V>();
    if (auto d = Binary<V>::Decode(c, r, *fresh, f); !d) return d;
    v = std::move(fresh);
    return {};
  }
};

// Lists. Elements that are length-prefixed themselves (records, byte strings, texts,
// interfaces) are written unpacked, one field entry per element; numbers are packed into one
// length-prefixed run.
template <class T>
struct IsUnpackedList<std::vector<T>>
    : std::bool_constant<!std::is_same_v<T, uint8_t> &&
                         Binary<T>::Typ(0) == Typ3::kByteLength> {};
template <class T>
struct IsUnpackedList<std::optional<std::vector<T>>> : IsUnpackedList<std::vector<T>> {};

template <class T>
struct Binary<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static_assert(!IsUnpackedList<T>::value, "a list of lists needs a record in between");
  static constexpr bool Unpacked(uint8_t f) { return Binary<T>::Typ(f) == Typ3::kByteLength; }
  static constexpr Typ3 Typ(uint8_t f) {
    return Unpacked(f) ? Typ3::kByteLength : Typ3::kByteLength;
  }
  static bool IsDefault(const std::vector<T>& v) { return v.empty(); }
  // The packed form; unpacked lists are written by the record (see EncodeElements).
  static Result<void> Encode(const Codec& c, const std::vector<T>& v, Bytes& out, uint8_t f) {
    const size_t mark = BeginLength(out);
    if (auto r = EncodeElements(c, v, out, f, 1); !r) return r;
    EndLength(out, mark);
    return {};
  }
  // Packed: the elements' values one after another. Unpacked: one entry of field `num` per
  // element, an element that is empty or absent being the length 0.
  static Result<void> EncodeElements(const Codec& c, const std::vector<T>& v, Bytes& out,
                                     uint8_t f, uint32_t num) {
    for (const T& e : v) {
      if (Unpacked(f)) {
        PutKey(out, num, Typ3::kByteLength);
        if (Binary<T>::IsDefault(e)) {
          out.push_back(0);
          continue;
        }
      }
      if (auto r = Binary<T>::Encode(c, e, out, f); !r) return r;
    }
    return {};
  }
  static Result<void> DecodePacked(const Codec& c, ByteView body, std::vector<T>& v, uint8_t f) {
    Reader r(body);
    while (!r.Empty()) {
      if (auto d = Binary<T>::Decode(c, r, v.emplace_back(), f); !d) return d;
    }
    return {};
  }
  static Result<void> Decode(const Codec& c, Reader& r, std::vector<T>& v, uint8_t f) {
    if (Unpacked(f)) {  // one element per call, decoded in place
      return Binary<T>::Decode(c, r, v.emplace_back(), f);
    }
    return detail::WithBody(r, [&](ByteView body) { return DecodePacked(c, body, v, f); });
  }
};

// Values of a registered interface: the concrete type's prefix bytes, then its bare encoding.
template <class I>
  requires std::is_base_of_v<Registered, I>
struct Binary<std::shared_ptr<const I>> {
  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  static bool IsDefault(const std::shared_ptr<const I>& v) { return v == nullptr; }
  static Result<void> EncodeBare(const Codec& c, const std::shared_ptr<const I>& v, Bytes& out) {
    if (!v) return Err("cannot encode a nil interface value");
    const ConcreteInfo* info = c.LookupType(typeid(*v));
    if (!info) {
      return Err(fmt::format("cannot encode unregistered concrete type {}", typeid(*v).name()));
    }
    out.insert(out.end(), info->disfix.prefix.begin(), info->disfix.prefix.end());
    return info->encode_bare(c, dynamic_cast<const void*>(v.get()), out);
  }
  static Result<void> Encode(const Codec& c, const std::shared_ptr<const I>& v, Bytes& out,
                             uint8_t) {
    const size_t mark = BeginLength(out);
    if (auto r = EncodeBare(c, v, out); !r) return r;
    EndLength(out, mark);
    return {};
  }
  static Result<void> DecodeBare(const Codec& c, ByteView bz, std::shared_ptr<const I>& v) {
    v.reset();
    if (bz.empty()) return {};  // nil
    PrefixBytes prefix;
    std::optional<DisambBytes> disamb;
    if (bz[0] == 0x00) {  // disambiguation form: 00, 3 disamb bytes, 4 prefix bytes
      if (bz.size() < 8) return Err("bz too short to read disambiguation and prefix bytes");
      disamb.emplace();
      std::copy(bz.begin() + 1, bz.begin() + 4, disamb->begin());
      std::copy(bz.begin() + 4, bz.begin() + 8, prefix.begin());
      bz = bz.subspan(8);
    } else {
      if (bz.size() < 4) return Err("bz too short to read prefix bytes");
      std::copy(bz.begin(), bz.begin() + 4, prefix.begin());
      bz = bz.subspan(4);
    }
    const ConcreteInfo* info = c.LookupPrefix(prefix);
    if (!info || (disamb && *disamb != info->disfix.disamb)) {
      return Err(fmt::format("unrecognized prefix bytes {:02X} for interface {}",
                             fmt::join(prefix, ""), c.InterfaceName(typeid(I))));
    }
    if (!info->decode_bare) {
      return Err(fmt::format("<{}> cannot be decoded behind an interface", info->name));
    }
    auto obj = info->decode_bare(c, bz);
    if (!obj) return std::unexpected(obj.error());
    auto p = std::dynamic_pointer_cast<const I>(std::shared_ptr<const Registered>(*obj));
    if (!p) {
      return Err(fmt::format("<{}> does not implement interface {}", info->name,
                             c.InterfaceName(typeid(I))));
    }
    v = std::move(p);
    return {};
  }
  static Result<void> Decode(const Codec& c, Reader& r, std::shared_ptr<const I>& v, uint8_t) {
    return detail::WithBody(r, [&](ByteView body) { return DecodeBare(c, body, v); });
  }
};

// Records: their fields in declared order, zero values left out.
template <Record T>
struct Binary<T> {
  static constexpr const auto& kFields = kFieldsOf<T>;
  static constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields.fields)>>;

  static constexpr Typ3 Typ(uint8_t) { return Typ3::kByteLength; }
  static bool IsDefault(const T&) { return false; }  // an empty encoding is left out instead

  static Result<void> EncodeBare(const Codec& c, const T& v, Bytes& out) {
    Result<void> res;
    std::apply([&](const auto&... f) { ((res = res ? EncodeField(c, v, f, out) : res), ...); },
               kFields.fields);
    return res;
  }
  static Result<void> Encode(const Codec& c, const T& v, Bytes& out, uint8_t) {
    const size_t mark = BeginLength(out);
    if (auto r = EncodeBare(c, v, out); !r) return r;
    EndLength(out, mark);
    return {};
  }
  static Result<void> DecodeBare(const Codec& c, ByteView body, T& v) {
    {
      detail::Keep<T> keep;
      keep.Take(v);
      v = T{};
      ZeroValue(v);
      keep.Give(v);
    }
    // An absent time field held 1970-01-01T00:00:00Z, whose encoding is empty; the zero time
    // always carries its seconds.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v.*(f.member))>,
                                             gotext::Time>) {
                  static const gotext::Time kEpoch = gotext::Time::Unix(0, 0);
                  v.*(f.member) = kEpoch;
                }
              }(),
              ...);
        },
        kFields.fields);
    Reader r(body);
    uint32_t last = 0;
    while (!r.Empty()) {
      auto key = r.Key();
      if (!key) return std::unexpected(key.error());
      const auto [num, typ] = *key;
      if (num < last) {
        return Err(fmt::format("encountered field #{} after field #{} in {}", num, last,
                               kFields.go_type));
      }
      const bool repeat = num == last;
      last = num;
      if (auto res = DecodeNumbered<0>(c, r, v, num, typ, repeat); !res) return res;
    }
    return {};
  }
  static Result<void> Decode(const Codec& c, Reader& r, T& v, uint8_t) {
    return detail::WithBody(r, [&](ByteView body) { return DecodeBare(c, body, v); });
  }

 private:
  // Decodes the value of field `num` into the declared field it names, trying the declared
  // fields from the I-th on; a number that no field declares is skipped. The numbers are
  // constants, so this unrolls into a chain of comparisons the compiler can turn into a switch.
  template <size_t I>
  static Result<void> DecodeNumbered(const Codec& c, Reader& r, T& v, uint32_t num, Typ3 typ,
                                     bool repeat) {
    if constexpr (I == kCount) {
      return r.Skip(typ);
    } else {
      constexpr const auto& f = std::get<I>(kFields.fields);
      if (num == f.num) return DecodeField(c, r, v, f, typ, repeat);
      return DecodeNumbered<I + 1>(c, r, v, num, typ, repeat);
    }
  }

  template <class F>
  static Result<void> EncodeField(const Codec& c, const T& v, const F& f, Bytes& out) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsUnpackedList<M>::value) {
      if constexpr (requires { m.has_value(); }) {
        if (!m) return {};
        using V = std::remove_cvref_t<decltype(*m)>;
        return Binary<V>::EncodeElements(c, *m, out, f.flags, f.num);
      } else {
        return Binary<M>::EncodeElements(c, m, out, f.flags, f.num);
      }
    } else {
      if (Binary<M>::IsDefault(m)) return {};
      const size_t mark = out.size();
      PutKey(out, f.num, Binary<M>::Typ(f.flags));
      const size_t start = out.size();
      if (auto r = Binary<M>::Encode(c, m, out, f.flags); !r) return r;
      // A value whose encoding is the single byte 0 (an empty record, an empty time) is
      // left out like a zero value.
      if (out.size() == start + 1 && out.back() == 0 &&
          Binary<M>::Typ(f.flags) != Typ3::k8Byte && Binary<M>::Typ(f.flags) != Typ3::k4Byte) {
        out.resize(mark);
      }
      return {};
    }
  }
  template <class F>
  static Result<void> DecodeField(const Codec& c, Reader& r, T& v, const F& f, Typ3 typ,
                                  bool repeat) {
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    const Typ3 want = Binary<M>::Typ(f.flags);
    if (typ != want) return detail::TypMismatch(f.num, kFields.go_type, want, typ);
    if constexpr (IsUnpackedList<M>::value) {
      if constexpr (requires { m.has_value(); }) {
        if (!m) m.emplace();
        return Binary<std::remove_cvref_t<decltype(*m)>>::Decode(c, r, *m, f.flags);
      } else {
        return Binary<M>::Decode(c, r, m, f.flags);
      }
    } else {
      if (repeat) {
        return Err(fmt::format("field #{} of {} appears twice", f.num, kFields.go_type));
      }
      return Binary<M>::Decode(c, r, m, f.flags);
    }
  }
};

}  // namespace platform::amino
