// The secio handshake records (file "spipe.proto", package "spipe.pb"): the proposal each side
// sends first and the key exchange that follows it.
#pragma once

#include <string>
#include <string_view>

#include "platform/proto/field.h"

namespace p2p::security::secio::pb {

struct Propose {
  platform::Bytes Rand;
  platform::Bytes Pubkey;
  std::string Exchanges;
  std::string Ciphers;
  std::string Hashes;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Propose";
  static constexpr std::string_view kFullName = "spipe.pb.Propose";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Propose::Rand>{1, "rand", "Rand", "rand"},
                      Field<&Propose::Pubkey>{2, "pubkey", "Pubkey", "pubkey"},
                      Field<&Propose::Exchanges>{3, "exchanges", "Exchanges", "exchanges"},
                      Field<&Propose::Ciphers>{4, "ciphers", "Ciphers", "ciphers"},
                      Field<&Propose::Hashes>{5, "hashes", "Hashes", "hashes"}};
  }
  ZULN_PROTO_RECORD_METHODS(Propose)
};

struct Exchange {
  platform::Bytes Epubkey;
  platform::Bytes Signature;
  platform::Bytes XXX_unrecognized;

  static constexpr std::string_view kName = "Exchange";
  static constexpr std::string_view kFullName = "spipe.pb.Exchange";
  static constexpr auto Fields() {
    using platform::proto::Field;
    return std::tuple{Field<&Exchange::Epubkey>{1, "epubkey", "Epubkey", "epubkey"},
                      Field<&Exchange::Signature>{2, "signature", "Signature", "signature"}};
  }
  ZULN_PROTO_RECORD_METHODS(Exchange)
};

}  // namespace p2p::security::secio::pb
