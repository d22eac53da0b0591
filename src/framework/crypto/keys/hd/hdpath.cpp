#include "framework/crypto/keys/hd/hdpath.h"

#include <fmt/format.h>

#include "platform/gotext/strconv.h"

namespace framework::crypto::keys::hd {

std::array<uint32_t, 5> BIP44Params::DerivationPath() const {
  return {Purpose, CoinType, Account, Change ? 1u : 0u, AddressIndex};
}

std::string BIP44Params::String() const {
  return fmt::format("{}'/{}'/{}'/{}/{}", Purpose, CoinType, Account, Change ? "1" : "0", AddressIndex);
}

BIP44Params NewParams(uint32_t purpose, uint32_t coinType, uint32_t account, bool change, uint32_t addressIdx) {
  return BIP44Params{purpose, coinType, account, change, addressIdx};
}

BIP44Params NewFundraiserParams(uint32_t account, uint32_t coinType, uint32_t addressIdx) {
  return NewParams(44, coinType, account, false, addressIdx);
}

platform::crypto::hd::KeyAndChain ComputeMastersFromSeed(platform::ByteView seed) {
  return platform::crypto::hd::ComputeMastersFromSeed(seed);
}

platform::Result<Key32> DerivePrivateKeyForPath(const Key32& privKey, const Key32& chainCode,
                                                std::string_view path) {
  platform::crypto::hd::KeyAndChain cur{privKey, chainCode};
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    bool hardened = !part.empty() && part.back() == '\'';
    if (hardened) part.remove_suffix(1);
    auto idx = platform::gotext::ParseInt(part, 10, 64);
    if (!idx) {
      std::string text = idx.error().Text();
      const std::string from = "strconv.ParseInt", to = "strconv.Atoi";
      if (text.rfind(from, 0) == 0) text = to + text.substr(from.size());
      return platform::Err("invalid BIP 32 path: " + text);
    }
    // Values of 2^32 and more would wrap silently to another index; they are refused as the
    // negative ones are.
    if (*idx < 0 || *idx > int64_t(UINT32_MAX)) {
      return platform::Err("invalid BIP 32 path: index negative ot too large");
    }
    cur = platform::crypto::hd::DerivePrivateKey(cur.key, cur.chainCode, uint32_t(*idx), hardened);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur.key;
}

}  // namespace framework::crypto::keys::hd
