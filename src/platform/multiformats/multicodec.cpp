#include "platform/multiformats/multicodec.h"

#include <fmt/format.h>

namespace platform::multiformats {

const std::vector<std::pair<uint64_t, std::string_view>>& CodecTable() {
  static const auto* table = new std::vector<std::pair<uint64_t, std::string_view>>{
      {0x55, "raw"},
      {0x70, "protobuf"},
      {0x71, "cbor"},
      {0x78, "git-raw"},
      {0x90, "eth-block"},
      {0x91, "eth-block-list"},
      {0x92, "eth-tx-trie"},
      {0x93, "eth-tx"},
      {0x94, "eth-tx-receipt-trie"},
      {0x95, "eth-tx-receipt"},
      {0x96, "eth-state-trie"},
      {0x97, "eth-account-snapshot"},
      {0x98, "eth-storage-trie"},
      {0xb0, "bitcoin-block"},
      {0xb1, "bitcoin-tx"},
      {0xc0, "zcash-block"},
      {0xc1, "zcash-tx"},
      {0xe0, "decred-block"},
      {0xe1, "decred-tx"},
      {0xf0, "dash-block"},
      {0xf1, "dash-tx"},
  };
  return *table;
}

std::optional<uint64_t> CodecFromName(std::string_view name) {
  if (name == "v0" || name == "dag-pb") return kCodecDagProtobuf;
  if (name == "dag-cbor") return kCodecDagCBOR;
  if (name == "libp2p-key") return kCodecLibp2pKey;
  if (name == "dag-json") return kCodecDagJSON;
  for (const auto& [code, n] : CodecTable()) {
    if (n == name) return code;
  }
  return std::nullopt;
}

std::string CodecName(uint64_t code) {
  for (const auto& [c, n] : CodecTable()) {
    if (c == code) return std::string(n);
  }
  if (code == kCodecLibp2pKey) return "libp2p-key";
  if (code == kCodecDagJSON) return "dag-json";
  return fmt::format("codec?{}", code);
}

}  // namespace platform::multiformats
