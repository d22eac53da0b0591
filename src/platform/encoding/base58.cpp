#include "platform/encoding/base58.h"

#include <algorithm>
#include <array>

#include "platform/encoding/internal.h"

namespace platform::encoding {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

}  // namespace

// Schoolbook base conversion, quadratic in the length, over wide limbs: the number is held in
// limbs of five base-58 digits (encoding) or 32 bits (decoding) and taken in steps of four bytes
// or five digits, so a CID (every gateway request parses and prints some) costs a few dozen
// multiplications rather than a thousand byte steps.
namespace {

constexpr uint32_t kPow58[6] = {1, 58, 58 * 58, 58 * 58 * 58, 58u * 58 * 58 * 58,
                                58u * 58 * 58 * 58 * 58};
constexpr uint64_t kLimb58 = kPow58[5];  // one encoding limb: five digits

}  // namespace

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Limbs of five digits, least significant first; log(256) / log(58) < 1.37.
  std::vector<uint32_t> limbs;
  limbs.reserve(((data.size() - zeros) * 138 / 100 + 1) / 5 + 2);
  for (size_t i = zeros; i < data.size();) {
    // Up to four bytes at once: the number times 256^n, plus those bytes.
    const size_t n = std::min<size_t>(4, data.size() - i);
    uint64_t carry = 0;
    for (size_t j = 0; j < n; ++j) carry = (carry << 8) | data[i + j];
    const uint64_t shift = uint64_t{1} << (8 * n);
    for (uint32_t& limb : limbs) {
      const uint64_t t = static_cast<uint64_t>(limb) * shift + carry;
      limb = static_cast<uint32_t>(t % kLimb58);
      carry = t / kLimb58;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb58));
      carry /= kLimb58;
    }
    i += n;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  bool leading = true;  // the top limb's leading zero digits are not written
  for (size_t k = limbs.size(); k-- > 0;) {
    uint32_t v = limbs[k];
    char five[5];
    for (int d = 4; d >= 0; --d) {
      five[d] = kAlphabet[v % 58];
      v /= 58;
    }
    int from = 0;
    if (leading) {
      while (from < 5 && five[from] == '1') ++from;
      leading = false;
    }
    out.append(five + from, five + 5);
  }
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Limbs of 32 bits, least significant first; log(58) / log(256) < 0.733.
  std::vector<uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  for (size_t i = ones; i < text.size();) {
    // Up to five digits at once: the number times 58^n, plus those digits.
    const size_t n = std::min<size_t>(5, text.size() - i);
    uint64_t carry = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint8_t ch = static_cast<uint8_t>(text[i + j]);
      const int8_t d = kReverse[ch];
      if (d < 0) return Err("invalid base58 digit (" + internal::QuoteByte(ch) + ")");
      carry = carry * 58 + static_cast<uint64_t>(d);
    }
    const uint64_t mul = kPow58[n];
    for (uint32_t& limb : limbs) {
      const uint64_t t = static_cast<uint64_t>(limb) * mul + carry;
      limb = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
    i += n;
  }
  Bytes out(ones, 0);
  out.reserve(ones + limbs.size() * 4);
  bool leading = true;  // the top limb's leading zero bytes are not written
  for (size_t k = limbs.size(); k-- > 0;) {
    const uint32_t v = limbs[k];
    for (int b = 3; b >= 0; --b) {
      const auto byte = static_cast<uint8_t>(v >> (8 * b));
      if (leading && byte == 0) continue;
      leading = false;
      out.push_back(byte);
    }
  }
  return out;
}

}  // namespace platform::encoding
