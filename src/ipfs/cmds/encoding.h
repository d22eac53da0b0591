// Output encoders and decoders chosen by name. The defaults ("json", "xml", "text", "textnl")
// read each value's declared forms (value.h); a command may bring its own encoder for a name,
// which then wins. The maps are made once and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "ipfs/cmds/contracts.h"
#include "ipfs/cmds/request.h"

namespace ipfs::cmds {

// The framework's default encoders.
const EncoderMap& Encoders();
// The default decoders: "json" (consecutive JSON values) and "xml" (consecutive elements).
const std::map<EncodingType, DecoderFunc>& Decoders();

struct GetEncoderResult {
  EncodingType name;
  std::unique_ptr<Encoder> encoder;
};
// The encoder for the request's encoding (default `def`): the command's own, else the
// framework's; an unknown name fails with "invalid encoding: <name>" (class ErrClient).
Result<GetEncoderResult> GetEncoder(const Request& req, Writer& w, const EncodingType& def);

using EncodeFunc = std::function<Result<void>(const Request&, Writer&, const Value&)>;
// An EncoderFunc whose encoders call `f` with their request, writer and each value.
EncoderFunc MakeEncoder(EncodeFunc f);

namespace detail {
template <class T>
struct PointeeOf {
  using type = void;
};
template <class U>
struct PointeeOf<std::shared_ptr<U>> {
  using type = U;
};
}  // namespace detail

// An EncoderFunc for values of type T (or a shared_ptr<T> holding one; when T itself is a
// shared_ptr<U>, also a plain U, handed over as a reference to a copy); any other value fails
// with "unexpected type <type>, expected <T>" and nothing is written.
template <class T>
EncoderFunc MakeTypedEncoder(std::function<Result<void>(const Request&, Writer&, const T&)> f) {
  return MakeEncoder([f = std::move(f)](const Request& req, Writer& w,
                                        const Value& v) -> Result<void> {
    if (const T* t = v.As<T>()) return f(req, w, *t);
    if (const auto* p = v.As<std::shared_ptr<T>>(); p && *p) return f(req, w, **p);
    using U = typename detail::PointeeOf<T>::type;
    if constexpr (!std::is_void_v<U>) {
      if (const U* u = v.As<U>()) return f(req, w, std::make_shared<U>(*u));
    }
    return std::unexpected(platform::Error("unexpected type " + v.TypeName() + ", expected " +
                                 detail::TypeNameOf<T>()));
  });
}

}  // namespace ipfs::cmds
