// The plaintext handshake record (file "plaintext.proto", package "plaintext.pb"): the peer id
// and public key each side sends once. `Pubkey` holds the "crypto.pb.PublicKey" record's bytes
// (the nested message as it stands on the wire).
#pragma once

#include <string_view>

#include "platform/proto/field.h"

namespace p2p::core::sec::insecure::pb {

struct Exchange {
  platform::Bytes Id;
  platform::Bytes Pubkey;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Exchange";
  static constexpr std::string_view kFullName = "plaintext.pb.Exchange";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Exchange::Id>{1, "id", "Id", "id"},
                      Field<&Exchange::Pubkey>{2, "pubkey", "Pubkey", "pubkey"}};
  }
  ZULN_PROTO_RECORD_METHODS(Exchange)
};

}  // namespace p2p::core::sec::insecure::pb
