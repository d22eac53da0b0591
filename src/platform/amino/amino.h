// The Amino runtime: include this header to declare records (fields.h), register types on a
// Codec (codec.h) and encode or decode values in the binary form (binary.h) and the JSON form.
#pragma once

#include <typeinfo>

#include "platform/amino/binary.h"
#include "platform/amino/codec.h"
#include "platform/amino/fields.h"
#include "platform/amino/json.h"

namespace platform::amino {

namespace detail {

// The room an encoding starts with: a vote-sized record is written without regrowing its buffer
// byte by byte, and a small value wastes little.
inline constexpr size_t kFirstReserve = 256;

// The bare binary form of a value that is not behind an interface (no prefix bytes).
template <class T>
Result<void> EncodeBareOf(const Codec& c, const T& v, Bytes& out) {
  if constexpr (Record<T> || std::is_same_v<T, gotext::Time>) {
    return Binary<T>::EncodeBare(c, v, out);
  } else if constexpr (IsUnpackedList<T>::value) {
    // A list at top level is a repeated field 1.
    if constexpr (requires { v.has_value(); }) {
      if (!v) return {};
      return Binary<std::remove_cvref_t<decltype(*v)>>::EncodeElements(c, *v, out, 0, 1);
    } else {
      return Binary<T>::EncodeElements(c, v, out, 0, 1);
    }
  } else if constexpr (requires { Binary<T>::DecodePacked; }) {
    return Binary<T>::EncodeElements(c, v, out, 0, 1);
  } else {
    return Binary<T>::Encode(c, v, out, 0);
  }
}

template <class T>
Result<void> DecodeBareOf(const Codec& c, ByteView bz, T& v) {
  if constexpr (Record<T> || std::is_same_v<T, gotext::Time>) {
    return Binary<T>::DecodeBare(c, bz, v);
  } else if constexpr (IsUnpackedList<T>::value) {
    v = T{};
    Reader r(bz);
    while (!r.Empty()) {
      auto key = r.Key();
      if (!key) return std::unexpected(key.error());
      if (key->first != 1 || key->second != Typ3::kByteLength) {
        return Err(fmt::format("expected repeated field 1 of a list, got field {} of type {}",
                               key->first, Typ3Name(key->second)));
      }
      if constexpr (requires { v.has_value(); }) {
        if (!v) v.emplace();
        if (auto d = Binary<std::remove_cvref_t<decltype(*v)>>::Decode(c, r, *v, 0); !d) return d;
      } else {
        if (auto d = Binary<T>::Decode(c, r, v, 0); !d) return d;
      }
    }
    return {};
  } else if constexpr (requires { Binary<T>::DecodePacked; }) {
    v.clear();
    return Binary<T>::DecodePacked(c, bz, v, 0);
  } else {
    Reader r(bz);
    if (auto d = Binary<T>::Decode(c, r, v, 0); !d) return d;
    if (!r.Empty()) {
      return Err(fmt::format("unmarshal failed after {} bytes (error reading trailing bytes)",
                             r.Position()));
    }
    return {};
  }
}

template <class T>
Result<void> EncodeTop(const Codec& c, const T& v, Bytes& out) {
  if constexpr (kIsInterfacePtr<T>) {
    return Binary<T>::EncodeBare(c, v, out);
  } else {
    if (const ConcreteInfo* info = c.template LookupTypeOf<T>()) {
      out.insert(out.end(), info->disfix.prefix.begin(), info->disfix.prefix.end());
    }
    return EncodeBareOf(c, v, out);
  }
}

template <class T>
Result<void> DecodeTop(const Codec& c, ByteView bz, T& v) {
  if constexpr (kIsInterfacePtr<T>) {
    return Binary<T>::DecodeBare(c, bz, v);
  } else {
    if (const ConcreteInfo* info = c.template LookupTypeOf<T>()) {
      const auto& p = info->disfix.prefix;
      const auto& d = info->disfix.disamb;
      if (bz.size() >= 8 && bz[0] == 0 && std::equal(d.begin(), d.end(), bz.begin() + 1) &&
          std::equal(p.begin(), p.end(), bz.begin() + 4)) {
        bz = bz.subspan(8);
      } else if (bz.size() >= 4 && std::equal(p.begin(), p.end(), bz.begin())) {
        bz = bz.subspan(4);
      } else {
        return Err(fmt::format("unmarshal to <{}> failed: expected prefix bytes {:02X}, got {:02X}",
                               info->name, fmt::join(p, ""),
                               fmt::join(bz.first(std::min<size_t>(bz.size(), 4)), "")));
      }
    }
    return DecodeBareOf(c, bz, v);
  }
}

template <class T>
void EncodeJsonTop(const Codec& c, const T& v, json::Writer& w) {
  if constexpr (!kIsInterfacePtr<T>) {
    if (const ConcreteInfo* info = c.template LookupTypeOf<T>()) {
      WriteWrapped(c, *info, &v, w);
      return;
    }
  }
  Json<T>::Encode(c, v, w);
}

template <class T>
Result<void> DecodeJsonTop(const Codec& c, const json::Node& n, T& v) {
  if constexpr (!kIsInterfacePtr<T>) {
    if (const ConcreteInfo* info = c.template LookupTypeOf<T>()) {
      auto wr = ReadWrapped(n);
      if (!wr) return std::unexpected(wr.error());
      if (wr->type != info->name) {
        return Err(fmt::format("expected concrete type {} but got {}", info->name, wr->type));
      }
      static const json::Node kNull;
      return Json<T>::Decode(c, wr->value ? *wr->value : kNull, v);
    }
  }
  return Json<T>::Decode(c, n, v);
}

}  // namespace detail

template <class I>
void Codec::RegisterInterface(std::string name) {
  static_assert(std::is_base_of_v<Registered, I>, "interfaces derive from amino::Registered");
  CheckOpen(name);
  interfaces_[typeid(I)] = std::move(name);
}

template <class T>
void Codec::RegisterConcrete(std::string name) {
  auto info = std::make_unique<ConcreteInfo>();
  info->disfix = NameToDisfix(name);
  info->name = std::move(name);
  info->type = typeid(T);
  info->encode_bare = [](const Codec& c, const void* p, Bytes& out) {
    return detail::EncodeBareOf(c, *static_cast<const T*>(p), out);
  };
  info->encode_json = [](const Codec& c, const void* p, json::Writer& w) {
    Json<T>::Encode(c, *static_cast<const T*>(p), w);
  };
  if constexpr (std::is_base_of_v<Registered, T>) {
    info->decode_json = [](const Codec& c,
                           const json::Node& n) -> Result<std::shared_ptr<Registered>> {
      auto v = std::make_shared<T>();
      if (auto d = Json<T>::Decode(c, n, *v); !d) return std::unexpected(d.error());
      return std::shared_ptr<Registered>(std::move(v));
    };
  }
  if constexpr (std::is_base_of_v<Registered, T>) {
    info->decode_bare = [](const Codec& c, ByteView bz) -> Result<std::shared_ptr<Registered>> {
      auto v = std::make_shared<T>();
      if (auto d = detail::DecodeBareOf(c, bz, *v); !d) return std::unexpected(d.error());
      return std::shared_ptr<Registered>(std::move(v));
    };
  }
  Add(std::move(info), detail::TypeSlot<T>());
}

template <class T>
Result<Bytes> Codec::MarshalBinaryBare(const T& v) const {
  Bytes out;
  out.reserve(detail::kFirstReserve);
  if (auto r = detail::EncodeTop(*this, v, out); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
Result<Bytes> Codec::MarshalBinaryLengthPrefixed(const T& v) const {
  Bytes out;
  out.reserve(detail::kFirstReserve);
  const size_t mark = BeginLength(out);
  if (auto r = detail::EncodeTop(*this, v, out); !r) return std::unexpected(r.error());
  EndLength(out, mark);
  return out;
}

template <class T>
Result<void> Codec::UnmarshalBinaryBare(ByteView bz, T& out) const {
  return detail::DecodeTop(*this, bz, out);
}

template <class T>
Result<void> Codec::UnmarshalBinaryLengthPrefixed(ByteView bz, T& out) const {
  if (bz.empty()) return Err("UnmarshalBinaryLengthPrefixed cannot decode empty bytes");
  Reader r(bz);
  auto len = r.Uvarint();
  if (!len) return std::unexpected(len.error());
  if (*len != r.Remaining()) {
    return Err(fmt::format(
        "UnmarshalBinaryLengthPrefixed() expected to read prefix bytes ({}) then {} bytes, but "
        "got {} bytes",
        r.Position(), *len, r.Remaining()));
  }
  return detail::DecodeTop(*this, r.Rest(), out);
}

template <class T>
Result<std::string> Codec::MarshalJSON(const T& v) const {
  json::Writer w;
  detail::EncodeJsonTop(*this, v, w);
  return w.Finish();
}

template <class T>
Result<std::string> Codec::MarshalJSONIndent(const T& v, std::string_view prefix,
                                             std::string_view indent) const {
  auto compact = MarshalJSON(v);
  if (!compact) return compact;
  return json::Indent(*compact, prefix, indent);
}

template <class T>
Result<void> Codec::UnmarshalJSON(std::string_view text, T& out) const {
  auto node = json::Parse(text);
  if (!node) return std::unexpected(node.error());
  return detail::DecodeJsonTop(*this, *node, out);
}

template <class T>
std::string Codec::MustMarshalJSON(const T& v) const {
  auto r = MarshalJSON(v);
  if (!r) throw ErrorPanic(r.error());
  return std::move(*r);
}

template <class T>
Bytes Codec::MustMarshalBinaryBare(const T& v) const {
  auto r = MarshalBinaryBare(v);
  if (!r) throw ErrorPanic(r.error());
  return std::move(*r);
}

template <class T>
Bytes Codec::MustMarshalBinaryLengthPrefixed(const T& v) const {
  auto r = MarshalBinaryLengthPrefixed(v);
  if (!r) throw ErrorPanic(r.error());
  return std::move(*r);
}

}  // namespace platform::amino
