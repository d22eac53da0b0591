// The framework's Amino codecs: `New` makes an empty codec for a module or the application to
// register its types into; `Cdc` is the shared codec that holds only the engine's key and evidence
// types and is sealed at start. `MarshalJSONIndent` is a codec's JSON re-indented with two blanks per level,
// the form of custom query answers.
//
// InitCdc is called once at start, on the start-up thread, after the engine's key codecs
// (engine::crypto::cryptoamino::InitCodecs) and before other threads run; afterwards Cdc() is only
// read, from any thread. Cdc() before InitCdc raises a Panic.
#pragma once

#include <memory>
#include <string>

#include "framework/codec/json.h"
#include "platform/amino/codec.h"
#include "platform/error.h"

namespace framework::codec {

using Codec = platform::amino::Codec;

// A new, empty, unsealed codec.
std::unique_ptr<Codec> New();

// Builds the shared codec: the engine's public- and private-key kinds, then its evidence kinds,
// then seals it. Later
// calls do nothing.
void InitCdc();
const Codec& Cdc();

// The codec's JSON of `v`, re-indented; an error of either step comes back unchanged.
template <class T>
platform::Result<std::string> MarshalJSONIndent(const Codec& cdc, const T& v) {
  auto bz = cdc.MarshalJSON(v);
  if (!bz) return bz;
  return IndentJSON(*bz);
}

// MarshalJSONIndent; an error raises platform::Panic("failed to marshal JSON: <error>").
template <class T>
std::string MustMarshalJSONIndent(const Codec& cdc, const T& v) {
  auto bz = MarshalJSONIndent(cdc, v);
  if (!bz) throw platform::Panic("failed to marshal JSON: " + bz.error().Text());
  return std::move(*bz);
}

}  // namespace framework::codec
