// The stored form of a proof: `ProofOp` {type, key, data} and `Proof` {ops}, protobuf records of
// the merkle proof schema (package zidudodaro.crypto.merkle, file crypto/merkle/merkle.proto).
// A query response carries a `Proof`; the proof runtime turns its operations back into
// operators. Every `ops` element is written, an empty one as 0A 00. Values; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/proto/field.h"

namespace engine::crypto::merkle {

struct ProofOp {
  std::string Type;
  platform::Bytes Key;
  platform::Bytes Data;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "ProofOp";
  static constexpr std::string_view kFullName = "zidudodaro.crypto.merkle.ProofOp";
  static constexpr int kIndex = 0;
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
  static constexpr std::string_view kFullName = "zidudodaro.crypto.merkle.Proof";
  static constexpr int kIndex = 1;
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Proof::Ops>{1, "ops", "Ops", "ops"}};
  }
  ZULN_PROTO_RECORD_METHODS(Proof)
};

}  // namespace engine::crypto::merkle
