#include "platform/crypto/bip39.h"

#include <algorithm>
#include <vector>

#include "platform/crypto/bip39_words.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/random.h"

namespace platform::crypto::bip39 {
namespace {

bool ValidEntropyBits(size_t bits) { return bits >= 128 && bits <= 256 && bits % 32 == 0; }

int WordIndex(std::string_view w) {
  const auto& list = internal::kEnglish;
  auto it = std::lower_bound(list.begin(), list.end(), w);
  if (it == list.end() || *it != w) return -1;
  return int(it - list.begin());
}

}  // namespace

bool IsEnglishWord(std::string_view word) { return WordIndex(word) >= 0; }

Result<Bytes> NewEntropy(int bits) {
  if (bits < 0 || !ValidEntropyBits(size_t(bits))) {
    return Err("Entropy length must be [128, 256] and a multiple of 32");
  }
  return RandomBytes(size_t(bits) / 8);
}

Result<std::string> NewMnemonic(ByteView entropy) {
  const size_t bits = entropy.size() * 8;
  if (!ValidEntropyBits(bits)) return Err("Entropy length must be [128, 256] and a multiple of 32");
  const size_t csBits = bits / 32;
  auto sum = Sha256(entropy);
  auto bit = [&](size_t i) -> unsigned {
    if (i < bits) return (entropy[i / 8] >> (7 - i % 8)) & 1;
    i -= bits;
    return (sum[i / 8] >> (7 - i % 8)) & 1;
  };
  std::string out;
  const size_t words = (bits + csBits) / 11;
  for (size_t w = 0; w < words; ++w) {
    unsigned idx = 0;
    for (size_t b = 0; b < 11; ++b) idx = (idx << 1) | bit(w * 11 + b);
    if (w) out.push_back(' ');
    out += internal::kEnglish[idx];
  }
  return out;
}

Result<Bytes> MnemonicToEntropy(std::string_view mnemonic) {
  std::vector<int> idx;
  size_t start = 0;
  while (true) {
    size_t end = mnemonic.find(' ', start);
    std::string_view w = mnemonic.substr(start, end == std::string_view::npos ? end : end - start);
    int i = WordIndex(w);
    if (i < 0) return Err("Invalid mnemonic");
    idx.push_back(i);
    if (idx.size() > 24) return Err("Invalid mnemonic");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const size_t n = idx.size();
  if (n < 12 || n % 3 != 0) return Err("Invalid mnemonic");
  const size_t total = n * 11, csBits = total / 33, entBits = total - csBits;
  Bytes entropy(entBits / 8, 0);
  unsigned checksum = 0;
  for (size_t i = 0; i < total; ++i) {
    unsigned b = (unsigned(idx[i / 11]) >> (10 - i % 11)) & 1;
    if (i < entBits) {
      entropy[i / 8] |= uint8_t(b << (7 - i % 8));
    } else {
      checksum = (checksum << 1) | b;
    }
  }
  auto sum = Sha256(entropy);
  if (unsigned(sum[0] >> (8 - csBits)) != checksum) return Err("Checksum incorrect");
  return entropy;
}

Bytes NewSeed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  return Pbkdf2Sha512(AsBytes(mnemonic), AsBytes(salt), 2048, 64);
}

Result<Bytes> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view passphrase) {
  if (auto e = MnemonicToEntropy(mnemonic); !e) return std::unexpected(e.error());
  return NewSeed(mnemonic, passphrase);
}

}  // namespace platform::crypto::bip39
