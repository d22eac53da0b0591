// The genesis document: the chain's starting point (chain id, genesis time, initial consensus
// parameters and validators, initial application hash and state), read from and written to its
// JSON file in the Amino JSON form. The document is read once at node start; completion
// (ValidateAndComplete) changes it in place. The package codec must be initialised (InitCodec).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/crypto.h"
#include "engine/libs/bytes/hex_bytes.h"
#include "engine/types/params.h"
#include "platform/amino/fields.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::types {

// Already encoded JSON text, passed through unread (the application's initial state).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  platform::Result<std::string> MarshalJSON() const { return text; }
  platform::Result<void> UnmarshalJSON(std::string_view s) {
    text.assign(s);
    return {};
  }
};

struct GenesisValidator {
  libs::bytes::HexBytes Address;
  crypto::PubKeyPtr PubKey;
  int64_t Power = 0;
  std::string Name;

  // "{ADDRESS KEY power name}".
  std::string String() const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisValidator", a::Field(1, "address", &GenesisValidator::Address),
                     a::Field(2, "pub_key", &GenesisValidator::PubKey),
                     a::Field(3, "power", &GenesisValidator::Power),
                     a::Field(4, "name", &GenesisValidator::Name));
  }
};

struct GenesisDoc {
  platform::gotext::Time GenesisTime;
  std::string ChainID;
  std::optional<types::ConsensusParams> ConsensusParams;
  std::vector<GenesisValidator> Validators;
  libs::bytes::HexBytes AppHash;
  RawJSON AppState;

  // Checks the document and fills what may be left out: default parameters, validator
  // addresses, the current time. Validators before a failing one may have been completed.
  platform::Result<void> ValidateAndComplete();
  // The hash of the validator set made from the genesis validators.
  platform::Bytes ValidatorHash() const;
  // Writes the document's JSON, indented by two spaces, to `path` (mode 0644).
  platform::Result<void> SaveAs(const std::string& path) const;

  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("types.GenesisDoc", a::Field(1, "genesis_time", &GenesisDoc::GenesisTime),
                     a::Field(2, "chain_id", &GenesisDoc::ChainID),
                     a::Field(3, "consensus_params", &GenesisDoc::ConsensusParams).OmitEmpty(),
                     a::Field(4, "validators", &GenesisDoc::Validators).OmitEmpty(),
                     a::Field(5, "app_hash", &GenesisDoc::AppHash),
                     a::Field(6, "app_state", &GenesisDoc::AppState).OmitEmpty());
  }
};

// Decodes a document and completes it; the first error unchanged.
platform::Result<GenesisDoc> GenesisDocFromJSON(std::string_view json);
// Reads, decodes and completes the document in `path`; errors are wrapped with
// "Couldn't read GenesisDoc file" or "Error reading GenesisDoc at <path>".
platform::Result<GenesisDoc> GenesisDocFromFile(const std::string& path);

}  // namespace engine::types
