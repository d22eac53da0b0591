// The merkle proof carried by a query response: a list of operations {type, key, data}, each a
// protobuf record of the merkle proof schema (zidudodaro.crypto.merkle). Declared here against
// its wire layout with a field table; the merkle proof operations of the engine's crypto layer
// verify and build these records.
#pragma once

#include <string>
#include <vector>

#include "platform/proto/field.h"

namespace engine::abci::types {

struct ProofOp {
  std::string Type;
  platform::Bytes Key;
  platform::Bytes Data;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ProofOp";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&ProofOp::Type>{1, "type", "Type", "type"},
                      Field<&ProofOp::Key>{2, "key", "Key", "key"},
                      Field<&ProofOp::Data>{3, "data", "Data", "data"}};
  }
  ZULN_PROTO_RECORD_METHODS(ProofOp)
};

struct Proof {
  std::vector<ProofOp> Ops;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Proof";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Proof::Ops>{1, "ops", "Ops", "ops"}};
  }
  ZULN_PROTO_RECORD_METHODS(Proof)
};

}  // namespace engine::abci::types
